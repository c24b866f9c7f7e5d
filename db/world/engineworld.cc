#include "db/world/engineworld.h"

#include "db/bucket/objectref.h"
#include "db/coord/coord.h"
#include "db/kvtx/kvtx.h"
#include "db/world/access.h"
#include "db/world/batch.h"
#include "db/world/path.h"
#include "db/world/readset.h"

namespace db::world {

namespace errors = base::errors;

const Error& ErrRootChanged() {
  static const Error e = errors::New("object root changed during access");
  return e;
}

bool IsRetryableTxError(const Error& err) {
  return err && (errors::Is(err, coord::ErrStaleGeneration()) ||
                 errors::Is(err, kvtx::ErrSnapshotInvalid()));
}

namespace {

using TxFn = std::function<Error(Tx& tx)>;

Error OnceInTx(const Context& ctx, Engine& e, bool write, const TxFn& fn) {
  auto tx = e.NewTransaction(ctx, write);
  if (!tx) return tx.error();
  if (Error err = fn(**tx)) {
    (*tx)->Discard();
    return err;
  }
  Error err;
  if (write) err = (*tx)->Commit(ctx);
  (*tx)->Discard();
  return err;
}

Error Retried(const Context& ctx, Engine& e, bool write, const TxFn& fn) {
  Error err;
  for (int attempt = 0; attempt < kTxAttempts; attempt++) {
    if (Error done = ctx.Err()) return done;
    err = OnceInTx(ctx, e, write, fn);
    if (!IsRetryableTxError(err)) return err;
  }
  return err;
}

class EngineWorld;

class EngineObject final : public ObjectState,
                           public ObjectModSeqnoReader,
                           public SelfAccessObjectState {
 public:
  EngineObject(std::shared_ptr<EngineWorld> w, std::string key)
      : w_(std::move(w)), key_(std::move(key)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) override;
  std::string GetKey() const override { return key_; }
  Result<RootRefRev> GetRootRef(const Context& ctx) override;
  Result<uint64_t> IncrementRev(const Context& ctx) override;
  Result<uint64_t> SetRootRef(const Context& ctx, const ObjectRef& ref) override;
  Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool wait_missing) override;
  Result<uint64_t> GetModSeqno(const Context& ctx) override;
  ChangedRefOutcome AccessObjectStateSelf(const Context& ctx, bool write,
                                          const BlockFn& fn) override;

 private:
  // Runs fn on the object inside a transaction of the world.
  Error WithObject(const Context& ctx, bool write, const std::function<Error(ObjectState&)>& fn);
  ChangedRefOutcome Publish(const Context& ctx, const BlockFn& fn);

  std::shared_ptr<EngineWorld> w_;
  std::string key_;
};

class EngineIterator final : public ObjectIterator {
 public:
  EngineIterator(EnginePtr e, Context ctx, std::string prefix, bool reversed)
      : e_(std::move(e)), ctx_(std::move(ctx)), prefix_(std::move(prefix)), reversed_(reversed) {}

  void Close() override {
    valid_ = false;
    err_ = base::context::Canceled();
  }
  Error Err() const override { return err_; }
  std::string Key() const override { return Valid() ? cur_ : std::string(); }
  bool Valid() const override { return valid_ && !err_; }

  bool Next() override {
    if (err_) return false;
    bool took = false;
    Error err = InReadTx([&](ObjectIterator& it) -> Error {
      if (!cur_.empty()) {
        if (Error e = it.Seek(cur_)) return e;
        if (!it.Valid()) return it.Err();
        if (it.Key() == cur_ && !it.Next()) return it.Err();
      }
      if (!it.Valid()) {
        if (!it.Next()) return it.Err();
        if (!it.Valid()) return it.Err();
      }
      cur_ = it.Key();
      took = true;
      return nullptr;
    });
    Finish(err, took);
    return valid_;
  }

  Error Seek(std::string_view key) override {
    if (err_) return err_;
    bool took = false;
    Error err = InReadTx([&](ObjectIterator& it) -> Error {
      if (Error e = it.Seek(key)) return e;
      if (!it.Valid()) return it.Err();
      cur_ = it.Key();
      took = true;
      return nullptr;
    });
    Finish(err, took);
    return err;
  }

