// The key-value transaction contract shared by every ordered key-value store.
//
// A Store opens a Tx; a Tx reads, writes, scans and iterates keys and is then committed or
// discarded. Optional abilities (batch reads, prefetching, write batches, functions run at commit,
// ordered commits, durability waits, watches) are small separate interfaces that an object may
// also implement; callers ask for them with dynamic_cast, or through the free functions at the
// end of this file, which fall back to the plain operations when an ability is missing.
//
// Keys and values are byte strings; keys are never empty and are ordered bytewise (unsigned),
// a proper prefix sorting before its extensions. The empty prefix selects every key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "net/hash/hash.pb.h"

namespace db::block {
class Cursor;
}  // namespace db::block

namespace db::kvtx {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// The shared error values; compare with base::errors::Is.
const Error& ErrEmptyKey();          // "key cannot be empty"
const Error& ErrDiscarded();         // "transaction has already been discarded or committed"
const Error& ErrReadOnly();          // "transaction is read-only"
const Error& ErrSnapshotInvalid();   // "kvtx snapshot is invalid"
const Error& ErrConflict();          // "kvtx transaction conflicts with a later commit"
const Error& ErrTxTooBig();          // "kvtx transaction is too big"
const Error& ErrNotBlockTx();        // "kvtx store does not implement block tx operations"
const Error& ErrNotFound();          // "key was not found"
const Error& ErrWatchUnsupported();  // "kvtx store does not support watch"
const Error& ErrWatchLimits();       // "kvtx watch snapshot exceeds limits"

// One write of a batch; with del set it removes key and value is ignored.
struct WriteBatchEntry {
  std::string key;
  std::string value;
  bool del = false;
  friend bool operator==(const WriteBatchEntry&, const WriteBatchEntry&) = default;
};

// One entry delivered by a prefix watch.
struct WatchEntry {
  std::string key;
  std::string value;
  friend bool operator==(const WatchEntry&, const WatchEntry&) = default;
};

// Bounds of a bounded watch; both zero means unbounded.
struct WatchLimits {
  uint64_t max_records = 0;
  uint64_t max_bytes = 0;
};

// An ordered walk over the keys of a prefix. A new iterator is not positioned: the first Next
// moves to the first entry of its range. Not safe for concurrent use.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Releases the iterator early; nothing but destruction may follow. The destructor closes too.
  virtual void Close() = 0;
  // The first error met; it stays.
  virtual Error Err() const = 0;
  // The current key, whole (prefix included); empty when not valid. Valid until the next move.
  virtual std::string_view Key() const = 0;
  // Moves to the next entry (the first one on the first call); false past the end or on error.
  virtual bool Next() = 0;
  // Positions on the first entry at or after key in the iteration order (at or before it when
  // descending); an empty key positions on the first entry of the range.
  virtual Error Seek(std::string_view key) = 0;
  virtual bool Valid() const = 0;
  // The current value; valid until the next move.
  virtual Result<std::string_view> Value() = 0;
  // A copy of the current value, written into buf's storage when it is large enough.
  virtual Result<std::string> ValueCopy(std::string buf) {
    auto v = Value();
    if (!v) return base::errors::Fail(v.error());
    buf.assign(v->data(), v->size());
    return buf;
  }
};

using IteratorPtr = std::unique_ptr<Iterator>;
using ScanFn = std::function<Error(std::string_view key, std::string_view value)>;
using ScanKeysFn = std::function<Error(std::string_view key)>;

// The operations of a transaction. A missing key is not an error: Get gives no value.
class TxOps {
 public:
  virtual ~TxOps() = default;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) = 0;
  // Keys with the prefix; reverse asks for descending order, sort for key order (a store may
  // always deliver key order). Failures come through the iterator's Err.
  virtual IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                              bool reverse) = 0;
  // Calls fn for every key with the prefix in ascending order; fn's first error stops the scan
  // and is returned.
  virtual Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) = 0;
  virtual Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                               const ScanKeysFn& fn) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // The number of keys in the whole store as this transaction sees it.
  virtual Result<uint64_t> Size(const Context& ctx) = 0;
};

