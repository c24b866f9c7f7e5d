#include "db/volume/rpc/records.h"

#include "net/peer/peer.h"
#include "net/util/confparse/confparse.h"

namespace volume::rpc {

namespace {

db::coord::RootRef CopyRoot(const proto::runtime::Owned<db::bucket::ObjectRef>& r) {
  if (!r) return nullptr;
  return std::make_shared<const db::bucket::ObjectRef>(r->CloneVT());
}

proto::runtime::Owned<db::bucket::ObjectRef> OwnRoot(const db::coord::RootRef& r) {
  proto::runtime::Owned<db::bucket::ObjectRef> out;
  if (r) out = r->CloneVT();
  return out;
}

}  // namespace

db::coord::Scope ToCoordScope(const CoordinatorScope* s) {
  if (!s) return {};
  return {s->volume_id, s->object_store_id, s->participant_id, s->key};
}

CoordinatorScope NewCoordinatorScope(const db::coord::Scope& s) {
  CoordinatorScope r;
  r.volume_id = s.volume_id;
  r.object_store_id = s.object_store_id;
  r.participant_id = s.participant_id;
  r.key = s.key;
  return r;
}

std::optional<db::coord::Capability> ToCoordCapability(const CoordinatorCapability* c) {
  if (!c) return std::nullopt;
  db::coord::Capability out;
  out.supported = c->supported;
  out.backend = c->backend;
  out.volume_id = c->volume_id;
  out.object_store_id = c->object_store_id;
  out.generation = c->generation;
  out.generations = c->generations;
  out.detects_loss = c->detects_loss;
  out.fallback_reason = c->fallback_reason;
  return out;
}

CoordinatorCapability NewCoordinatorCapability(const db::coord::Capability& c) {
  CoordinatorCapability r;
  r.supported = c.supported;
  r.backend = c.backend;
  r.volume_id = c.volume_id;
  r.object_store_id = c.object_store_id;
  r.generation = c.generation;
  r.fallback_reason = c.fallback_reason;
  r.generations = c.generations;
  r.detects_loss = c.detects_loss;
  return r;
}

CoordinatorEvent NewCoordinatorEvent(const db::coord::Event& e) {
  CoordinatorEvent r;
  r.process_id = e.process_id;
  r.volume_id = e.volume_id;
  r.object_store_id = e.object_store_id;
  r.generation = e.generation;
  r.want_lock = e.want_lock;
  r.unlocked = e.unlocked;
  r.root_changed = OwnRoot(e.root_changed);
  r.key_prefix_changed = e.key_prefix_changed.value_or("");
  r.fallback_reason = e.fallback_reason;
  return r;
}

db::coord::Event ToCoordEvent(const CoordinatorEvent* e) {
  db::coord::Event out;
  if (!e) return out;
  out.process_id = e->process_id;
  out.volume_id = e->volume_id;
  out.object_store_id = e->object_store_id;
  out.generation = e->generation;
  out.want_lock = e->want_lock;
  out.unlocked = e->unlocked;
  out.root_changed = CopyRoot(e->root_changed);
  if (!e->key_prefix_changed.empty()) out.key_prefix_changed = e->key_prefix_changed;
  out.fallback_reason = e->fallback_reason;
  return out;
}

std::optional<CoordinatorSnapshot> NewCoordinatorSnapshot(const db::coord::Snapshot* s) {
  if (!s) return std::nullopt;
  CoordinatorSnapshot r;
  r.volume_id = s->volume_id;
  r.object_store_id = s->object_store_id;
  r.generation = s->generation;
  r.root = OwnRoot(s->root);
  return r;
}

std::optional<db::coord::Snapshot> ToCoordSnapshot(const CoordinatorSnapshot* s) {
  if (!s) return std::nullopt;
  db::coord::Snapshot out;
  out.volume_id = s->volume_id;
  out.object_store_id = s->object_store_id;
  out.generation = s->generation;
  out.root = CopyRoot(s->root);
  return out;
}

Result<net::crypto::PrivKeyPtr> ParsePrivKey(const GetPeerPrivResponse* r) {
  return net::util::confparse::ParsePrivateKey(r ? r->priv_key : std::string());
}

Error Validate(const GetPeerPrivResponse* r) {
  auto key = ParsePrivKey(r);
  if (!key) return key.error();
  if (!*key) return net::peer::ErrNoPrivKey;
  return nullptr;
}

}  // namespace volume::rpc
