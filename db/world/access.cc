#include "db/world/access.h"

#include "db/block/blockref.h"
#include "db/block/cursor.h"
#include "db/bucket/lookup/cursor.h"
#include "db/bucket/objectref.h"
#include "db/traceutil/traceutil.h"

namespace db::world {

namespace errors = base::errors;

const Error& ErrUnhandledOp() {
  static const Error e = errors::New("operation type was not handled");
  return e;
}

const Error& ErrCannotPurge() {
  static const Error e = errors::New("world state cannot purge objects");
  return e;
}

Result<ObjectStatePtr> MustGetObject(const Context& ctx, WorldState& ws, std::string_view key) {
  auto os = ws.GetObject(ctx, key);
  if (!os) return errors::Fail(os.error());
  if (!*os) return errors::Fail(ErrObjectNotFound());
  return os;
}

Result<RevFound> GetObjectRev(const Context& ctx, WorldState& ws, std::string_view key) {
  auto os = ws.GetObject(ctx, key);
  if (!os) return errors::Fail(os.error());
  if (!*os) return RevFound{};
  auto rr = (*os)->GetRootRef(ctx);
  ReleaseObjectState(os->get());
  if (!rr) return errors::Fail(rr.error());
  return RevFound{rr->rev, true};
}

Result<uint64_t> GetObjectModSeqno(const Context& ctx, ObjectState& os) {
  if (auto* r = dynamic_cast<ObjectModSeqnoReader*>(&os)) return r->GetModSeqno(ctx);
  return uint64_t{0};
}

OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, Operation& op, ObjectState& os,
                             const PeerID& sender) {
  if (auto* oop = dynamic_cast<ObjectOperation*>(&op)) {
    return oop->ApplyWorldObjectOp(ctx, le, os, sender);
  }
  return {false, ErrUnhandledOp()};
}

Error RaisedOperationError(std::exception_ptr ex, std::string_view fallback) {
  try {
    std::rethrow_exception(std::move(ex));
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (...) {
  }
  return errors::New(std::string(fallback));
}

Result<bool> PurgeObject(const Context& ctx, WorldState& ws, std::string_view key) {
  if (auto* p = dynamic_cast<ObjectPurger*>(&ws)) return p->PurgeObject(ctx, key);
  return errors::Fail(ErrCannotPurge());
}

namespace {

bool HasRootBlock(const ObjectRef* ref) { return ref && !block::GetEmpty(ref->root_ref.get()); }

}  // namespace

AccessedObject AccessObject(const Context& pctx, const AccessFunc& access, const ObjectRef* ref,
                            const BlockFn& fn) {
  auto [ctx, task] = traceutil::NewTask(pctx, "mirel/world/access-object");
  AccessedObject out;
  const bool empty_root = !HasRootBlock(ref);
  out.err = access(ctx, ref, [&](StorageCursor& cur) -> Error {
    std::pair<block::TxPtr, block::Cursor> tx;
    {
      auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object/build-transaction");
      tx = cur.BuildTransactionWithStore(nullptr, nullptr);
    }
    if (empty_root) {
      auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object/init-empty-root");
      tx.second.SetRefAtCursor(nullptr, true);
    }
    {
      auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object/callback");
      if (Error err = fn(tx.second)) return err;
    }
    {
      auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object/clone-out-ref");
      out.ref = std::make_shared<ObjectRef>(cur.GetRefWithOpArgs());
    }
    auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object/write-transaction");
    auto wr = tx.first->WriteAtRoot(c2, true, nullptr);
    if (wr.err) return wr.err;
    if (wr.ref) {
      out.ref->root_ref = proto::runtime::Owned<block::BlockRef>(block::CloneRef(*wr.ref));
    } else {
      out.ref->root_ref = {};
    }
    return nullptr;
  });
  return out;
}

ChangedRefOutcome AccessObjectRoot(const Context& pctx, const AccessFunc& access,
                                   const ObjectRef* ref, const BlockFn& fn) {
  auto [ctx, task] = traceutil::NewTask(pctx, "mirel/world/access-object-state/access-object");
  auto got = AccessObject(ctx, access, ref, fn);
  if (got.err) return {{}, got.err};
  const block::BlockRef* before = ref ? ref->root_ref.get() : nullptr;
  const block::BlockRef* after = got.ref ? got.ref->root_ref.get() : nullptr;
  bool changed = !block::EqualsRef(before, after);
  if (ref && !ref->bucket_id.empty() && (!got.ref || got.ref->bucket_id != ref->bucket_id)) {
    changed = true;
  }
  return {{std::move(got.ref), changed}, nullptr};
}

ChangedRefOutcome AccessObjectState(const Context& pctx, ObjectState* os, bool write,
                                    const BlockFn& fn) {
  auto [ctx, task] = traceutil::NewTask(pctx, "mirel/world/access-object-state");
  if (!os) return {{}, ErrObjectNotFound()};
  if (auto* self = dynamic_cast<SelfAccessObjectState*>(os)) {
    return self->AccessObjectStateSelf(ctx, write, fn);
  }
  Result<RootRefRev> rr;
  {
    auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object-state/get-root-ref");
    rr = os->GetRootRef(c2);
  }
  if (!rr) return {{}, rr.error()};
  AccessFunc access = [os](const Context& c, const ObjectRef* r, const AccessFn& f) {
    return os->AccessWorldState(c, r, f);
  };
  auto got = AccessObjectRoot(ctx, access, rr->ref.get(), fn);
  if (got.err) return {{}, got.err};
  if (write && got.value.changed) {
    auto [c2, t] = traceutil::NewTask(ctx, "mirel/world/access-object-state/set-root-ref");
    auto set = os->SetRootRef(c2, got.value.ref ? *got.value.ref : ObjectRef());
    if (!set) got.err = set.error();
  }
  return got;
}

namespace {

// Storage that is the world itself: its cursors go to the world; releasing does nothing.
class PassthroughStage final : public WorldStage {
 public:
  explicit PassthroughStage(WorldStorage& ws) : ws_(ws) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return ws_.AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return ws_.BuildStorageCursor(ctx);
  }
  void Release() override {}
  Error ReleaseRoots(const Context&, const std::vector<BlockRef>&) override { return nullptr; }

 private:
  WorldStorage& ws_;
};

AccessFunc StageAccess(WorldStage& st) {
  return [&st](const Context& c, const ObjectRef* r, const AccessFn& f) {
    return st.AccessWorldState(c, r, f);
  };
}

}  // namespace

