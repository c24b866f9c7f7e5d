// Versions of the database that readers see (states), the folding of log records into them, the
// layered lookups across overlay, deltas and base tree, and the iterator that merges every layer.
#pragma once

#include <array>
#include <atomic>

#include "db/kvtx/kvtx.h"
#include "db/q9db/overlay.h"

namespace db::q9db {

// One buffered write of a transaction; an empty-data set and a deletion differ by del.
struct TEntry {
  bool del = false;
  std::string data;
};
using Changes = util::ptree::Map<std::string, TEntry, kvtx::KeyLess>;

struct State {
  uint64_t seq = 0, ckpt = 0, gen = 0;
  Superblock sb;
  uint64_t root = 0;
  std::vector<DeltaPtr> deltas;
  int64_t count = 0;
  Overlay overlay;
  std::shared_ptr<Filter> filter;
  int64_t overlay_bytes = 0, log_bytes = 0;
  uint64_t pos = 0, end = 0;
  uint32_t crc = 0;
  uint64_t logged = 0;

  struct alignas(64) Counter {
    std::atomic<int64_t> n{0};
  };
  std::array<Counter, 16> refs;
  bool Unpinned() const {
    for (const Counter& c : refs) {
      if (c.n.load(std::memory_order_acquire) != 0) return false;
    }
    return true;
  }

  // A copy without reader counters (the overlay copy is a constant-time snapshot).
  std::shared_ptr<State> Derive() const;
  void Apply(std::span<const Record> records);
};
using StatePtr = std::shared_ptr<State>;

// An overlay being rebuilt on top of a newer checkpoint: only entries newer than seq stay.
struct Carried {
  uint64_t seq = 0;
  Overlay overlay;
  std::shared_ptr<Filter> filter;
  int64_t bytes = 0;
  Carried(uint64_t s, int64_t filter_size)
      : seq(s), filter(std::make_shared<Filter>(filter_size)) {}
  void Add(const OEntry& e);
  void AddRecord(const Record& r);
};

StatePtr NewState(std::vector<DeltaPtr> deltas, int64_t filter_size, const Superblock& sb);
// The old state on a newer checkpoint that covers only part of what it applied.
StatePtr Rebase(const State& old, std::vector<DeltaPtr> deltas, int64_t filter_size,
                const Superblock& sb);

// A found value and what keeps its bytes alive.
struct Found {
  Value val;
  bool found = false;  // above: an entry (maybe a delete); lookup: a live value
  NodeRef hold;
  size_t pos = 0;  // the entry in hold that holds the value
  std::shared_ptr<const std::string> own;
};

// The overlay and the deltas only.
Result<Found> Above(Pager& p, const State& st, std::string_view key);
Result<Found> Lookup(Pager& p, const State& st, std::string_view key);
// Keys in ascending order; one result per key.
Result<std::vector<Found>> LookupBatch(const base::context::Context& ctx, Pager& p, const State& st,
                                       std::span<const std::string_view> keys);
Error Prefetch(const base::context::Context& ctx, Pager& p, const State& st,
               std::span<const std::string_view> keys);

// The first key after every key with the prefix; nullopt when there is none.
std::optional<std::string> PrefixSuccessor(std::string_view prefix);

// An ordered, prefix-bounded walk over a state with a transaction's changes laid over it.
class Iterator final : public kvtx::Iterator {
 public:
  Iterator(Pager* p, StatePtr st, const Changes* changes, std::string prefix, bool reverse,
           bool scan);
  ~Iterator() override;
  void Close() override;
  Error Err() const override { return err_; }
  std::string_view Key() const override { return ok_ && !err_ ? key_ : std::string_view(); }
  bool Next() override;
  // An empty key positions on the first entry of the range (the start, or the end when reverse).
  Error Seek(std::string_view key) override {
    return SeekTo(key.empty() ? std::nullopt : std::optional<std::string_view>(key));
  }
  Error SeekTo(std::optional<std::string_view> key);
  bool Valid() const override { return ok_ && !err_; }
  Result<std::string_view> Value() override;
  size_t ValueLen() const;
  // The current entry's stored value (an iterator without transaction changes).
  q9db::Value Stored() const;
  void SetError(Error e) { err_ = std::move(e); }

  class Layer;

 private:
  void Settle();
  void StepPast(std::string_view k, Layer* at);
  Layer* Front() const;

  Pager* p_;
  StatePtr st_;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::vector<Cursor*> pages_;
  Layer* solo_ = nullptr;  // the only layer, when that is one tree
  std::string prefix_;
  bool reverse_;
  bool scan_;  // a bulk read: what it reads is not kept in the caches
  bool started_ = false;
  bool ok_ = false;
  bool tombstones_ = false;
  std::string_view key_;  // the current layer's key
  Layer* cur_ = nullptr;
  std::shared_ptr<const std::string> value_;  // the extent value read for Value
  Error err_;
};

}  // namespace db::q9db
