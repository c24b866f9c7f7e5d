#include "db/world/block/worldtx.h"

#include "db/world/access.h"
#include "db/world/batch.h"
#include "db/world/path.h"

namespace db::world::block {

namespace errors = base::errors;

namespace {

// An object of a transaction: the transaction's lock around each call.
class TxObjectState final : public ObjectState,
                            public ObjectModSeqnoReader,
                            public ReleasableObjectState {
 public:
  TxObjectState(std::shared_ptr<WorldTx> tx, std::string key, ObjectStatePtr o)
      : tx_(std::move(tx)), key_(std::move(key)), o_(std::move(o)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return o_->AccessWorldState(ctx, ref, fn);
  }
  ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) override {
    auto rel = tx_->Mutex().Lock(ctx, true);
    if (!rel) return {0, false, rel.error()};
    return o_->ApplyObjectOp(ctx, op, sender);
  }
  std::string GetKey() const override { return key_; }
  Result<RootRefRev> GetRootRef(const Context& ctx) override {
    auto rel = tx_->Mutex().Lock(ctx, false);
    if (!rel) return errors::Fail(rel.error());
    if (tx_->State()->IsDiscarded()) return errors::Fail(ErrDiscarded());
    return o_->GetRootRef(ctx);
  }
  Result<uint64_t> IncrementRev(const Context& ctx) override {
    auto rel = tx_->Mutex().Lock(ctx, true);
    if (!rel) return errors::Fail(rel.error());
    return o_->IncrementRev(ctx);
  }
  Result<uint64_t> SetRootRef(const Context& ctx, const ObjectRef& ref) override {
    auto rel = tx_->Mutex().Lock(ctx, true);
    if (!rel) return errors::Fail(rel.error());
    return o_->SetRootRef(ctx, ref);
  }
  // Looks under the shared lock and waits for changes without it.
  Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool ignore_missing) override {
    for (;;) {
      if (Error e = ctx.Err()) return errors::Fail(e);
      const uint64_t c = tx_->State()->GetChanges();
      {
        auto rel = tx_->Mutex().Lock(ctx, false);
        if (!rel) return errors::Fail(rel.error());
        auto rr = o_->GetRootRef(ctx);
        if (!rr) {
          if (!(ignore_missing && errors::Is(rr.error(), ErrObjectNotFound()))) {
            return errors::Fail(rr.error());
          }
        } else if (rr->rev >= rev) {
          return rr->rev;
        }
      }
      auto waited = tx_->State()->WaitChanges(ctx, c);
      if (!waited) return errors::Fail(waited.error());
    }
  }
  Result<uint64_t> GetModSeqno(const Context& ctx) override {
    auto rel = tx_->Mutex().Lock(ctx, false);
    if (!rel) return errors::Fail(rel.error());
    if (tx_->State()->IsDiscarded()) return errors::Fail(ErrDiscarded());
    return GetObjectModSeqno(ctx, *o_);
  }
  void Release() override { ReleaseObjectState(o_.get()); }

 private:
  std::shared_ptr<WorldTx> tx_;
  std::string key_;
  ObjectStatePtr o_;
};

class TxObjectIterator final : public ObjectIterator {
 public:
  TxObjectIterator(std::shared_ptr<WorldTx> t, const Context& ctx, ObjectIteratorPtr it, Error err)
      : t_(std::move(t)), ctx_(ctx), it_(std::move(it)), err_(std::move(err)) {}
  void Close() override {
    auto rel = t_->Mutex().Lock(ctx_, false);
    if (it_) it_->Close();
    valid_ = false;
    if (!err_) err_ = base::context::Canceled();
  }
  Error Err() const override {
    if (err_) return err_;
    return it_ ? it_->Err() : nullptr;
  }
  std::string Key() const override { return valid_ ? key_ : std::string(); }
  bool Next() override {
    if (err_ || !it_) return false;
    auto rel = t_->Mutex().Lock(ctx_, false);
    if (!rel) {
      err_ = rel.error();
      valid_ = false;
      return false;
    }
    valid_ = it_->Next();
    key_ = valid_ ? it_->Key() : std::string();
    return valid_;
  }
  Error Seek(std::string_view key) override {
    if (err_) return err_;
    if (!it_) return base::context::Canceled();
    auto rel = t_->Mutex().Lock(ctx_, false);
    if (!rel) {
      err_ = rel.error();
      return err_;
    }
    Error e = it_->Seek(key);
    valid_ = !e && it_->Valid();
    key_ = valid_ ? it_->Key() : std::string();
    return e;
  }
  bool Valid() const override { return !err_ && valid_; }

 private:
  std::shared_ptr<WorldTx> t_;
  Context ctx_;
  ObjectIteratorPtr it_;
  Error err_;
  std::string key_;
  bool valid_ = false;
};

// Shared or exclusive lock, then fn.
template <class F>
auto Locked(util::csync::RWMutex& mu, const Context& ctx, bool write, F&& fn)
    -> decltype(fn()) {
  auto rel = mu.Lock(ctx, write);
  if (!rel) {
    using R = decltype(fn());
    if constexpr (std::is_same_v<R, Error>) {
      return rel.error();
    } else {
      return errors::Fail(rel.error());
    }
  }
  return fn();
}

}  // namespace

Error WorldTx::AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) {
  return Locked(rmtx_, ctx, false, [&] { return state_->AccessCayleyGraph(ctx, write, fn); });
}

ApplyOutcome WorldTx::ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return {0, false, rel.error()};
  return state_->ApplyWorldOp(ctx, op, sender);
}

Error WorldTx::Commit(const Context& ctx) {
  auto got = CommitBlockTransaction(ctx);
  return got ? nullptr : got.error();
}

