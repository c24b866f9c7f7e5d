#include "db/volume/volume.h"

#include "db/volume/capability.h"

#include <chrono>
#include <map>
#include <mutex>

#include "net/hash/hash.h"
#include "net/keypem/keypem.h"
#include "net/util/confparse/confparse.h"

namespace db::volume {

namespace errors = base::errors;
namespace directive = bus::directive;

const Error ErrPeerIDEmpty = errors::New("peer id cannot be empty");
const Error ErrObjectStoreIDEmpty = errors::New("object store id is empty");

// --- the disk reserve -------------------------------------------------------------------------

namespace {
const base::context::Key<bool> kReserveExemptKey("volume-reserve-exempt");
}  // namespace

Context WithReserveExempt(const Context& ctx) {
  return base::context::WithValue(ctx, kReserveExemptKey, true);
}

bool IsReserveExempt(const Context& ctx) {
  const bool* v = ctx.Value(kReserveExemptKey);
  return v && *v;
}

// --- construction failures ------------------------------------------------------------------

Error Permanent(Error err) {
  if (!err) return nullptr;
  return errors::Make<PermanentError>(std::move(err));
}

bool IsPermanent(const Error& err) { return errors::As<PermanentError>(err) != nullptr; }

// --- health registry ------------------------------------------------------------------------

namespace {

struct HealthRegistry {
  std::mutex mu;
  std::map<const HealthWatcher*, int> counts;
};

HealthRegistry& Registry() {
  static auto* reg = new HealthRegistry();
  return *reg;
}

}  // namespace

std::function<void()> RegisterHealth(HealthWatcher* watcher) {
  HealthRegistry& reg = Registry();
  {
    std::lock_guard lk(reg.mu);
    ++reg.counts[watcher];
  }
  auto once = std::make_shared<std::once_flag>();
  return [once, watcher] {
    std::call_once(*once, [watcher] {
      HealthRegistry& reg = Registry();
      std::lock_guard lk(reg.mu);
      auto it = reg.counts.find(watcher);
      if (it == reg.counts.end()) return;
      if (--it->second <= 0) reg.counts.erase(it);
    });
  };
}

int HealthRegistrations(const HealthWatcher* watcher) {
  HealthRegistry& reg = Registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.counts.find(watcher);
  return it == reg.counts.end() ? 0 : it->second;
}

// --- ids and records ------------------------------------------------------------------------

std::string NewVolumeID(std::string_view prefix, const net::peer::ID& peer_id) {
  std::string out(prefix);
  out += '/';
  out += peer_id.String();
  return out;
}

net::hash::HashType ResolveHashType(net::hash::HashType t) {
  return t == net::hash::HashType_UNKNOWN ? net::hash::HashType_SHA256 : t;
}

net::hash::HashType ResolveHashType(const VolumeInfo* info) {
  return ResolveHashType(info ? info->hash_type : net::hash::HashType_UNKNOWN);
}

Result<VolumeInfo> NewVolumeInfo(const Context& ctx, const bus::controller::Info* info,
                                 Volume& vol) {
  VolumeInfo out;
  out.peer_id = vol.GetPeerID().String();
  auto peer = vol.GetPeer(ctx, false);
  if (!peer) return errors::Fail(peer.error());
  net::crypto::PubKeyPtr pub = (*peer)->GetPubKey();
  if (!pub) return errors::Fail(errors::New("peer has no public key"));
  auto pem = net::keypem::MarshalPubKeyPem(*pub);
  if (!pem) return errors::Fail(pem.error());
  out.peer_pub = std::move(*pem);
  out.volume_id = vol.GetID();
  if (info) {
    auto& ci = out.controller_info.emplace();
    ci.id = info->id;
    ci.version = info->version;
    ci.description = info->description;
  }
  out.hash_type = ResolveHashType(vol.GetHashType());
  return out;
}

Result<net::peer::ID> ParsePeerID(const VolumeInfo* info) {
  if (!info || info->peer_id.empty()) return net::peer::ID();
  return net::util::confparse::ParsePeerID(info->peer_id);
}

Result<net::crypto::PubKeyPtr> ParsePeerPub(const VolumeInfo* info) {
  if (!info) return net::crypto::PubKeyPtr();
  return net::util::confparse::ParsePublicKey(info->peer_pub);
}

Result<net::peer::PeerPtr> ParseToPeer(const VolumeInfo* info) {
  auto pub = ParsePeerPub(info);
  if (!pub) return errors::Fail(pub.error());
  if (*pub) return net::peer::NewPeerWithPubKey(std::move(*pub));
  auto id = ParsePeerID(info);
  if (!id) return errors::Fail(id.error());
  if (!id->empty()) return net::peer::NewPeerWithID(*id);
  return errors::Fail(net::util::confparse::ErrNoPeer);
}

Error Validate(const VolumeInfo* info) {
  auto id = ParsePeerID(info);
  if (!id) return id.error();
  if (id->empty()) return ErrPeerIDEmpty;
  if (auto peer = ParseToPeer(info); !peer) return peer.error();
  return net::hash::Validate(info->hash_type);
}

// --- matching -------------------------------------------------------------------------------

bool CheckIDMatchesAliases(std::string_view requested, std::string_view volume_id,
                           std::span<const std::string> aliases) {
  if (requested.empty() || requested == volume_id) return true;
  for (const std::string& a : aliases) {
    if (requested == a) return true;
  }
  return false;
}

bool CheckLookupMatchesVolume(const LookupVolume& dir, const Volume& vol,
                              std::span<const std::string> aliases) {
  const std::string& id = dir.LookupVolumeID();
  if (!id.empty() && !CheckIDMatchesAliases(id, vol.GetID(), aliases)) return false;
  const net::peer::ID& peer = dir.LookupVolumePeerIDConstraint();
  if (!peer.empty() && peer.bytes() != vol.GetPeerID().bytes()) return false;
  return true;
}

bool CheckLookupBlockStoreMatchesVolume(const block::store::LookupBlockStore& dir,
                                        const Volume& vol, std::span<const std::string> aliases) {
  return CheckIDMatchesAliases(dir.LookupBlockStoreId(), vol.GetID(), aliases);
}

// --- directives -----------------------------------------------------------------------------

namespace {

class LookupVolumeDirective final : public LookupVolume {
 public:
  LookupVolumeDirective(std::string id, net::peer::ID peer)
      : id_(std::move(id)), peer_(std::move(peer)) {}

