// The block-backed store: one tree at an object reference, one writer at a time.
#include "db/bucket/objectref.h"
#include "db/kvtx/block/kvstore.h"

namespace db::kvtx::block {

namespace errors = base::errors;

// A transaction handed out by the store: the write transaction for a writer, the shared read
// transaction for a reader.
class StoreTx final : public kvtx::BlockTx {
 public:
  StoreTx(std::shared_ptr<kvtx::BlockTx> tx, Store* st, bool writer, bk::TxPtr btx)
      : tx_(std::move(tx)), st_(st), writer_(writer), write_btx_(std::move(btx)) {}
  ~StoreTx() override;

  kvtx::BlockIteratorPtr BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                      bool reverse) override {
    return tx_->BlockIterate(ctx, prefix, sort, reverse);
  }
  Error Delete(const Context& ctx, std::string_view key) override { return tx_->Delete(ctx, key); }
  Result<kvtx::CursorPtr> DeleteCursorAtKey(const Context& ctx, std::string_view key) override {
    return tx_->DeleteCursorAtKey(ctx, key);
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    return tx_->Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return tx_->Get(ctx, key);
  }
  kvtx::CursorPtr GetCursor() override { return tx_->GetCursor(); }
  Result<kvtx::CursorPtr> GetCursorAtKey(const Context& ctx, std::string_view key) override {
    return tx_->GetCursorAtKey(ctx, key);
  }
  kvtx::IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                            bool reverse) override {
    return tx_->Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) override {
    return tx_->ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const kvtx::ScanKeysFn& fn) override {
    return tx_->ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return tx_->Set(ctx, key, value);
  }
  Error SetCursorAtKey(const Context& ctx, std::string_view key, kvtx::CursorPtr cursor,
                       bool is_blob) override {
    return tx_->SetCursorAtKey(ctx, key, std::move(cursor), is_blob);
  }
  Result<uint64_t> Size(const Context& ctx) override { return tx_->Size(ctx); }

  Error Commit(const Context& ctx) override;
  void Discard() override;

 private:
  friend class Store;
  std::shared_ptr<kvtx::BlockTx> tx_;
  std::atomic<uint32_t> rel_{0};
  Store* st_;
  bool writer_;
  bk::TxPtr write_btx_;
};

StoreTx::~StoreTx() {
  Discard();
  if (writer_) {
    std::unique_lock lock(st_->rmtx_);
    if (st_->write_tx_ == this) st_->write_tx_ = nullptr;
  }
}

Store::~Store() {
  if (read_tx_) read_tx_->Discard();
}

Result<std::shared_ptr<Store>> NewStore(const Context& ctx, base::log::Logger le,
                                        bucket::lookup::Cursor cursor, CommitFn commit_fn) {
  std::shared_ptr<Store> st(new Store());
  st->le_ = std::move(le);
  st->root_ = cursor.Clone();
  st->base_root_ = std::move(cursor);
  st->commit_fn_ = std::move(commit_fn);
  std::unique_lock lock(st->rmtx_);
  if (Error err = st->updateReadWriteTxns(ctx)) return errors::Fail(err);
  return st;
}

Result<Store::Built> Store::buildBlockTx(const Context& ctx, bool write) {
  auto [btx, c] = root_.BuildTransaction(nullptr);
  if (!write) btx->SetReadOnly();
  auto tx = BuildKvTransaction(ctx, c, write);
  if (!tx) return errors::Fail(tx.error());
  Built b;
  b.tx = std::shared_ptr<kvtx::BlockTx>(std::move(*tx));
  if (write) b.btx = std::move(btx);
  return b;
}

