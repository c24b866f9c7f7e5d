// Recorder: transaction operations that forward to another transaction and record the calls
// that layers above them make, with an error to inject into write batches.
#pragma once

#include <string>
#include <vector>

#include "db/kvtx/kvtxtest/forward.h"

namespace db::kvtx::kvtxtest {

class Recorder : public Forward, public WriteBatchTxOps {
 public:
  explicit Recorder(TxOps& inner) : Forward(inner) {}

  std::vector<std::vector<WriteBatchEntry>> batches;  // every ApplyWriteBatch, in order
  std::vector<std::string> gets;                      // keys of Get and Exists
  int iterates = 0, scans = 0, sizes = 0;
  Error batch_err;  // returned by ApplyWriteBatch (nothing is applied then)

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    gets.emplace_back(key);
    return Forward::Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    gets.emplace_back(key);
    return Forward::Get(ctx, key);
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    ++iterates;
    return Forward::Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    ++scans;
    return Forward::ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    ++scans;
    return Forward::ScanPrefixKeys(ctx, prefix, fn);
  }
  Result<uint64_t> Size(const Context& ctx) override {
    ++sizes;
    return Forward::Size(ctx);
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
};

}  // namespace db::kvtx::kvtxtest
