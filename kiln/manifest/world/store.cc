#include "kiln/manifest/world/store.h"

#include "db/block/blockref.h"
#include "db/block/cursor.h"
#include "db/block/unmarshal.h"
#include "db/bucket/lookup/cursor.h"
#include "db/bucket/objectref.h"
#include "db/world/types/types.h"
#include "net/hash/hash.h"

namespace kiln::manifest::world {

namespace errors = base::errors;
namespace types = db::world::types;
using db::block::quad::Quad;
using db::world::ObjectStatePtr;

namespace {

// Releases an object state on every way out of the scope that took it.
struct StoreStateHold {
  ObjectStatePtr os;
  ~StoreStateHold() { db::world::ReleaseObjectState(os.get()); }
};

// Reads the object's root block as R without writing.
template <class R, class Rec>
Result<Looked<Rec>> LookupStoredRecord(const Context& ctx, WorldState& ws, std::string_view key,
                                       const std::function<Rec(R&)>& take) {
  auto os = db::world::MustGetObject(ctx, ws, key);
  if (!os) return errors::Fail(os.error());
  StoreStateHold hold{*os};
  Looked<Rec> out;
  auto rr = (*os)->GetRootRef(ctx);
  if (!rr) return errors::Fail(rr.error());
  if (rr->ref) out.ref = *rr->ref;
  auto acc = db::world::AccessObjectState(ctx, os->get(), false,
                                          [&](db::block::Cursor& c) -> Error {
                                            auto blk = db::block::UnmarshalBlock<R>(ctx, c);
                                            if (!blk) return blk.error();
                                            if (*blk) out.rec = take(**blk);
                                            return nullptr;
                                          });
  if (acc.err) return errors::Fail(acc.err);
  return out;
}

}  // namespace

bool BlockRefHashed(const db::block::BlockRef* ref) {
  return ref && ref->hash && !ref->hash->hash.empty() &&
         static_cast<int>(ref->hash->hash_type) != 0;
}

std::string ManifestIRI(std::string_view text) {
  if (text.empty()) return {};
  std::string s;
  s.reserve(text.size() + 2);
  s += '<';
  s += text;
  s += '>';
  return s;
}

Quad NewManifestQuad(std::string_view subject_key, std::string_view object_key,
                     std::string_view manifest_id) {
  Quad q;
  q.subject = ManifestIRI(subject_key);
  q.predicate = ManifestIRI(kManifestPredicate);
  q.obj = ManifestIRI(object_key);
  q.label = ManifestIRI(manifest_id);
  return q;
}

Result<bool> CreateManifestStore(const Context& ctx, WorldState& ws, std::string_view key) {
  auto has = ws.HasObject(ctx, key);
  if (!has) return errors::Fail(has.error());
  if (*has) return false;
  auto made = ws.CreateObject(ctx, key, nullptr);
  if (!made) return errors::Fail(made.error());
  db::world::ReleaseObjectState(made->get());
  if (Error err = types::SetObjectType(ctx, ws, key, kManifestStoreTypeID)) {
    return errors::Fail(err);
  }
  return true;
}

Result<bool> CreateManifestStoreInEngine(const Context& ctx, db::world::Engine& eng,
                                         std::string_view key) {
  {
    auto rtx = eng.NewTransaction(ctx, false);
    if (!rtx) return errors::Fail(rtx.error());
    auto has = (*rtx)->HasObject(ctx, key);
    (*rtx)->Discard();
    if (!has) return errors::Fail(has.error());
    if (*has) return false;
  }
  auto wtx = eng.NewTransaction(ctx, true);
  if (!wtx) return errors::Fail(wtx.error());
  auto tx = *wtx;
  auto created = CreateManifestStore(ctx, *tx, key);
  if (!created) {
    tx->Discard();
    return errors::Fail(created.error());
  }
  if (*created) {
    if (Error err = tx->Commit(ctx)) {
      tx->Discard();
      return errors::Fail(err);
    }
  }
  tx->Discard();
  return *created;
}

Result<std::string> LookupWorldBucketID(const Context& ctx, WorldState& ws) {
  std::string id;
  Error err = ws.AccessWorldState(ctx, nullptr, [&](db::world::StorageCursor& c) -> Error {
    id = c.GetOpArgs().bucket_id;
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return id;
}

ManifestRef ReplaceManifestBucketID(const ManifestRef& ref, std::string_view from,
                                    std::string_view to) {
  ManifestRef out = ref.CloneVT();
  if (out.manifest_ref && out.manifest_ref->root_ref && out.manifest_ref->bucket_id == from) {
    out.manifest_ref->bucket_id = std::string(to);
  }
  return out;
}

bool InWorldBucket(const ObjectRef* ref, std::string_view world_bucket) {
  const std::string& b = proto::runtime::OrDefault(ref).bucket_id;
  return b.empty() || b == world_bucket;
}

bool ManifestObjectRefsSameExecutable(const ObjectRef* a, const ObjectRef* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (BlockRefHashed(a->root_ref.get()) && BlockRefHashed(b->root_ref.get())) {
    return *a->root_ref == *b->root_ref;
  }
  return *a == *b;
}

Result<bool> ManifestObjectReplaces(const Context& ctx, WorldState& ws, std::string_view key,
                                    db::world::ObjectState& os, const ObjectRef* new_ref) {
  auto typ = types::GetObjectType(ctx, ws, key);
  if (!typ) return errors::Fail(typ.error());
  if (*typ != kManifestTypeID) return true;
  auto rr = os.GetRootRef(ctx);
  if (!rr) return errors::Fail(rr.error());
  const ObjectRef& cur = proto::runtime::OrDefault(rr->ref.get());
  const ObjectRef& nref = proto::runtime::OrDefault(new_ref);
  if (cur == nref) return false;
  if (!ManifestObjectRefsSameExecutable(&cur, &nref)) return true;
  auto wb = LookupWorldBucketID(ctx, ws);
  if (!wb) return errors::Fail(wb.error());
  return !InWorldBucket(&cur, *wb) && InWorldBucket(&nref, *wb);
}

Result<bool> SetManifest(const Context& ctx, WorldState& ws, std::string_view key,
                         const ObjectRef* ref) {
  const ObjectRef& nref = proto::runtime::OrDefault(ref);
  auto got = ws.GetObject(ctx, key);
  if (!got) return errors::Fail(got.error());
  if (*got) {
    StoreStateHold hold{*got};
    auto rep = ManifestObjectReplaces(ctx, ws, key, **got, &nref);
    if (!rep) return errors::Fail(rep.error());
    if (!*rep) return false;
    auto set = (*got)->SetRootRef(ctx, nref);
    if (!set) return errors::Fail(set.error());
  } else {
    auto made = ws.CreateObject(ctx, key, &nref);
    if (!made) return errors::Fail(made.error());
    db::world::ReleaseObjectState(made->get());
  }
  if (Error err = types::SetObjectType(ctx, ws, key, kManifestTypeID)) return errors::Fail(err);
  return true;
}

Result<Looked<ManifestRef>> ReadManifestRefObject(const Context& ctx, WorldState& ws,
                                                  std::string_view key) {
  return LookupStoredRecord<ManifestRefBlock, ManifestRef>(
      ctx, ws, key, [](ManifestRefBlock& b) { return b.Get()->CloneVT(); });
}

Result<bool> CheckManifestRefStored(const Context& ctx, WorldState& ws, std::string_view key,
                                    const ManifestRef& ref) {
  auto typ = types::GetObjectType(ctx, ws, key);
  if (!typ) return errors::Fail(typ.error());
  if (*typ != kManifestRefTypeID) return false;
  auto stored = ReadManifestRefObject(ctx, ws, key);
  if (!stored) return errors::Fail(stored.error());
  auto wb = LookupWorldBucketID(ctx, ws);
  if (!wb) return errors::Fail(wb.error());
  return stored->rec == ReplaceManifestBucketID(ref, *wb, "");
}

Result<bool> SetManifestRef(const Context& ctx, WorldState& ws, std::string_view key,
                            const ManifestRef& ref) {
  auto stored = CheckManifestRefStored(ctx, ws, key, ref);
  if (!stored) return errors::Fail(stored.error());
  if (*stored) return false;
  auto wb = LookupWorldBucketID(ctx, ws);
  if (!wb) return errors::Fail(wb.error());
  auto rec = std::make_shared<ManifestRefBlock>();
  *rec->Get() = ReplaceManifestBucketID(ref, *wb, "");
  auto wrote = db::world::AccessWorldObject(ctx, ws, key, true, [&](db::block::Cursor& c) -> Error {
    c.SetBlock(rec, true);
    return nullptr;
  });
  if (wrote.err) return errors::Fail(wrote.err);
  if (Error err = types::SetObjectType(ctx, ws, key, kManifestRefTypeID)) {
    return errors::Fail(err);
  }
  return true;
}

Result<Looked<Manifest>> LookupManifest(const Context& ctx, WorldState& ws, std::string_view key) {
  return LookupStoredRecord<ManifestBlock, Manifest>(ctx, ws, key,
                                                     [](ManifestBlock& b) { return b.rec; });
}

Result<Looked<ManifestRef>> LookupManifestRef(const Context& ctx, WorldState& ws,
                                              std::string_view key) {
  auto stored = ReadManifestRefObject(ctx, ws, key);
  if (!stored) return stored;
  auto wb = LookupWorldBucketID(ctx, ws);
  if (!wb) return errors::Fail(wb.error());
  stored->rec = ReplaceManifestBucketID(stored->rec, "", *wb);
  return stored;
}

Result<Looked<ManifestBundle>> LookupManifestBundle(const Context& ctx, WorldState& ws,
                                                    std::string_view key) {
  return LookupStoredRecord<ManifestBundleBlock, ManifestBundle>(
      ctx, ws, key, [](ManifestBundleBlock& b) { return b.rec; });
}

Result<std::optional<ObjectRef>> CanonicalizeManifestObjectRef(const Context& ctx,
                                                               const db::world::AccessFunc* access,
                                                               const ObjectRef* ref) {
  if (!ref) return std::optional<ObjectRef>();
  ObjectRef out;
  db::bucket::CopyFrom(&out, ref);
  if (out.transform_conf && !out.transform_conf->steps.empty()) {
    out.transform_conf_ref = nullptr;
    return std::optional<ObjectRef>(std::move(out));
  }
  if (BlockRefHashed(out.transform_conf_ref.get())) {
    if (!access || !*access) {
      return errors::Fail(
          errors::New("manifest object ref transform config requires world access"));
    }
    Error err = (*access)(ctx, ref, [&](db::world::StorageCursor& c) -> Error {
      const auto* conf = c.GetTransformConf();
      if (conf) {
        out.transform_conf = *conf;
      } else {
        out.transform_conf = nullptr;
      }
      out.transform_conf_ref = nullptr;
      return nullptr;
    });
    if (err) return errors::Fail(err);
  }
  return std::optional<ObjectRef>(std::move(out));
}

}  // namespace kiln::manifest::world
