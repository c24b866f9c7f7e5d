// Per-read bookkeeping carried in a read's context, and the read-cache budget.
//
// Each piece is optional and sits under a private context key: a read class (how urgent a read
// is), an access logger (first access to each block), a read counter (atomic statistics of block
// reads and of the decoded-block cache), a write counter, and a reference hold (the blocks a
// holder has read). A read whose context lacks a piece pays one context lookup for it.
//
//   auto [ctx2, counter] = db::block::WithReadCounter(ctx);
//   cursor.Unmarshal(ctx2, ctor);
//   auto snap = counter->Snapshot();     // BlockReadCount, DecodedBlockCacheHitCount, ...
//
// The read-cache budget is one process-wide limit shared by the read caches of the process in two
// classes (decoded blocks, pack-file spans); a member that grows calls Reclaim, which evicts from
// whichever class is furthest above its protected share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/wait/wait.h"
#include "db/block/access.pb.h"
#include "db/block/blockref.h"
#include "db/block/readclass/readclass.h"
#include "util/broadcast/broadcast.h"

namespace db::block {

using base::context::Context;

// --- read classes ---------------------------------------------------------------------------

using readclass::Demand;
using readclass::Foreground;
using readclass::IsBackground;
using readclass::kReadClassBackground;
using readclass::kReadClassForeground;
using readclass::kReadClassUrgent;
using readclass::ReadClass;
using readclass::ReadClassOf;
using readclass::WithBackground;
using readclass::WithRaise;
using readclass::WithReadClass;

// --- access log -----------------------------------------------------------------------------

// Records the first access to each block, with its size and the time since the logger started.
class AccessLogger {
 public:
  AccessLogger() : start_(std::chrono::steady_clock::now()) {}
  void Record(const BlockRef& ref, int64_t size);
  // The accesses in order of first access.
  std::vector<Access> Accesses() const;

 private:
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mtx_;
  std::unordered_set<std::string> seen_;
  std::vector<Access> accesses_;
};

Context WithAccessLogger(const Context& ctx, std::shared_ptr<AccessLogger> logger);
AccessLogger* GetAccessLogger(const Context& ctx);
// Records ref in the context's access logger, if any.
void RecordAccessLog(const Context& ctx, const BlockRef& ref, int64_t size);

// --- read and write counters ----------------------------------------------------------------

struct ReadCounterSnapshot {
  uint64_t BlockReadCount = 0;
  uint64_t BlockReadBytes = 0;
  uint64_t BlockReadMissCount = 0;
  std::chrono::nanoseconds BlockReadTime{0};
  uint64_t BackendReadCount = 0;
  std::chrono::nanoseconds BackendReadTime{0};
  uint64_t ResourceGetBlockCount = 0;
  uint64_t ResourceGetBlockRefCount = 0;
  uint64_t ResourceGetBlockBytes = 0;
  uint64_t ResourceGetBlockMissCount = 0;
  uint64_t DecodedBlockUnmarshalCount = 0;
  uint64_t DecodedBlockUnmarshalBytes = 0;
  uint64_t DecodedBlockCacheAttemptCount = 0;
  uint64_t DecodedBlockCacheHitCount = 0;
  uint64_t DecodedBlockCacheMissCount = 0;
  uint64_t DecodedBlockCloneCount = 0;
  uint64_t DecodedBlockUncloneableCount = 0;
  uint64_t DecodedBlockUncacheableCount = 0;
  uint64_t DecodedBlockStoreAttemptCount = 0;
  uint64_t DecodedBlockStoreAcceptedCount = 0;
  uint64_t DecodedBlockStoreRejectedCount = 0;
  uint64_t DecodedBlockStoreCost = 0;
};

// Atomic statistics of block reads; it only grows.
class ReadCounter {
 public:
  ReadCounterSnapshot Snapshot() const;
  void RecordRead(std::chrono::nanoseconds elapsed, bool found, int64_t size) const;