Error Store::updateReadWriteTxns(const Context& ctx) {
  bucket::ObjectRef ref = root_.GetRef();
  if (read_tx_ && (bk::EqualsRef(read_ref_.get(), ref.root_ref.get()) ||
                   (bk::GetEmpty(read_ref_.get()) && bk::GetEmpty(ref.root_ref.get())))) {
    return nullptr;
  }
  auto built = buildBlockTx(ctx, false);
  if (!built) return built.error();
  if (write_tx_) {
    write_tx_->Discard();
    write_tx_ = nullptr;
  }
  if (read_tx_) read_tx_->Discard();
  read_tx_ = std::move(built->tx);
  read_ref_ = bk::Clone(ref.root_ref.get());
  return nullptr;
}

bucket::ObjectRef Store::GetRootRef() {
  std::shared_lock lock(rmtx_);
  return root_.GetRef();
}

Error Store::setRootRefLocked(const Context& ctx, const bucket::ObjectRef& ref) {
  bucket::ObjectRef cur = root_.GetRef();
  if (bucket::EqualsRef(&ref, &cur)) return nullptr;
  if (Error err = bucket::Validate(&ref)) return err;
  auto next = base_root_.FollowRef(ctx, &ref);
  if (!next) return next.error();
  bucket::lookup::Cursor old = std::move(root_);
  root_ = std::move(*next);
  if (Error err = updateReadWriteTxns(ctx)) {
    root_.Release();
    root_ = std::move(old);
    return err;
  }
  old.Release();
  return nullptr;
}

Error Store::SetRootRef(const Context& ctx, const bucket::ObjectRef& ref) {
  std::unique_lock lock(rmtx_);
  return setRootRefLocked(ctx, ref);
}

Result<std::unique_ptr<kvtx::BlockTx>> Store::NewKvtxBlockTransaction(const Context& ctx,
                                                                      bool write) {
  if (!write) {
    std::unique_lock lock(rmtx_);
    return std::unique_ptr<kvtx::BlockTx>(new StoreTx(read_tx_, this, false, nullptr));
  }
  if (Error err = wmtx_.Acquire(ctx)) return errors::Fail(err);
  std::unique_lock lock(rmtx_);
  auto built = buildBlockTx(ctx, true);
  if (!built) {
    lock.unlock();
    wmtx_.Release();
    return errors::Fail(built.error());
  }
  auto* tx = new StoreTx(std::move(built->tx), this, true, std::move(built->btx));
  write_tx_ = tx;
  return std::unique_ptr<kvtx::BlockTx>(tx);
}

Result<kvtx::TxPtr> Store::NewTransaction(const Context& ctx, bool write) {
  auto t = NewKvtxBlockTransaction(ctx, write);
  if (!t) return errors::Fail(t.error());
  return kvtx::TxPtr(std::move(*t));
}

Error StoreTx::Commit(const Context& ctx) {
  if (!writer_) {
    Discard();
    return kvtx::ErrReadOnly();
  }
  if (rel_.exchange(1) != 0) return kvtx::ErrDiscarded();
  Error err = tx_->Commit(ctx);
  bk::RefPtr written;
  if (!err) {
    auto res = write_btx_->WriteAtRoot(ctx, false, nullptr);
    err = res.err;
    if (!err) err = bk::Validate(res.ref.get(), false);
    written = res.ref;
  }
  Store* st = st_;
  {
    std::unique_lock lock(st->rmtx_);
    if (st->write_tx_ == this) {
      if (!err) {
        bucket::ObjectRef next = st->root_.GetRef();
        next.root_ref = *written;
        if (st->commit_fn_) err = st->commit_fn_(next);
        if (!err) err = st->setRootRefLocked(ctx, next);
      }
    } else if (!err) {
      err = kvtx::ErrDiscarded();
    }
    if (st->write_tx_ == this) st->write_tx_ = nullptr;
  }
  st->wmtx_.Release();
  return err;
}

void StoreTx::Discard() {
  if (rel_.exchange(1) != 0) return;
  if (writer_) {
    tx_->Discard();
    st_->wmtx_.Release();
  }
}

}  // namespace db::kvtx::block
