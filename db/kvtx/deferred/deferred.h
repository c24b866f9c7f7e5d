// Ops: a deferred write overlay between a writer of many small sets and deletes and a
// transaction that also takes sorted write batches.
//
// Writes are held in a sorted in-memory set and answered from there first; they go down as one
// sorted write batch when the set reaches its limits (entries or bytes), when an operation needs
// the transaction underneath to be complete (Size, an unsorted or descending Iterate), or when
// the owner calls Flush. The overlay has no Commit: its owner flushes it, then commits the
// transaction underneath. A failed flush is sticky: the held writes stay and every later
// operation that consults them, or flushes, returns the same error.
//
// Safe for concurrent use. A merge iterator works on a snapshot of the held set taken when it
// opened; the underlying iterator is only as safe as the underlying transaction.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "db/kvtx/kvtx.h"
#include "util/ptree/ptree.h"

namespace db::kvtx::deferred {

inline constexpr int kDefaultMaxEntries = 4096;
inline constexpr int64_t kDefaultMaxBytes = 4 << 20;

class Ops final : public TxOps, public WriteBatchTxOps, public BatchTxOps {
 public:
  struct Entry {
    std::string value;
    bool del = false;
  };
  using HeldSet = util::ptree::Map<std::string, Entry, KeyLess>;

  // batch must be present (usually the same transaction as underlying). Limits below 1 take the
  // defaults of 4096 entries and 4 MiB of keys and values.
  Ops(TxOps* underlying, WriteBatchTxOps* batch, int max_entries = 0, int64_t max_bytes = 0);

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override;
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override;
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<uint64_t> Size(const Context& ctx) override;
  Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) override;
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override;

  // Hands every held write down now.
  Error Flush(const Context& ctx);
  // The number of held entries.
  size_t Held() const;

 private:
  Error FlushLocked(const Context& ctx);
  // The held entry for key, or null; fills err with the sticky error. Takes the lock shared.
  std::optional<Entry> Lookup(std::string_view key, Error& err) const;
  template <class Fn>
  Error Scan(const Context& ctx, std::string_view prefix, bool values, Fn&& fn);

  TxOps* underlying_;
  WriteBatchTxOps* batch_;
  WriteBatchPrefetcher* prefetch_;
  const size_t max_entries_;
  const int64_t max_bytes_;

  mutable std::shared_mutex mu_;
  HeldSet held_;
  int64_t held_bytes_ = 0;
  Error err_;
};

}  // namespace db::kvtx::deferred