// A transaction. After Commit or Discard every operation fails with ErrDiscarded(); Discard after
// a successful Commit is harmless.
class Tx : public TxOps {
 public:
  virtual Error Commit(const Context& ctx) = 0;
  virtual void Discard() = 0;
};

using TxPtr = std::unique_ptr<Tx>;

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<TxPtr> NewTransaction(const Context& ctx, bool write) = 0;
};

// ---- Transactions of stores kept in blocks ----

// The block cursor of a value or of a tree's root; this layer only passes cursors through.
using CursorPtr = std::shared_ptr<::db::block::Cursor>;

class BlockIterator : public Iterator {
 public:
  // The block cursor of the current value.
  virtual CursorPtr ValueCursor() = 0;
};

using BlockIteratorPtr = std::unique_ptr<BlockIterator>;

// The transaction of a key-value store kept in blocks, whose values are blocks reachable
// through cursors.
class BlockTx : public Tx {
 public:
  // As Iterate, with value cursors.
  virtual BlockIteratorPtr BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                        bool reverse) = 0;
  // Removes the key and gives the cursor of the value it had.
  virtual Result<CursorPtr> DeleteCursorAtKey(const Context& ctx, std::string_view key) = 0;
  // The cursor of the tree's root.
  virtual CursorPtr GetCursor() = 0;
  // The cursor of the key's value.
  virtual Result<CursorPtr> GetCursorAtKey(const Context& ctx, std::string_view key) = 0;
  // Makes the key's value the block at the cursor; with inline_value the value is kept inside
  // the tree node instead of as a reference.
  virtual Error SetCursorAtKey(const Context& ctx, std::string_view key, CursorPtr cursor,
                               bool inline_value) = 0;
};

// ---- Abilities, asked for on the object at hand ----

using AtCommitFn = std::function<Error(const Context& ctx, Tx& tx)>;
using WatchFn = std::function<Error(std::span<const WatchEntry> entries)>;

// Reads many keys at once: one result per key, in the order of the keys.
class BatchTxOps {
 public:
  virtual ~BatchTxOps() = default;
  virtual Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) = 0;
};

// Loads what reading the keys will need, ahead of the reads.
class PrefetchTxOps {
 public:
  virtual ~PrefetchTxOps() = default;
  virtual Error Prefetch(const Context& ctx, std::span<const std::string> keys) = 0;
};

// Registers fn to run, with the committing transaction, before the writes become permanent; its
// error fails the commit. A store may run fn at once when it already holds what the commit
// would take.
class AtCommitTxOps {
 public:
  virtual ~AtCommitTxOps() = default;
  virtual Error AtCommit(const Context& ctx, AtCommitFn fn) = 0;
};

class WriteBatchTxOps {
 public:
  virtual ~WriteBatchTxOps() = default;
  virtual Error ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) = 0;
};

// Loads what a coming write batch on these keys will touch.
class WriteBatchPrefetcher {
 public:
  virtual ~WriteBatchPrefetcher() = default;
  virtual Error PrefetchWriteBatch(const Context& ctx, std::span<const std::string> keys) = 0;
};

// Commits in commit order without waiting for durability.
class OrderedCommitTx {
 public:
  virtual ~OrderedCommitTx() = default;
  virtual Error CommitOrdered(const Context& ctx) = 0;
};

class OrderedCommitStore {
 public:
  virtual ~OrderedCommitStore() = default;
  // Makes everything committed so far durable and returns when it is.
  virtual Error Sync(const Context& ctx) = 0;
  // Returns once everything committed so far is durable.
  virtual Error WaitDurable(const Context& ctx) = 0;
};