 private:
  void Finish(const Error& err, bool took) {
    if (err) {
      err_ = err;
      valid_ = false;
    } else {
      valid_ = took;
    }
  }
  Error InReadTx(const std::function<Error(ObjectIterator&)>& fn) {
    auto tx = e_->NewTransaction(ctx_, false);
    if (!tx) return tx.error();
    auto it = (*tx)->IterateObjects(ctx_, prefix_, reversed_);
    Error err = it ? fn(*it) : Error();
    if (it) it->Close();
    (*tx)->Discard();
    return err;
  }

  EnginePtr e_;
  Context ctx_;
  std::string prefix_;
  bool reversed_;
  Error err_;
  std::string cur_;
  bool valid_ = false;
};

class EngineWorld final : public WorldState,
                          public IndexedChangeWatcher,
                          public ObjectBodyBatcher,
                          public ObjectBodyPageBatcher,
                          public ObjectBodyPageSeqnoBatcher,
                          public ObjectRootRefBatcher,
                          public std::enable_shared_from_this<EngineWorld> {
 public:
  EngineWorld(EnginePtr e, bool write) : e_(std::move(e)), write_(write) {}

  Error Perform(const Context& ctx, bool write, const TxFn& fn) {
    if (write && !write_) return ErrReadOnly();
    return Retried(ctx, *e_, write, fn);
  }
  Engine& engine() { return *e_; }

  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override {
    return Perform(ctx, write, [&](Tx& tx) { return tx.AccessCayleyGraph(ctx, write, fn); });
  }
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return e_->AccessWorldState(ctx, ref, fn);
  }
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override {
    ApplyOutcome out;
    Error err = Perform(ctx, true, [&](Tx& tx) {
      out = tx.ApplyWorldOp(ctx, op, sender);
      return out.err;
    });
    out.err = err;
    return out;
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return e_->BuildStorageCursor(ctx);
  }
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override {
    Error err = Perform(ctx, true, [&](Tx& tx) -> Error {
      auto os = tx.CreateObject(ctx, key, root);
      if (!os) return os.error();
      ReleaseObjectState(os->get());
      return nullptr;
    });
    if (err) return errors::Fail(err);
    return Handle(key);
  }
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override {
    return Perform(ctx, true, [&](Tx& tx) { return tx.DeleteGraphObject(ctx, key); });
  }
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return Perform(ctx, true, [&](Tx& tx) { return tx.DeleteGraphQuad(ctx, q); });
  }
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return Perform(ctx, true, [&](Tx& tx) { return tx.SetGraphQuad(ctx, q); });
  }
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override {
    return Read<bool>(ctx, true, [&](Tx& tx) { return tx.DeleteObject(ctx, key); });
  }
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override {
    bool found = false;
    Error err = Perform(ctx, false, [&](Tx& tx) -> Error {
      auto os = tx.GetObject(ctx, key);
      if (!os) return os.error();
      found = *os != nullptr;
      ReleaseObjectState(os->get());
      return nullptr;
    });
    if (err) return errors::Fail(err);
    if (!found) return ObjectStatePtr{};
    return Handle(key);
  }
  bool GetReadOnly() const override { return !write_; }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return e_->GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return e_->WaitSeqno(ctx, n);
  }
  Result<bool> Sync(const Context& ctx) override { return e_->Sync(ctx); }
  Result<bool> HasObject(const Context& ctx, std::string_view key) override {
    return Read<bool>(ctx, false, [&](Tx& tx) { return tx.HasObject(ctx, key); });
  }
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view t,
                                            std::string_view after, uint32_t limit) override {
    return Read<ListedObjects>(
        ctx, false, [&](Tx& tx) { return tx.ListObjectsWithType(ctx, t, after, limit); });
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& f,
                                                  uint32_t limit) override {
    return Read<std::vector<GraphQuad>>(ctx, false,
                                        [&](Tx& tx) { return tx.LookupGraphQuads(ctx, f, limit); });
  }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(const Context& ctx,
                                                                    const std::vector<GraphQuad>& f,
                                                                    uint32_t limit) override {
    return Read<std::vector<std::vector<GraphQuad>>>(
        ctx, false, [&](Tx& tx) { return tx.LookupGraphQuadsBatch(ctx, f, limit); });
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override {
    return Read<GraphPathQueryResult>(ctx, false,
                                      [&](Tx& tx) { return tx.QueryGraphPath(ctx, q); });
  }
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override {
    return std::make_unique<EngineIterator>(e_, ctx, std::string(prefix), reversed);
  }
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view a, std::string_view b,
                                      bool descendants) override {
    Error err = Perform(ctx, true, [&](Tx& tx) -> Error {
      auto os = tx.RenameObject(ctx, a, b, descendants);
      if (!os) return os.error();
      ReleaseObjectState(os->get());
      return nullptr;
    });
    if (err) return errors::Fail(err);
    return Handle(b);
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    if (!write_) return errors::Fail(ErrReadOnly());
    return e_->StageWorldState(ctx);
  }
  Result<std::vector<ObjectBody>> GetObjectBodiesBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    return Read<std::vector<ObjectBody>>(
        ctx, false, [&](Tx& tx) { return world::GetObjectBodiesBatch(ctx, tx, keys); });
  }
  Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx,
                                                     const std::vector<std::string>& keys,
                                                     int64_t budget) override {
    return Read<BodyPage>(ctx, false, [&](Tx& tx) -> Result<BodyPage> {
      auto n = tx.GetSeqno(ctx);
      if (!n) return errors::Fail(n.error());
      auto page = world::GetObjectBodiesBatchPage(ctx, tx, keys, budget);
      if (page) page->seqno = *n;
      return page;
    });
  }
  Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx,
                                            const std::vector<std::string>& keys,
                                            int64_t budget) override {
    auto page = GetObjectBodiesBatchPageWithSeqno(ctx, keys, budget);
    if (page) page->seqno = 0;
    return page;
  }
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    return Read<std::vector<ObjectRootRef>>(
        ctx, false, [&](Tx& tx) { return world::GetObjectRootRefsBatch(ctx, tx, keys); });
  }
  Error WatchChanges(const Context& ctx, uint64_t n, const ChangeFilter& filter,
                     const ChangeFn& fn) override {
    return WatchTouchingChanges(ctx, *e_, n, filter, fn);
  }
  Error WatchIndexedChanges(const Context& ctx, uint64_t n,
                            const std::shared_ptr<const ChangeInterest>& in,
                            const ChangeFn& fn) override {
    return WatchInterestedChanges(ctx, *e_, n, in, fn);
  }

  // A call whose result is that of its last attempt.
  template <class T, class F>
  Result<T> Read(const Context& ctx, bool write, F&& fn) {
    std::optional<T> out;
    Error err = Perform(ctx, write, [&](Tx& tx) -> Error {
      auto got = fn(tx);
      if (!got) return got.error();
      out = std::move(*got);
      return nullptr;
    });
    if (err) return errors::Fail(err);
    return std::move(*out);
  }

 private:
  ObjectStatePtr Handle(std::string_view key) {
    return std::make_shared<EngineObject>(shared_from_this(), std::string(key));
  }

  EnginePtr e_;
  const bool write_;
};

