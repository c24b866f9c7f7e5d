// Collector: one collection pass over a reference graph and the block store whose blocks it
// describes. A pass drains the queue of sweep candidates, then either lets the store sweep its
// young blocks or, when a full mark is due, marks and sweeps every unreached block and schedules
// the next full mark from what it found.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/block/block.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

struct Stats {
  int64_t AtomicSweepCount = 0;
  std::chrono::nanoseconds AtomicSweepDuration{0};
  int64_t NodesSwept = 0;
  int64_t UnreferencedNodeCount = 0;
  int64_t Candidates = 0;
  bool More = false;
  int64_t RemoveNodeRefsCount = 0;
  int64_t RemoveUnreferencedEdgeCount = 0;
  int64_t OnSweptCount = 0;
  int64_t RemoveBlockCount = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds UnreferencedScanDuration{0};
  std::chrono::nanoseconds RemoveNodeRefsDuration{0};
  std::chrono::nanoseconds RemoveUnreferencedEdgeDuration{0};
  std::chrono::nanoseconds OnSweptDuration{0};
  std::chrono::nanoseconds RemoveBlockDuration{0};
  int64_t BlockPasses = 0;
  int64_t MinorPasses = 0;
  int64_t YoungBlocks = 0;
  std::string MinorStopped;
  std::chrono::nanoseconds MarkDuration{0};
  int64_t MarkScans = 0;
  std::chrono::nanoseconds MarkLongestRead{0};
  int64_t MarkRoots = 0;
  OwnerCounts MarkOwners;
  std::chrono::nanoseconds SweepLongestTx{0};
  std::chrono::nanoseconds SweepLongestRescue{0};
  std::chrono::nanoseconds SweepLongestTxRescue{0};
  int64_t LiveNodes = 0;
  int64_t UnreachedBlocks = 0;
  int64_t UnknownBlocks = 0;
  std::vector<std::string> UnknownSample;
  std::vector<std::string> UnknownNamers;
  int64_t AbsentBlocks = 0;
  int64_t RescuedNodes = 0;
  int64_t BlocksSwept = 0;

  void RecordMark(const BlockMark& mark);
  void RecordYoungMark(const BlockMark& mark);
};

const Error& ErrAtomicSweepUnsupported();  // "atomic sweep unsupported"

// A store that decides and deletes inside its own transactions.
class AtomicSweepStore {
 public:
  virtual ~AtomicSweepStore() = default;
  virtual Error SweepUnreachedBlocks(const Context& ctx, RefGraphOps& graph, Stats& stats) = 0;
  virtual Result<std::vector<std::string>> SweepUnreferenced(
      const Context& ctx, RefGraphOps& graph, std::span<const std::string> nodes) = 0;
};

class YoungSweepStore {
 public:
  virtual ~YoungSweepStore() = default;
  virtual Error SweepYoungBlocks(const Context& ctx, RefGraphOps& graph, Stats& stats) = 0;
};

class Collector {
 public:
  using SweptFn = std::function<Error(const Context& ctx, const std::string& node)>;
  using NowFn = std::function<Clock::time_point()>;

  Collector(RefGraphPtr graph, StorePtr store, SweptFn on_swept = nullptr)
      : graph_(std::move(graph)), store_(std::move(store)), on_swept_(std::move(on_swept)) {}

  // first is the zero time point for "one interval from now".
  void SetMarkInterval(Duration interval, Clock::time_point first);
  // One pass; the stats come back on every way out.
  std::pair<Stats, Error> Collect(const Context& ctx, bool remove_blocks, Duration budget);

  int MarkShift() const { return mark_shift_; }
  Clock::time_point NextMark() const { return next_mark_; }
  // The clock of the schedule, for tests.
  void SetClock(NowFn now) { now_ = std::move(now); }

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  bool OverBudget(Clock::time_point start, Duration budget) const {
    return budget.count() != 0 && Now() - start >= budget;
  }
  Error CollectQueue(const Context& ctx, bool remove_blocks, Duration budget,
                     Clock::time_point start, Stats& st);
  Result<int64_t> SweepAtomic(const Context& ctx, AtomicSweepStore& as,
                              std::span<const std::string> chunk, Stats& st);
  Error CollectYoung(const Context& ctx, bool remove_blocks, Stats& st);
  Error CollectBlocks(const Context& ctx, bool remove_blocks, Stats& st);
  void ScheduleMark(const Stats& st, const Error& err);

  RefGraphPtr graph_;
  StorePtr store_;
  SweptFn on_swept_;
  Duration mark_interval_{0};
  int mark_shift_ = 0;
  Clock::time_point next_mark_{};
  NowFn now_;
};

}  // namespace db::block::gc
