// The flat key-value interface that the quad-store graph reads and writes through, served from
// any kvtx::Store.
//
// Write transactions over stores that take write batches buffer their puts and deletes and hand
// them down as sorted batches: at most 128 pending keys and 256 KiB of estimated size; an entry
// too large to hold is written at once on its own. A failed batch is sticky for the transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/kvtx/kvtx.h"

namespace db::kvtx::quadgraph {

inline constexpr int64_t kMaxPendingBytes = 256 << 10;
inline constexpr size_t kMaxPendingEntries = 128;
inline constexpr int64_t kEntryOverhead = 96;

// The graph's not-found error: "kv: not found".
const Error& ErrNotFound();

// A scan option that restricts a scan to a hierarchical key: its parts joined by "/", each "\"
// and "/" inside a part escaped with "\".
struct KeyPrefix {
  std::vector<std::string> parts;
};
// A scan option that restricts a scan to keys beginning with bytes, taken as they are (the quad
// store's binary keys).
struct RawPrefix {
  std::string bytes;
};
// Any other option of the graph's scans; ignored here.
struct OtherOption {};
using ScanOption = std::variant<KeyPrefix, RawPrefix, OtherOption>;

// The encoding of a hierarchical key into flat bytes.
std::string EncodeKey(std::span<const std::string> parts);

// A scan over the keys of one prefix, in ascending order. Opens its store iterator lazily.
class FlatIterator {
 public:
  virtual ~FlatIterator() = default;
  virtual bool Next(const Context& ctx) = 0;
  // Positions at the first key at or after key (the prefix when key sorts before it).
  virtual bool Seek(const Context& ctx, std::string_view key) = 0;
  virtual Error Err() const = 0;
  virtual std::string_view Key() const = 0;
  virtual std::string_view Val() const = 0;
  // Closes the store iterator and starts over on the next Next.
  virtual void Reset() = 0;
  virtual Error Close() = 0;
};

using FlatIteratorPtr = std::unique_ptr<FlatIterator>;

class FlatTx {
 public:
  virtual ~FlatTx() = default;
  // An empty or missing key gives ErrNotFound().
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  // One value per key; empty and missing keys give no value.
  virtual Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) = 0;
  virtual Error Put(const Context& ctx, std::string_view key, std::string_view value) = 0;
  virtual Error Del(const Context& ctx, std::string_view key) = 0;
  virtual FlatIteratorPtr Scan(const Context& ctx, std::span<const ScanOption> options) = 0;
  virtual Error Commit(const Context& ctx) = 0;
  // Discards the transaction.
  virtual Error Close() = 0;
};

using FlatTxPtr = std::unique_ptr<FlatTx>;
using FlatTxFn = std::function<Error(FlatTx&)>;

// The flat store over a kvtx::Store.
class KV {
 public:
  explicit KV(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // A transaction of the store; a buffered one for writes over stores that take write batches.
  Result<FlatTxPtr> Tx(const Context& ctx, bool write);
  // Runs fn in a read transaction.
  Error View(const Context& ctx, const FlatTxFn& fn);
  // Runs fn in a write transaction and commits it.
  Error Update(const Context& ctx, const FlatTxFn& fn);
  Error Close() { return nullptr; }

 private:
  std::shared_ptr<Store> store_;
};

// A scan iterator over tx's keys with the prefix; before_start, when set, runs before the store
// iterator first starts (and again after a Reset).
FlatIteratorPtr NewScanIterator(const Context& ctx, kvtx::Tx& tx, std::string prefix,
                                std::function<Error(const Context&)> before_start);

}  // namespace db::kvtx::quadgraph