Error EngineObject::WithObject(const Context& ctx, bool write,
                               const std::function<Error(ObjectState&)>& fn) {
  return w_->Perform(ctx, write, [&](Tx& tx) -> Error {
    auto os = MustGetObject(ctx, tx, key_);
    if (!os) return os.error();
    Error err = fn(**os);
    ReleaseObjectState(os->get());
    return err;
  });
}

Error EngineObject::AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) {
  return WithObject(ctx, false, [&](ObjectState& os) -> Error {
    std::shared_ptr<ObjectRef> cur;
    if (bucket::GetEmpty(ref)) {
      auto rr = os.GetRootRef(ctx);
      if (!rr) return rr.error();
      cur = rr->ref;
      ref = cur.get();
    }
    return os.AccessWorldState(ctx, ref, fn);
  });
}

ApplyOutcome EngineObject::ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) {
  ApplyOutcome out;
  Error err = WithObject(ctx, true, [&](ObjectState& os) {
    out = os.ApplyObjectOp(ctx, op, sender);
    return out.err;
  });
  out.err = err;
  return out;
}

Result<RootRefRev> EngineObject::GetRootRef(const Context& ctx) {
  std::optional<RootRefRev> out;
  Error err = WithObject(ctx, false, [&](ObjectState& os) -> Error {
    auto rr = os.GetRootRef(ctx);
    if (!rr) return rr.error();
    out = std::move(*rr);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return std::move(*out);
}

Result<uint64_t> EngineObject::IncrementRev(const Context& ctx) {
  uint64_t rev = 0;
  Error err = WithObject(ctx, true, [&](ObjectState& os) -> Error {
    auto r = os.IncrementRev(ctx);
    if (!r) return r.error();
    rev = *r;
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return rev;
}

Result<uint64_t> EngineObject::SetRootRef(const Context& ctx, const ObjectRef& ref) {
  uint64_t rev = 0;
  Error err = WithObject(ctx, true, [&](ObjectState& os) -> Error {
    auto r = os.SetRootRef(ctx, ref);
    if (!r) return r.error();
    rev = *r;
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return rev;
}

Result<uint64_t> EngineObject::WaitRev(const Context& ctx, uint64_t rev, bool wait_missing) {
  return w_->engine().WaitObjectRev(ctx, key_, rev, wait_missing);
}

Result<uint64_t> EngineObject::GetModSeqno(const Context& ctx) {
  uint64_t n = 0;
  Error err = WithObject(ctx, false, [&](ObjectState& os) -> Error {
    auto r = GetObjectModSeqno(ctx, os);
    if (!r) return r.error();
    n = *r;
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return n;
}

ChangedRefOutcome EngineObject::Publish(const Context& ctx, const BlockFn& fn) {
  auto rr = GetRootRef(ctx);
  if (!rr) return {{}, rr.error()};
  auto st = w_->StageWorldState(ctx);
  if (!st) return {{}, st.error()};
  WorldStagePtr stage = std::move(*st);
  AccessFunc access = [&stage](const Context& c, const ObjectRef* r, const AccessFn& f) {
    return stage->AccessWorldState(c, r, f);
  };
  auto got = AccessObjectRoot(ctx, access, rr->ref.get(), fn);
  if (got.err || !got.value.changed) {
    stage->Release();
    return got;
  }
  got.err = WithObject(ctx, true, [&](ObjectState& os) -> Error {
    auto now = os.GetRootRef(ctx);
    if (!now) return now.error();
    if (now->rev != rr->rev) return ErrRootChanged();
    auto set = os.SetRootRef(ctx, got.value.ref ? *got.value.ref : ObjectRef());
    return set ? Error() : set.error();
  });
  stage->Release();
  return got;
}

ChangedRefOutcome EngineObject::AccessObjectStateSelf(const Context& ctx, bool write,
                                                      const BlockFn& fn) {
  if (!write) {
    auto rr = GetRootRef(ctx);
    if (!rr) return {{}, rr.error()};
    AccessFunc access = [this](const Context& c, const ObjectRef* r, const AccessFn& f) {
      return AccessWorldState(c, r, f);
    };
    return AccessObjectRoot(ctx, access, rr->ref.get(), fn);
  }
  for (;;) {
    if (Error err = ctx.Err()) return {{}, err};
    auto got = Publish(ctx, fn);
    if (got.err != ErrRootChanged()) return got;
  }
}

}  // namespace

WorldStatePtr NewEngineWorldState(EnginePtr engine, bool write) {
  return std::make_shared<EngineWorld>(std::move(engine), write);
}

Error ExecTransaction(const Context& ctx, Engine& engine, bool write,
                      const std::function<Error(const Context& ctx, WorldState& ws)>& fn) {
  return Retried(ctx, engine, write, [&](Tx& tx) { return fn(ctx, tx); });
}

}  // namespace db::world