  std::string GetName() const override { return std::string(kLookupVolumeName); }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  const std::string& LookupVolumeID() const override { return id_; }
  const net::peer::ID& LookupVolumePeerIDConstraint() const override { return peer_; }

  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupVolume*>(&other);
    return o && o->LookupVolumePeerIDConstraint() == peer_ && o->LookupVolumeID() == id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }

  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues vals;
    if (!peer_.empty()) vals["peer-id"] = {peer_.String()};
    if (!id_.empty()) vals["volume-id"] = {id_};
    return vals;
  }

 private:
  const std::string id_;
  const net::peer::ID peer_;
};

class BuildObjectStoreAPIDirective final : public BuildObjectStoreAPI {
 public:
  BuildObjectStoreAPIDirective(std::string store_id, std::string volume_id)
      : store_id_(std::move(store_id)), volume_id_(std::move(volume_id)) {}

  std::string GetName() const override { return std::string(kBuildObjectStoreAPIName); }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions opts;
    opts.UnrefDisposeDur = std::chrono::milliseconds(500);
    opts.UnrefDisposeEmptyImmediate = true;
    return opts;
  }
  Error Validate() const override { return store_id_.empty() ? ErrObjectStoreIDEmpty : nullptr; }
  const std::string& BuildObjectStoreAPIStoreID() const override { return store_id_; }
  const std::string& BuildObjectStoreAPIVolumeID() const override { return volume_id_; }

  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const BuildObjectStoreAPI*>(&other);
    return o && o->BuildObjectStoreAPIVolumeID() == volume_id_ &&
           o->BuildObjectStoreAPIStoreID() == store_id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }

  directive::DebugValues GetDebugVals() const override {
    return {{"store-id", {store_id_}}, {"volume-id", {volume_id_}}};
  }

 private:
  const std::string store_id_;
  const std::string volume_id_;
};

