#include "kiln/manifest/world/ops.h"

#include "base/context/context.h"
#include "db/block/cursor.h"
#include "db/block/unmarshal.h"
#include "db/bucket/objectref.h"
#include "db/world/types/types.h"

namespace kiln::manifest::world {

namespace errors = base::errors;
namespace types = db::world::types;

namespace {

struct OpsStateHold {
  db::world::ObjectStatePtr os;
  ~OpsStateHold() { db::world::ReleaseObjectState(os.get()); }
};

std::string_view OpsManifestID(const ManifestRef& ref) { return ref.GetMeta().manifest_id; }

}  // namespace

Error StoreManifestOperation::Validate() const {
  if (rec.object_key.empty()) return db::world::ErrEmptyObjectKey();
  return kiln::manifest::Validate(rec.manifest_ref.get());
}

std::vector<db::block::BlockRef> StoreManifestOperation::GetPayloadRefs() const {
  const ManifestRef& r = proto::runtime::OrDefault(rec.manifest_ref.get());
  if (r.manifest_ref && r.manifest_ref->root_ref) return {*r.manifest_ref->root_ref};
  return {db::block::BlockRef()};
}

Result<ManifestRef> StoreManifestOperation::ResolveManifestRef(const Context& ctx,
                                                               WorldState& ws) const {
  const ManifestRef& given = proto::runtime::OrDefault(rec.manifest_ref.get());
  if (given.release_authorization) return given;
  auto typ = types::GetObjectType(ctx, ws, rec.object_key);
  if (!typ) return errors::Fail(typ.error());
  if (*typ != kManifestRefTypeID) return given;
  auto stored = ReadManifestRefObject(ctx, ws, rec.object_key);
  if (!stored) return errors::Fail(stored.error());
  if (stored->rec.release_authorization &&
      ManifestObjectRefsSameExecutable(stored->rec.manifest_ref.get(), given.manifest_ref.get())) {
    ManifestRef out = given.CloneVT();
    out.release_authorization = stored->rec.release_authorization;
    return out;
  }
  return given;
}

Result<bool> StoreManifestOperation::LinkMissing(const Context& ctx, WorldState& ws,
                                                 std::string_view link_key) const {
  const ManifestRef& given = proto::runtime::OrDefault(rec.manifest_ref.get());
  auto q = NewManifestQuad(link_key, rec.object_key, OpsManifestID(given));
  auto found = ws.LookupGraphQuads(ctx, q, 1);
  if (!found) return errors::Fail(found.error());
  return found->empty();
}

OpOutcome StoreManifestOperation::ApplyWorldOp(const Context& ctx, const Logger&, WorldState& ws,
                                               const PeerID&) {
  auto resolved = ResolveManifestRef(ctx, ws);
  if (!resolved) return {false, resolved.error()};
  Result<bool> changed = resolved->release_authorization
                             ? SetManifestRef(ctx, ws, rec.object_key, *resolved)
                             : SetManifest(ctx, ws, rec.object_key, resolved->manifest_ref.get());
  if (!changed) return {false, changed.error()};
  const ManifestRef& given = proto::runtime::OrDefault(rec.manifest_ref.get());
  std::vector<bool> linked(rec.link_object_keys.size(), false);
  for (size_t i = 0; i < rec.link_object_keys.size(); ++i) {
    const std::string& lk = rec.link_object_keys[i];
    auto missing = LinkMissing(ctx, ws, lk);
    if (!missing) return {false, missing.error()};
    if (!*missing) continue;
    if (Error err = ws.SetGraphQuad(ctx, NewManifestQuad(lk, rec.object_key, OpsManifestID(given)))) {
      return {false, err};
    }
    linked[i] = true;
  }
  for (size_t i = 0; i < rec.link_object_keys.size(); ++i) {
    if (!*changed && !linked[i]) continue;
    const std::string& lk = rec.link_object_keys[i];
    auto os = db::world::MustGetObject(ctx, ws, lk);
    if (!os) {
      if (errors::Is(os.error(), base::context::Canceled())) return {false, os.error()};
      return {false, errors::Wrap(os.error(), lk)};
    }
    OpsStateHold hold{*os};
    auto rev = (*os)->IncrementRev(ctx);
    if (!rev) return {false, rev.error()};
  }
  return {false, nullptr};
}

Result<bool> StoreManifestOperation::ChangesWorld(const Context& ctx, WorldState& ws) const {
  auto resolved = ResolveManifestRef(ctx, ws);
  if (!resolved) return errors::Fail(resolved.error());
  if (resolved->release_authorization) {
    auto stored = CheckManifestRefStored(ctx, ws, rec.object_key, *resolved);
    if (!stored) return errors::Fail(stored.error());
    if (!*stored) return true;
  } else {
    auto got = ws.GetObject(ctx, rec.object_key);
    if (!got) return errors::Fail(got.error());
    if (!*got) return true;
    OpsStateHold hold{*got};
    auto rep = ManifestObjectReplaces(ctx, ws, rec.object_key, **got,
                                      resolved->manifest_ref.get());
    if (!rep) return errors::Fail(rep.error());
    if (*rep) return true;
  }
  for (const std::string& lk : rec.link_object_keys) {
    auto missing = LinkMissing(ctx, ws, lk);
    if (!missing) return errors::Fail(missing.error());
    if (*missing) return true;
  }
  return false;
}

std::shared_ptr<StoreManifestOperation> NewStoreManifestOp(std::string_view object_key,
                                                           const ManifestRef& ref,
                                                           std::vector<std::string> link_keys) {
  StoreManifestOp r;
  r.object_key = std::string(object_key);
  r.manifest_ref = ref;
  r.link_object_keys = std::move(link_keys);
  return std::make_shared<StoreManifestOperation>(std::move(r));
}

Error ExStoreManifestOp(const Context& ctx, WorldState& ws, const PeerID& sender,
                        std::string_view object_key, const ManifestRef& ref,
                        std::vector<std::string> link_keys) {
  auto op = NewStoreManifestOp(object_key, ref.CloneVT(), std::move(link_keys));
  auto changes = op->ChangesWorld(ctx, ws);
  if (!changes) return changes.error();
  if (!*changes) return nullptr;
  return ws.ApplyWorldOp(ctx, op.get(), sender).err;
}

Error ExtractManifestBundleOperation::Validate() const {
  if (rec.object_key.empty()) return db::world::ErrEmptyObjectKey();
  return db::bucket::Validate(rec.manifest_bundle.get());
}

Result<ExtractedBundle> ExtractManifestBundle(const Context& ctx, WorldState& ws,
                                              std::string_view key, const ObjectRef* bundle_ref) {
  const ObjectRef& bref = proto::runtime::OrDefault(bundle_ref);
  ExtractedBundle out;
  auto got = ws.GetObject(ctx, key);
  if (!got) return errors::Fail(got.error());
  out.state = *got;
  auto fail = [&](Error err) {
    db::world::ReleaseObjectState(out.state.get());
    return errors::Fail(std::move(err));
  };
  if (out.state) {
    auto set = out.state->SetRootRef(ctx, bref);
    if (!set) return fail(set.error());
  } else {
    auto made = ws.CreateObject(ctx, key, &bref);
    if (!made) return errors::Fail(made.error());
    out.state = *made;
    if (Error err = types::SetObjectType(ctx, ws, key, kManifestBundleTypeID)) return fail(err);
  }
  auto bundle = LookupManifestBundle(ctx, ws, key);
  if (!bundle) return fail(bundle.error());
  db::world::AccessFunc access = [&ws](const Context& c, const ObjectRef* r,
                                       const db::world::AccessFn& fn) {
    return ws.AccessWorldState(c, r, fn);
  };
  for (const auto& entry : bundle->rec.manifest_refs) {
    if (Error err = kiln::manifest::Validate(entry.get())) return fail(err);
    const ObjectRef* mref = entry->manifest_ref.get();
    Manifest man;
    auto read = db::world::AccessObject(ctx, access, mref, [&](db::block::Cursor& c) -> Error {
      auto blk = db::block::UnmarshalBlock<ManifestBlock>(ctx, c);
      if (!blk) return blk.error();
      if (*blk) man = (*blk)->rec;
      return kiln::manifest::Validate(&man);
    });
    if (read.err) return fail(read.err);
    std::string mkey = std::string(key) + "/" + MarshalB58(man.meta.get());
    auto set = SetManifest(ctx, ws, mkey, mref);
    if (!set) return fail(set.error());
    if (Error err = ws.SetGraphQuad(ctx, NewManifestQuad(key, mkey, man.GetMeta().manifest_id))) {
      return fail(err);
    }
    out.manifests.push_back(std::move(man));
    out.keys.push_back(std::move(mkey));
  }
  return out;
}

OpOutcome ExtractManifestBundleOperation::ApplyWorldOp(const Context& ctx, const Logger&,
                                                       WorldState& ws, const PeerID&) {
  auto ex = ExtractManifestBundle(ctx, ws, rec.object_key, rec.manifest_bundle.get());
  if (!ex) return {false, ex.error()};
  db::world::ReleaseObjectState(ex->state.get());
  for (const std::string& lk : rec.link_object_keys) {
    if (Error err = ws.SetGraphQuad(ctx, NewManifestQuad(lk, rec.object_key, ""))) {
      return {false, err};
    }
  }
  return {false, nullptr};
}

const std::vector<db::world::Type>& ManifestOpTypes() {
  static const auto* list = new std::vector<db::world::Type>{
      db::world::MakeType<StoreManifestOperation>(std::string(kStoreManifestOpID)),
      db::world::MakeType<ExtractManifestBundleOperation>(std::string(kExtractManifestBundleOpID)),
  };
  return *list;
}

}  // namespace kiln::manifest::world