class AtomicCommitStore {
 public:
  virtual ~AtomicCommitStore() = default;
  // Whether all writes of one transaction become visible and durable together.
  virtual bool SupportsAtomicCommit() const = 0;
};

class WriterQueueStore {
 public:
  virtual ~WriterQueueStore() = default;
  // Whether other writers are queued for the store's write lock.
  virtual bool WritersWaiting() const = 0;
};

// A store shared between processes: brings its view of the shared storage up to date after the
// caller took the cross-process coordination lock.
class CoordinationRefreshStore {
 public:
  virtual ~CoordinationRefreshStore() = default;
  virtual Error RefreshForCoordinationLock() = 0;
};

// Delivers the entries under the prefix in successive lists until the watch ends, ctx ends or fn
// returns an error (which is returned).
class WatchStore {
 public:
  virtual ~WatchStore() = default;
  virtual Error WatchPrefix(const Context& ctx, std::string_view prefix, WatchFn fn) = 0;
};

// As WatchStore; fails with ErrWatchLimits() when a list to deliver exceeds the limits.
class BoundedWatchStore {
 public:
  virtual ~BoundedWatchStore() = default;
  virtual Error WatchPrefixBounded(const Context& ctx, std::string_view prefix, WatchLimits limits,
                                   WatchFn fn) = 0;
};

// ---- Block marks ----

// A block named for marking.
struct BlockMark {
  net::hash::Hash hash;
  int64_t size = 0;
};

// Records marks for blocks through a transaction that the caller opens on the object store named
// by MarkerStoreID. No store here implements it; volumes pass requests for it along.
class BlockMarker {
 public:
  virtual ~BlockMarker() = default;
  // The release function, when given, is called once the marks are no longer needed.
  virtual Result<std::function<void()>> MarkBlocks(const Context& ctx, Tx& tx,
                                                   std::span<const BlockMark> marks) = 0;
  virtual std::string MarkerStoreID() const = 0;
};

// A request, carried by a volume through a write, that the blocks written under it be marked.
// Applied is set once the marker has run successfully and may be read from any task.
class BlockMarkRequest {
 public:
  explicit BlockMarkRequest(std::shared_ptr<BlockMarker> marker) : marker_(std::move(marker)) {}
  const std::shared_ptr<BlockMarker>& GetMarker() const { return marker_; }
  bool Applied() const { return applied_.load(std::memory_order_acquire); }
  void SetApplied() { applied_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<BlockMarker> marker_;
  std::atomic<bool> applied_{false};
};

// ---- Free functions ----

// The ops' own GetBatch when they have one, else GetBatchFallback.
Result<std::vector<std::optional<std::string>>> GetBatch(const Context& ctx, TxOps& ops,
                                                         std::span<const std::string> keys);
// Get of every key in order; an empty key or a failed Get fails the whole call.
Result<std::vector<std::optional<std::string>>> GetBatchFallback(const Context& ctx, TxOps& ops,
                                                                 std::span<const std::string> keys);
// The ops' Prefetch when they have one and keys is not empty; otherwise nothing.
Error Prefetch(const Context& ctx, TxOps& ops, std::span<const std::string> keys);
// The transaction's AtCommit when it has one; otherwise runs fn at once with the transaction.
Error AtCommit(const Context& ctx, Tx& tx, AtCommitFn fn);
// CommitOrdered when the transaction has it, else Commit.
Error CommitOrdered(const Context& ctx, Tx& tx);

// An iterator that holds one error and no entries; a null error is carried as "context canceled".
IteratorPtr NewErrIterator(Error err);

// ---- Helpers for implementations ----

// Whether key begins with prefix.
inline bool HasPrefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

// The first key after every key with the prefix, or empty when there is none (a prefix of only
// 0xff bytes, or the empty prefix, reaches the end of the key space).
std::string PrefixEnd(std::string_view prefix);

// Bytewise (unsigned) key order, for ordered containers of std::string and std::string_view.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

}  // namespace db::kvtx