class ListBucketsDirective final : public ListBuckets {
 public:
  ListBucketsDirective(std::string bucket_id, std::shared_ptr<const re2::RE2> re,
                       std::vector<std::string> volume_ids)
      : bucket_id_(std::move(bucket_id)), re_(std::move(re)), ids_(std::move(volume_ids)) {}

  std::string GetName() const override { return std::string(kListBucketsName); }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override {
    if (re_ && !re_->ok()) return errors::New("volume id regex: " + re_->error());
    return nullptr;
  }
  const std::string& ListBucketsBucketId() const override { return bucket_id_; }
  const std::vector<std::string>& ListBucketsVolumeIDList() const override { return ids_; }
  const re2::RE2* ListBucketsVolumeIDRe() const override { return re_.get(); }

  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const ListBuckets*>(&other);
    if (!o || o->ListBucketsBucketId() != bucket_id_ || o->ListBucketsVolumeIDList() != ids_) {
      return false;
    }
    const re2::RE2* ore = o->ListBucketsVolumeIDRe();
    if (!ore || !re_) return !ore && !re_;
    return ore->pattern() == re_->pattern();
  }
  bool Superceeds(const directive::Directive&) const override { return false; }

 private:
  const std::string bucket_id_;
  const std::shared_ptr<const re2::RE2> re_;
  const std::vector<std::string> ids_;
};

// A wait that the caller's context ended reports cancellation, also after a deadline.
Error WaitError(const Context& ctx, Error err) {
  if (ctx.IsDone() && err == ctx.Err()) return base::context::Canceled();
  return err;
}

}  // namespace

LookupVolumePtr NewLookupVolume(std::string volume_id, net::peer::ID peer_id_constraint) {
  return std::make_shared<LookupVolumeDirective>(std::move(volume_id),
                                                 std::move(peer_id_constraint));
}

BuildObjectStoreAPIPtr NewBuildObjectStoreAPI(std::string object_store_id, std::string volume_id) {
  return std::make_shared<BuildObjectStoreAPIDirective>(std::move(object_store_id),
                                                        std::move(volume_id));
}

ListBucketsPtr NewListBuckets(std::string bucket_id, std::shared_ptr<const re2::RE2> re,
                              std::vector<std::string> volume_ids) {
  return std::make_shared<ListBucketsDirective>(std::move(bucket_id), std::move(re),
                                                std::move(volume_ids));
}

Result<FoundVolume> ExLookupVolume(const Context& ctx, directive::DirectiveController& bus,
                                   std::string volume_id, net::peer::ID peer_id_constraint,
                                   bool return_if_idle) {
  auto got = bus::bus::ExecWaitValue<VolumePtr>(
      ctx, bus, NewLookupVolume(std::move(volume_id), std::move(peer_id_constraint)),
      bus::bus::ReturnIfIdle(return_if_idle), nullptr, nullptr);
  if (!got) return errors::Fail(WaitError(ctx, got.error()));
  if (!got->value) return FoundVolume{};
  return FoundVolume{*got->value, std::move(got->instance), std::move(got->reference)};
}

Result<BuiltObjectStoreAPI> ExBuildObjectStoreAPI(const Context& ctx,
                                                  directive::DirectiveController& bus,
                                                  bool return_if_idle, std::string object_store_id,
                                                  std::string volume_id,
                                                  std::function<void()> value_disposed) {
  auto got = bus::bus::ExecWaitValue<ObjectStoreHandle>(
      ctx, bus, NewBuildObjectStoreAPI(std::move(object_store_id), std::move(volume_id)),
      bus::bus::ReturnIfIdle(return_if_idle), std::move(value_disposed), nullptr);
  if (!got) return errors::Fail(WaitError(ctx, got.error()));
  if (!got->value) return BuiltObjectStoreAPI{};
  return BuiltObjectStoreAPI{std::move(got->value), std::move(got->instance),
                             std::move(got->reference)};
}

}  // namespace db::volume