Result<bk::RefPtr> WorldTx::CommitBlockTransaction(const Context& ctx) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return errors::Fail(rel.error());
  if (Error e = state_->Commit(ctx)) return errors::Fail(e);
  return state_->GetRootRef();
}

Error WorldTx::PrepareCommit(const Context& ctx) {
  return Locked(rmtx_, ctx, true, [&] { return state_->PrepareCommit(ctx); });
}

Result<ObjectStatePtr> WorldTx::CreateObject(const Context& ctx, std::string_view key,
                                             const ObjectRef* root) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return errors::Fail(rel.error());
  auto os = state_->CreateObject(ctx, key, root);
  if (!os || !*os) {
    if (os) ReleaseObjectState(os->get());
    return os;
  }
  return ObjectStatePtr(std::make_shared<TxObjectState>(shared_from_this(), std::string(key),
                                                        std::move(*os)));
}

Error WorldTx::DeleteGraphObject(const Context& ctx, std::string_view key) {
  return Locked(rmtx_, ctx, true, [&] { return state_->DeleteGraphObject(ctx, key); });
}

Error WorldTx::DeleteGraphQuad(const Context& ctx, const GraphQuad& q) {
  return Locked(rmtx_, ctx, true, [&] { return state_->DeleteGraphQuad(ctx, q); });
}

Result<bool> WorldTx::DeleteObject(const Context& ctx, std::string_view key) {
  return Locked(rmtx_, ctx, true, [&] { return state_->DeleteObject(ctx, key); });
}

void WorldTx::Discard() {
  auto rel = rmtx_.Lock(base::context::Background(), true);
  state_->Discard();
}

Result<ObjectStatePtr> WorldTx::GetObject(const Context& ctx, std::string_view key) {
  auto rel = rmtx_.Lock(ctx, false);
  if (!rel) return errors::Fail(rel.error());
  auto os = state_->GetObject(ctx, key);
  if (!os || !*os) return os;
  return ObjectStatePtr(std::make_shared<TxObjectState>(shared_from_this(), std::string(key),
                                                        std::move(*os)));
}

Result<uint64_t> WorldTx::GetSeqno(const Context& ctx) {
  return Locked(rmtx_, ctx, false, [&] { return state_->GetSeqno(ctx); });
}

Result<bool> WorldTx::HasObject(const Context& ctx, std::string_view key) {
  return Locked(rmtx_, ctx, true, [&] { return state_->HasObject(ctx, key); });
}

ObjectIteratorPtr WorldTx::IterateObjects(const Context& ctx, std::string_view prefix,
                                          bool reversed) {
  auto rel = rmtx_.Lock(ctx, false);
  if (!rel) return std::make_unique<TxObjectIterator>(shared_from_this(), ctx, nullptr, rel.error());
  return std::make_unique<TxObjectIterator>(shared_from_this(), ctx,
                                            state_->IterateObjects(ctx, prefix, reversed), nullptr);
}

Result<ListedObjects> WorldTx::ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                                   std::string_view start_after, uint32_t limit) {
  return Locked(rmtx_, ctx, false,
                [&] { return state_->ListObjectsWithType(ctx, type_id, start_after, limit); });
}

Result<std::vector<GraphQuad>> WorldTx::LookupGraphQuads(const Context& ctx,
                                                         const GraphQuad& filter, uint32_t limit) {
  return Locked(rmtx_, ctx, false, [&] { return state_->LookupGraphQuads(ctx, filter, limit); });
}

Result<std::vector<std::vector<GraphQuad>>> WorldTx::LookupGraphQuadsBatch(
    const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) {
  return Locked(rmtx_, ctx, false,
                [&] { return state_->LookupGraphQuadsBatch(ctx, filters, limit); });
}

Result<GraphPathQueryResult> WorldTx::QueryGraphPath(const Context& ctx, const GraphPathQuery& q) {
  return Locked(rmtx_, ctx, false, [&] { return state_->QueryGraphPath(ctx, q); });
}

Result<ObjectStatePtr> WorldTx::RenameObject(const Context& ctx, std::string_view old_key,
                                             std::string_view new_key, bool descendants) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return errors::Fail(rel.error());
  auto os = state_->RenameObject(ctx, old_key, new_key, descendants);
  if (!os || !*os) {
    if (os) ReleaseObjectState(os->get());
    return os;
  }
  return ObjectStatePtr(std::make_shared<TxObjectState>(shared_from_this(), std::string(new_key),
                                                        std::move(*os)));
}

Error WorldTx::SetGraphQuad(const Context& ctx, const GraphQuad& q) {
  return Locked(rmtx_, ctx, true, [&] { return state_->SetGraphQuad(ctx, q); });
}

Result<WorldStagePtr> WorldTx::StageWorldState(const Context& ctx) {
  if (state_->GetReadOnly()) return errors::Fail(ErrReadOnly());
  return state_->StageWorldState(ctx);
}

Result<bool> WorldTx::PurgeObject(const Context& ctx, std::string_view key) {
  return Locked(rmtx_, ctx, true, [&] { return state_->PurgeObject(ctx, key); });
}

Result<std::vector<ObjectRootRef>> WorldTx::GetObjectRootRefsBatch(
    const Context& ctx, const std::vector<std::string>& keys) {
  return Locked(rmtx_, ctx, false, [&]() -> Result<std::vector<ObjectRootRef>> {
    if (state_->IsDiscarded()) return errors::Fail(ErrDiscarded());
    return state_->GetObjectRootRefsBatch(ctx, keys);
  });
}

}  // namespace db::world::block
