#include "db/kvtx/txstore.h"

#include <condition_variable>
#include <mutex>

namespace db::kvtx {
namespace {

namespace errors = base::errors;

class Handle : public Tx,
               public TxStoreHandle,
               public BatchTxOps,
               public PrefetchTxOps,
               public AtCommitTxOps {
 public:
  Handle(std::shared_ptr<TxOps> ops, std::shared_ptr<std::atomic<bool>> wrote)
      : ops_(std::move(ops)), wrote_(std::move(wrote)) {}

  Error Commit(const Context&) override { return Close(); }
  void Discard() override { (void)Close(); }
  TxOps& GetTxOps() override { return *ops_; }

  Error Delete(const Context& ctx, std::string_view key) override {
    if (key.empty()) return ErrEmptyKey();
    return Forward<Error>(true, [&] { return ops_->Delete(ctx, key); });
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrEmptyKey());
    return Forward<Result<bool>>(false, [&] { return ops_->Exists(ctx, key); });
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrEmptyKey());
    return Forward<Result<std::optional<std::string>>>(false, [&] { return ops_->Get(ctx, key); });
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    Hold hold(*this);
    if (!hold) return NewErrIterator(ErrDiscarded());
    return ops_->Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    return Forward<Error>(false, [&] { return ops_->ScanPrefix(ctx, prefix, fn); });
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    return Forward<Error>(false, [&] { return ops_->ScanPrefixKeys(ctx, prefix, fn); });
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (key.empty()) return ErrEmptyKey();
    return Forward<Error>(true, [&] { return ops_->Set(ctx, key, value); });
  }
  Result<uint64_t> Size(const Context& ctx) override {
    return Forward<Result<uint64_t>>(false, [&] { return ops_->Size(ctx); });
  }
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override {
    for (const auto& k : keys) {
      if (k.empty()) return errors::Fail(ErrEmptyKey());
    }
    return Forward<Result<std::vector<std::optional<std::string>>>>(
        false, [&] { return kvtx::GetBatch(ctx, *ops_, keys); });
  }
  Error Prefetch(const Context& ctx, std::span<const std::string> keys) override {
    return Forward<Error>(false, [&] { return kvtx::Prefetch(ctx, *ops_, keys); });
  }
  Error AtCommit(const Context& ctx, AtCommitFn fn) override {
    return Forward<Error>(true, [&] {
      if (auto* a = dynamic_cast<AtCommitTxOps*>(ops_.get())) return a->AtCommit(ctx, fn);
      return fn(ctx, *this);
    });
  }

 protected:
  // A shared hold of the handle for one forwarded call; empty once the handle is closed. Holds
  // nest, so a function run by AtCommit may use the handle.
  class Hold {
   public:
    explicit Hold(Handle& h) : h_(h) {
      std::lock_guard lk(h_.mu_);
      ok_ = !h_.closed_;
      if (ok_) ++h_.active_;
    }
    ~Hold() {
      if (!ok_) return;
      std::lock_guard lk(h_.mu_);
      if (--h_.active_ == 0) h_.idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    Handle& h_;
    bool ok_;
  };

  template <class R, class Fn>
  R Forward(bool write, Fn&& fn) {
    Hold hold(*this);
    if (!hold) {
      if constexpr (std::is_same_v<R, Error>) {
        return ErrDiscarded();
      } else {
        return errors::Fail(ErrDiscarded());
      }
    }
    if (write) wrote_->store(true, std::memory_order_release);
    return fn();
  }

  std::shared_ptr<TxOps> ops_;

 private:
  // Closes the handle once the calls running on it have returned.
  Error Close() {
    std::unique_lock lk(mu_);
    if (closed_) return ErrDiscarded();
    closed_ = true;
    idle_.wait(lk, [&] { return active_ == 0; });
    return nullptr;
  }

  std::shared_ptr<std::atomic<bool>> wrote_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
};

class WriteBatchHandle final : public Handle, public WriteBatchTxOps {
 public:
  WriteBatchHandle(std::shared_ptr<TxOps> ops, std::shared_ptr<std::atomic<bool>> wrote,
                   WriteBatchTxOps* batch)
      : Handle(std::move(ops), std::move(wrote)), batch_(batch) {}

  Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) override {
    for (const auto& e : entries) {
      if (e.key.empty()) return ErrEmptyKey();
    }
    return Forward<Error>(true, [&] { return batch_->ApplyWriteBatch(ctx, entries); });
  }

 private:
  WriteBatchTxOps* batch_;
};

}  // namespace

Result<TxPtr> TxStore::NewTransaction(const Context&, bool write) {
  if (!ops_) return errors::Fail(errors::New("tx ops cannot be empty"));
  if (write) {
    if (auto* batch = dynamic_cast<WriteBatchTxOps*>(ops_.get())) {
      return std::make_unique<WriteBatchHandle>(ops_, wrote_, batch);
    }
  }
  return std::make_unique<Handle>(ops_, wrote_);
}

}  // namespace db::kvtx
