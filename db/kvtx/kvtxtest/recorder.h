// Recorder: transaction operations that forward to another transaction and record the calls
// that layers above them make, with an error to inject into write batches.
#pragma once

#include <string>
#include <vector>

#include "db/kvtx/kvtx.h"

namespace db::kvtx::kvtxtest {

class Recorder : public TxOps, public WriteBatchTxOps {
 public:
  explicit Recorder(TxOps& inner) : inner_(inner) {}

  std::vector<std::vector<WriteBatchEntry>> batches;  // every ApplyWriteBatch, in order
  std::vector<std::string> gets;                      // keys of Get and Exists
  int iterates = 0, scans = 0, sizes = 0;
  Error batch_err;  // returned by ApplyWriteBatch (nothing is applied then)

  Error Delete(const Context& ctx, std::string_view key) override {
    return inner_.Delete(ctx, key);
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    gets.emplace_back(key);
    return inner_.Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    gets.emplace_back(key);
    return inner_.Get(ctx, key);
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    ++iterates;
    return inner_.Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    ++scans;
    return inner_.ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    ++scans;
    return inner_.ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_.Set(ctx, key, value);
  }
  Result<uint64_t> Size(const Context& ctx) override {
    ++sizes;
    return inner_.Size(ctx);
  }
  Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) override {
    batches.emplace_back(entries.begin(), entries.end());
    if (batch_err) return batch_err;
    for (const auto& e : entries) {
      if (Error err = e.del ? inner_.Delete(ctx, e.key) : inner_.Set(ctx, e.key, e.value)) {
        return err;
      }
    }
    return nullptr;
  }

 private:
  TxOps& inner_;
};

}  // namespace db::kvtx::kvtxtest