 private:
  friend void RecordDecodedBlockUnmarshal(const Context&, int64_t);
  friend void RecordDecodedBlockCacheMiss(const Context&);
  friend void RecordDecodedBlockCacheHit(const Context&, bool);
  friend void RecordDecodedBlockUncloneable(const Context&);
  friend void RecordDecodedBlockUncacheable(const Context&);
  friend void RecordDecodedBlockCacheStore(const Context&, bool, int64_t);
  friend void RecordDecodedBlockCacheRejected(const Context&);
  using U = std::atomic<uint64_t>;
  mutable U count_{0}, bytes_{0}, misses_{0};
  mutable std::atomic<int64_t> nanos_{0};
  mutable U backend_reads_{0};
  mutable std::atomic<int64_t> backend_nanos_{0};
  mutable U resource_get_block_count_{0}, resource_get_block_refs_{0}, resource_get_block_bytes_{0},
      resource_get_block_misses_{0};
  mutable U unmarshal_count_{0}, unmarshal_bytes_{0};
  mutable U cache_attempts_{0}, cache_hits_{0}, cache_misses_{0};
  mutable U clones_{0}, uncloneable_{0}, uncacheable_{0};
  mutable U store_attempts_{0}, store_accepted_{0}, store_rejected_{0}, store_cost_{0};
};

// A new counter and a child context carrying it.
std::pair<Context, std::shared_ptr<const ReadCounter>> WithReadCounter(const Context& ctx);
const ReadCounter* ContextReadCounter(const Context& ctx);

void RecordDecodedBlockUnmarshal(const Context& ctx, int64_t size);
void RecordDecodedBlockCacheMiss(const Context& ctx);
void RecordDecodedBlockCacheHit(const Context& ctx, bool cloned);
void RecordDecodedBlockUncloneable(const Context& ctx);
void RecordDecodedBlockUncacheable(const Context& ctx);
void RecordDecodedBlockCacheStore(const Context& ctx, bool accepted, int64_t cost);
void RecordDecodedBlockCacheRejected(const Context& ctx);

// --- read-cache budget ----------------------------------------------------------------------

// A class of a budget: 0 the decoded-block pool, 1 the pack-file spans.
using ReadCacheClass = int;
inline constexpr ReadCacheClass kReadCacheDecodedBlocks = 0;
inline constexpr ReadCacheClass kReadCachePackSpans = 1;

// A read cache that joins a budget. Both calls may come from any task; neither may join or leave.
class ReadCacheMember {
 public:
  virtual ~ReadCacheMember() = default;
  // Evicts about target cost and returns what it evicted.
  virtual int64_t ReadCacheEvict(int64_t target) = 0;
  virtual int64_t ReadCacheUsed() = 0;
};

class ReadCacheBudget {
 public:
  explicit ReadCacheBudget(int64_t limit) : limit_(limit) {}

  // Joins member to the class; the returned function leaves (once).
  std::function<void()> Join(ReadCacheClass cls, ReadCacheMember* member);
  int64_t Limit() const { return limit_.load(); }
  void SetLimit(int64_t limit);
  // The class's protected share: a quarter of the limit for class 0, an eighth for class 1.
  int64_t Floor(ReadCacheClass cls) const;
  int64_t Used(ReadCacheClass cls) const;
  int64_t Total() const { return Used(0) + Used(1); }
  int64_t Evicted(ReadCacheClass cls) const { return evicted_[cls].load(); }
  // Evicts while the total is above the limit. A second caller returns at once.
  void Reclaim();

 private:
  struct Join_ {
    ReadCacheMember* member;
  };
  bool overage(int64_t* excess) const;
  int64_t reclaimLocked();
  int64_t evict(ReadCacheClass cls, int64_t target);

  std::atomic<int64_t> limit_;
  mutable std::shared_mutex mtx_;
  std::array<std::vector<std::shared_ptr<Join_>>, 2> members_;
  std::atomic<bool> reclaiming_{false};
  std::array<std::atomic<int64_t>, 2> evicted_{};
};

inline constexpr int64_t kSharedReadCacheLimit = 671088640;  // 640 MiB
// The process's budget, made on first use.
ReadCacheBudget& SharedReadCacheBudget();

// --- reference holds ------------------------------------------------------------------------

// Counts the blocks a holder has read: one count per block digest while the hold is the last to
// have counted it.
class RefHold {
 public:
  explicit RefHold(uint64_t id) : id_(id) {}
  void Add(const BlockRef& ref);

 private:
  uint64_t id_;
  std::mutex mtx_;
  std::vector<uint32_t> slots_;
  bool released_ = false;
};

// Turns reference holds on for the rest of the process.
void EnableRefHolds();
bool RefHoldsEnabled();
Context WithRefHold(const Context& ctx, std::shared_ptr<RefHold> hold);
// Nothing while holds are off.
RefHold* RefHoldFromContext(const Context& ctx);
// Adds ref to the context's hold when holds are on.
void HoldRead(const Context& ctx, const BlockRef& ref);
// The hold count of a block digest (0 when it has no slot).
int32_t RefHoldCount(const BlockRef& ref);

}  // namespace db::block