WorldStagePtr NewPassthroughStage(WorldStorage& storage) {
  return std::make_shared<PassthroughStage>(storage);
}

Result<WorldStagePtr> OpenWorldStorage(const Context& ctx, WorldState& ws) {
  if (ws.GetReadOnly()) return NewPassthroughStage(ws);
  return ws.StageWorldState(ctx);
}

Result<CreatedObject> CreateWorldObject(const Context& ctx, WorldState& ws, std::string_view key,
                                        const BlockFn& fn) {
  {
    auto os = ws.GetObject(ctx, key);
    if (!os) return errors::Fail(os.error());
    if (*os) {
      ReleaseObjectState(os->get());
      return errors::Fail(ErrObjectExists());
    }
  }
  auto st = ws.StageWorldState(ctx);
  if (!st) return errors::Fail(st.error());
  WorldStagePtr stage = std::move(*st);
  auto built = AccessObject(ctx, StageAccess(*stage), nullptr, fn);
  if (built.err) {
    stage->Release();
    return errors::Fail(built.err);
  }
  auto os = ws.CreateObject(ctx, key, built.ref.get());
  stage->Release();
  if (!os) return errors::Fail(os.error());
  return CreatedObject{std::move(*os), std::move(built.ref)};
}

ChangedRefOutcome AccessWorldObject(const Context& ctx, WorldState& ws, std::string_view key,
                                    bool write, const BlockFn& fn) {
  if (ws.GetReadOnly()) write = false;
  auto os = ws.GetObject(ctx, key);
  if (!os) return {{}, os.error()};
  if (*os) {
    auto out = AccessObjectState(ctx, os->get(), write, fn);
    ReleaseObjectState(os->get());
    return out;
  }
  auto st = OpenWorldStorage(ctx, ws);
  if (!st) return {{}, st.error()};
  WorldStagePtr stage = std::move(*st);
  auto built = AccessObject(ctx, StageAccess(*stage), nullptr, fn);
  if (built.err || !write) {
    stage->Release();
    return {{std::move(built.ref), true}, built.err};
  }
  auto created = ws.CreateObject(ctx, key, built.ref.get());
  stage->Release();
  if (created) ReleaseObjectState(created->get());
  return {{std::move(built.ref), true}, created ? Error() : created.error()};
}

}  // namespace db::world
