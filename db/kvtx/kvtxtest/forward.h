// Forward: a transaction that passes every operation to other operations, for tests that need
// a transaction with a chosen set of abilities over a store's real one.
#pragma once

#include "db/kvtx/kvtx.h"

namespace db::kvtx::kvtxtest {

// Every TxOps operation goes to inner; Commit and Discard reach inner when it is a transaction.
class Forward : public Tx {
 public:
  explicit Forward(TxOps& inner) : inner_(inner) {}

  Error Commit(const Context& ctx) override {
    auto* tx = dynamic_cast<Tx*>(&inner_);
    return tx ? tx->Commit(ctx) : nullptr;
  }
  void Discard() override {
    if (auto* tx = dynamic_cast<Tx*>(&inner_)) tx->Discard();
  }
  Error Delete(const Context& ctx, std::string_view key) override {
    return inner_.Delete(ctx, key);
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    return inner_.Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return inner_.Get(ctx, key);
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    return inner_.Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    return inner_.ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    return inner_.ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_.Set(ctx, key, value);
  }
  Result<uint64_t> Size(const Context& ctx) override { return inner_.Size(ctx); }

 protected:
  TxOps& inner_;
};

// Forward that also passes write batches to a WriteBatchTxOps.
class ForwardBatch : public Forward, public WriteBatchTxOps {
 public:
  ForwardBatch(TxOps& inner, WriteBatchTxOps& batch) : Forward(inner), batch_(batch) {}
  Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) override {
    return batch_.ApplyWriteBatch(ctx, entries);
  }

 private:
  WriteBatchTxOps& batch_;
};

}  // namespace db::kvtx::kvtxtest
