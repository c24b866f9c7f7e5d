#include "db/kvtx/prefixer/prefixer.h"

namespace db::kvtx::prefixer {
namespace {

namespace errors = base::errors;

class ViewTx : public Tx,
               public BatchTxOps,
               public PrefetchTxOps,
               public AtCommitTxOps,
               public OrderedCommitTx {
 public:
  ViewTx(Tx* lower, TxPtr owned, std::string prefix)
      : lower_(lower), owned_(std::move(owned)), prefix_(std::move(prefix)) {}

  Error Commit(const Context& ctx) override { return lower_->Commit(ctx); }
  Error CommitOrdered(const Context& ctx) override { return kvtx::CommitOrdered(ctx, *lower_); }
  void Discard() override { lower_->Discard(); }

  Error Delete(const Context& ctx, std::string_view key) override {
    if (key.empty()) return ErrEmptyKey();
    return lower_->Delete(ctx, Full(key));
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrEmptyKey());
    return lower_->Exists(ctx, Full(key));
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrEmptyKey());
    return lower_->Get(ctx, Full(key));
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (key.empty()) return ErrEmptyKey();
    return lower_->Set(ctx, Full(key), value);
  }
  // The count of the whole base store.
  Result<uint64_t> Size(const Context& ctx) override { return lower_->Size(ctx); }

  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    return std::make_unique<PrefixIterator>(lower_->Iterate(ctx, Full(prefix), sort, reverse),
                                            prefix_);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    return lower_->ScanPrefix(ctx, Full(prefix), [&](std::string_view k, std::string_view v) {
      if (!HasPrefix(k, prefix_)) return Error();
      return fn(k.substr(prefix_.size()), v);
    });
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    return lower_->ScanPrefixKeys(ctx, Full(prefix), [&](std::string_view k) {
      if (!HasPrefix(k, prefix_)) return Error();
      return fn(k.substr(prefix_.size()));
    });
  }

  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override {
    auto full = FullKeys(keys);
    if (!full) return errors::Fail(full.error());
    return kvtx::GetBatch(ctx, *lower_, *full);
  }
  Error Prefetch(const Context& ctx, std::span<const std::string> keys) override {
    auto full = FullKeys(keys);
    if (!full) return full.error();
    return kvtx::Prefetch(ctx, *lower_, *full);
  }
  Error AtCommit(const Context& ctx, AtCommitFn fn) override {
    return kvtx::AtCommit(ctx, *lower_,
                          [prefix = prefix_, fn = std::move(fn)](const Context& c, Tx& t) {
                            ViewTx view(&t, nullptr, prefix);
                            return fn(c, view);
                          });
  }

 protected:
  std::string Full(std::string_view key) const {
    std::string full;
    full.reserve(prefix_.size() + key.size());
    full.append(prefix_).append(key);
    return full;
  }
  Result<std::vector<std::string>> FullKeys(std::span<const std::string> keys) const {
    std::vector<std::string> full;
    full.reserve(keys.size());
    for (const auto& k : keys) {
      if (k.empty()) return errors::Fail(ErrEmptyKey());
      full.push_back(Full(k));
    }
    return full;
  }

  Tx* lower_;
  TxPtr owned_;
  std::string prefix_;
};

class WriteBatchViewTx final : public ViewTx, public WriteBatchTxOps {
 public:
  WriteBatchViewTx(Tx* lower, TxPtr owned, std::string prefix, WriteBatchTxOps* batch)
      : ViewTx(lower, std::move(owned), std::move(prefix)), batch_(batch) {}

  Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) override {
    std::vector<WriteBatchEntry> full;
    full.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.key.empty()) return ErrEmptyKey();
      full.push_back({Full(e.key), e.value, e.del});
    }
    return batch_->ApplyWriteBatch(ctx, full);
  }

 private:
  WriteBatchTxOps* batch_;
};

}  // namespace

TxPtr NewTx(Tx* lower, TxPtr owned, std::string prefix, bool write) {
  if (owned) lower = owned.get();
  if (write) {
    if (auto* batch = dynamic_cast<WriteBatchTxOps*>(lower)) {
      return std::make_unique<WriteBatchViewTx>(lower, std::move(owned), std::move(prefix), batch);
    }
  }
  return std::make_unique<ViewTx>(lower, std::move(owned), std::move(prefix));
}

Result<TxPtr> Prefixer::NewTransaction(const Context& ctx, bool write) {
  auto lower = base_->NewTransaction(ctx, write);
  if (!lower) return errors::Fail(lower.error());
  return NewTx(nullptr, std::move(*lower), prefix_, write);
}

Error Prefixer::RefreshForCoordinationLock() {
  if (auto* r = dynamic_cast<CoordinationRefreshStore*>(base_.get())) {
    return r->RefreshForCoordinationLock();
  }
  return nullptr;
}

std::string_view PrefixIterator::Key() const {
  std::string_view k = it_->Key();
  if (k.size() <= prefix_.size()) return {};
  return k.substr(prefix_.size());
}

Error PrefixIterator::Seek(std::string_view key) {
  if (key.empty()) return it_->Seek({});
  seek_.assign(prefix_).append(key);
  return it_->Seek(seek_);
}

}  // namespace db::kvtx::prefixer
