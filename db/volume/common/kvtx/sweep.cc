// Garbage-collection passes of the block volume: the unreferenced sweep, full and minor block
// passes with the unreached sweep, and maintenance. Every deletion runs in a direct atomic
// transaction that decides and deletes together, so no writer lands between check and delete.
#include <set>

#include "base/timer/timer.h"

#include "db/block/gc/keys.h"
#include "db/block/readclass/readclass.h"
#include "db/kvtx/runner.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSweepBudget = std::chrono::milliseconds(50);
constexpr size_t kSweepWindow = 256;
constexpr size_t kMaxChunk = 64;
constexpr size_t kStoredBatch = 512;
constexpr auto kAwaitLimit = std::chrono::seconds(120);

// The adaptive chunk size of one entry-point call.
struct SweepChunk {
  size_t size = 1;
  void Adapt(Clock::duration d) {
    if (d > std::chrono::microseconds(12500)) {
      size = std::max<size_t>(1, size / 2);
    } else if (d < std::chrono::microseconds(6250)) {
      size = std::min(kMaxChunk, size * 2);
    }
  }
};

}  // namespace

Result<std::vector<bool>> Volume::BlocksStored(const Context& ctx,
                                               const std::vector<std::string>& names) {
  std::vector<bool> out(names.size(), true);
  for (size_t at = 0; at < names.size(); at += kStoredBatch) {
    size_t end = std::min(names.size(), at + kStoredBatch);
    std::vector<block::BlockRef> refs;
    std::vector<size_t> pos;
    for (size_t i = at; i < end; ++i) {
      if (auto ref = gc::ParseBlockIRI(names[i])) {
        refs.push_back(std::move(*ref));
        pos.push_back(i);
      }
    }
    if (refs.empty()) continue;
    auto ex = store_->GetBlockExistsBatch(ctx, refs);
    if (!ex) return errors::Fail(ex.error());
    for (size_t k = 0; k < pos.size(); ++k) out[pos[k]] = (*ex)[k];
  }
  return out;
}

namespace {

// Restores the phase that was current before it was made.
class PhaseScope {
 public:
  PhaseScope(util::broadcast::Broadcast& b, VolumeGCPhase& phase,
             std::chrono::system_clock::time_point& start, VolumeGCPhase next)
      : b_(b), phase_(phase), start_(start) {
    prev_ = Set(next);
  }
  ~PhaseScope() { Set(prev_); }
  void Change(VolumeGCPhase next) { Set(next); }

 private:
  VolumeGCPhase Set(VolumeGCPhase next) {
    VolumeGCPhase prev;
    b_.HoldLock([&](auto broadcast, auto) {
      prev = phase_;
      if (phase_ == next) return;
      phase_ = next;
      start_ = std::chrono::system_clock::now();
      broadcast();
    });
    return prev;
  }
  util::broadcast::Broadcast& b_;
  VolumeGCPhase& phase_;
  std::chrono::system_clock::time_point& start_;
  VolumeGCPhase prev_;
};

}  // namespace

#define OST_PHASE(name, phase) PhaseScope name(health_bcast_, phase_, phase_start_, phase)

Result<std::vector<std::string>> Volume::SweepUnreferenced(const Context& ctx,
                                                           gc::RefGraphOps& graph,
                                                           std::span<const std::string> nodes) {
  if (!atomic_ || &graph != ref_graph_.get()) return errors::Fail(gc::ErrAtomicSweepUnsupported());
  OST_PHASE(phase, VOLUME_GC_PHASE_NODES);
  struct Nudge {
    Volume* v;
    ~Nudge() { v->WakeHealth(); }
  } nudge{this};
  std::vector<std::string> remaining(nodes.begin(), nodes.end());
  std::vector<std::string> result;
  SweepChunk chunk;
  while (!remaining.empty()) {
    size_t window_len = std::min(kSweepWindow, remaining.size());
    {
      auto scan = static_cast<TxRefGraph&>(*ref_graph_).ScanGraph();
      std::vector<std::string> window(remaining.begin(), remaining.begin() + window_len);
      if (Error e = scan->PrefetchNodeRefs(ctx, window)) return errors::Fail(e);
    }
    std::vector<std::string> swept_tx;
    size_t consumed_tx = 0;
    Error err = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) -> Error {
      swept_tx.clear();
      consumed_tx = 0;
      auto start = Clock::now();
      auto spent = [&] { return Clock::now() - start >= kSweepBudget || WritersWaiting(); };
      while (consumed_tx < window_len) {
        auto chunk_start = Clock::now();
        size_t n = std::min(chunk.size, window_len - consumed_tx);
        std::set<std::string> seen, children;
        std::vector<std::string> stale, swept;
        std::vector<gc::RefEdge> removes;
        size_t examined = 0;
        for (size_t i = 0; i < n; ++i) {
          if (i > 0 && spent()) break;
          ++examined;
          const std::string& c = remaining[consumed_tx + i];
          if (!seen.insert(c).second) continue;
          if (c == gc::kGCRoot || c == gc::kUnreferenced) continue;
          auto in = rg.GetIncomingRefs(ctx, c);
          if (!in) return in.error();
          bool marked = false, referenced = false;
          for (const auto& s : *in) {
            if (s == gc::kUnreferenced) {
              marked = true;
            } else {
              referenced = true;
            }
          }
          if (!marked) continue;
          if (referenced) {
            stale.push_back(c);
            continue;
          }
          auto out = rg.GetOutgoingRefs(ctx, c);
          if (!out) return out.error();
          for (const auto& t : *out) {
            removes.push_back({c, t, false});
            children.insert(t);
          }
          removes.push_back({std::string(gc::kUnreferenced), c, false});
          swept.push_back(c);
        }
        for (const auto& s : stale) {
          if (!children.contains(s)) removes.push_back({std::string(gc::kUnreferenced), s, false});
        }
        if (!removes.empty()) {
          if (Error e = rg.ApplyRefBatch(ctx, {}, removes)) return e;
        }
        for (const auto& s : swept) {
          if (auto ref = gc::ParseBlockIRI(s)) {
            if (Error e = blocks.RmBlock(ctx, *ref)) return e;
          }
        }
        consumed_tx += examined;
        swept_tx.insert(swept_tx.end(), swept.begin(), swept.end());
        chunk.Adapt(Clock::now() - chunk_start);
        if (spent()) break;
      }
      return nullptr;
    });
    if (err) return errors::Fail(err);
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<long>(consumed_tx));
    ForgetSweptProofs(swept_tx);
    result.insert(result.end(), swept_tx.begin(), swept_tx.end());
    ++sweeps_;
  }
  return result;
}

Error Volume::SweepMark(const Context& ctx, gc::BlockMark& mark, gc::Stats& st, bool* complete) {
  *complete = false;
  auto sweep_start = Clock::now();
  struct AddDuration {
    gc::Stats& st;
    Clock::time_point start;
    ~AddDuration() { st.AtomicSweepDuration += Clock::now() - start; }
  } add_duration{st, sweep_start};
  auto copy_unknown = [&] {
    st.UnknownBlocks = mark.Unknown;
    st.UnknownSample = mark.UnknownSample;
    st.UnknownNamers = mark.UnknownNamers;
  };
  std::vector<std::string> candidates = mark.Unreached;
  bool awaiting = candidates.empty() && mark.Unknown != 0 && mark.Awaitable();
  SweepChunk chunk;
  std::optional<Clock::time_point> await_until;
  auto& tg = static_cast<TxRefGraph&>(*ref_graph_);
  while (!candidates.empty() || awaiting) {
    {
      auto scan = tg.ScanGraph();
      auto caught = scan->CatchUpAdopted(ctx, mark);
      if (!caught) return caught.error();
      st.RescuedNodes += *caught;
    }
    size_t window_len = std::min(kSweepWindow, candidates.size());
    if (window_len > 0) {
      auto scan = tg.ScanGraph();
      std::vector<std::string> window(candidates.begin(), candidates.begin() + window_len);
      if (Error e = scan->PrefetchNodeRefs(ctx, window)) return e;
    }
    bool rescued = false, wait_commit = false, give_up = false;
    size_t consumed_tx = 0;
    std::vector<std::string> swept_tx;
    base::wait::WaitCh next_commit;
    auto tx_start = Clock::now();
    Clock::duration rescue_time{0};
    Error err = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) -> Error {
      rescued = wait_commit = give_up = false;
      consumed_tx = 0;
      swept_tx.clear();
      tx_start = Clock::now();
      auto spent = [&] { return Clock::now() - tx_start >= kSweepBudget || WritersWaiting(); };
      auto r = rg.RescueAdopted(ctx, mark, spent);
      if (!r) return r.error();
      st.RescuedNodes += r->live;
      rescue_time = Clock::now() - tx_start;
      st.SweepLongestRescue = std::max<std::chrono::nanoseconds>(st.SweepLongestRescue,
                                                                 rescue_time);
      if (!r->done) return nullptr;
      rescued = true;
      auto settled = mark.SettleAbsent([&](const std::string& n) -> Result<bool> {
        auto ref = gc::ParseBlockIRI(n);
        if (!ref) return true;
        return blocks.GetBlockExists(ctx, *ref);
      });
      if (!settled) return settled.error();
      if (*settled > 0) {
        st.AbsentBlocks += *settled;
        copy_unknown();
      }
      if (Error e = rg.LogSettled(ctx, mark)) return e;
      if (mark.Unknown != 0) {
        if (mark.Awaitable()) {
          stats_bcast_.HoldLock([&](auto, auto get_wait) { next_commit = get_wait(); });
          wait_commit = true;
        } else {
          copy_unknown();
          give_up = true;
        }
        return nullptr;
      }
      while (consumed_tx < window_len) {
        auto chunk_start = Clock::now();
        size_t n = std::min(chunk.size, window_len - consumed_tx);
        size_t examined = 0;
        for (size_t i = 0; i < n; ++i) {
          if (i > 0 && WritersWaiting()) break;
          ++examined;
          const std::string& name = candidates[consumed_tx + i];
          auto ref = gc::ParseBlockIRI(name);
          if (!ref || mark.Live.Has(name)) continue;
          if (auto rm = rg.RemoveNodeRefs(ctx, name, true); !rm) return rm.error();
          if (Error e = blocks.RmBlock(ctx, *ref)) return e;
          swept_tx.push_back(name);
        }
        consumed_tx += examined;
        st.AtomicSweepCount += static_cast<int64_t>(examined);
        chunk.Adapt(Clock::now() - chunk_start);
        if (spent()) break;
      }
      return nullptr;
    });
    auto tx_time = Clock::now() - tx_start;
    if (tx_time > st.SweepLongestTx) {
      st.SweepLongestTx = tx_time;
      st.SweepLongestTxRescue = rescue_time;
    }
    if (err) return err;
    ForgetSweptProofs(swept_tx);
    auto n = static_cast<int64_t>(swept_tx.size());
    st.NodesSwept += n;
    st.BlocksSwept += n;
    st.RemoveNodeRefsCount += n;
    st.RemoveBlockCount += n;
    candidates.erase(candidates.begin(), candidates.begin() + static_cast<long>(consumed_tx));
    if (give_up) return nullptr;
    if (awaiting) {
      if (rescued && !wait_commit) break;
    }
    if (wait_commit) {
      if (!await_until) await_until = Clock::now() + kAwaitLimit;
      auto left = *await_until - Clock::now();
      if (left <= Clock::duration::zero()) {
        copy_unknown();
        return nullptr;
      }
      base::wait::WaitCh timeout = base::wait::WaitCh::Make();
      auto timer = base::timer::AfterFunc(left, [timeout] { timeout.Close(); });
      int which = base::wait::Select({timeout.OnClosed(), next_commit.OnClosed(), ctx.OnDone()});
      timer.Stop();
      if (which == 0) {
        copy_unknown();
        return nullptr;
      }
      if (which == 2) return ctx.Err();
    }
  }
  copy_unknown();
  *complete = mark.Unknown == 0;
  return nullptr;
}

Error Volume::Promote(const Context& ctx, gc::BlockMark& mark, uint64_t until) {
  for (;;) {
    bool finished = false;
    Error err = WithDirectAtomic(base::context::WithoutCancel(ctx),
                                 [&](block::StoreOps&, gc::RefGraph& rg) -> Error {
                                   auto start = Clock::now();
                                   auto done = rg.PromoteYoung(ctx, mark, until, [&] {
                                     return Clock::now() - start >= kSweepBudget ||
                                            WritersWaiting();
                                   });
                                   if (!done) return done.error();
                                   finished = *done;
                                   return nullptr;
                                 });
    if (err) return err;
    if (finished) return nullptr;
  }
}

namespace {

// Runs body inside an open adoption window: the pass record is opened first and always closed.
Error InBlockPass(Volume& v, const Context& ctx, const std::function<Error()>& body) {
  if (Error e = v.WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) {
        return rg.BeginBlockPass(ctx);
      })) {
    return e;
  }
  Error err = body();
  Context bg = base::context::WithoutCancel(ctx);
  Error end = v.WithDirectAtomic(
      bg, [&](block::StoreOps&, gc::RefGraph& rg) { return rg.EndBlockPass(bg); });
  return errors::Join({err, end});
}

}  // namespace

Error Volume::SweepUnreachedBlocks(const Context& ctx0, gc::RefGraphOps& graph, gc::Stats& st) {
  if (!atomic_ || &graph != ref_graph_.get()) return gc::ErrAtomicSweepUnsupported();
  const Context ctx = ::db::kvtx::WithBackgroundWrite(ctx0);
  std::unique_lock pass(block_pass_mu_);
  OST_PHASE(phase, VOLUME_GC_PHASE_MARK);
  if (Error e = WalkSharing(ctx)) return e;
  auto& tg = static_cast<TxRefGraph&>(*ref_graph_);
  uint64_t young = 0;
  if (Error e = tg.Read(ctx, [&](gc::RefGraph& g) -> Error {
        auto pos = g.YoungPosition(ctx);
        if (!pos) return pos.error();
        young = *pos;
        return nullptr;
      })) {
    return e;
  }
  Error err = InBlockPass(*this, ctx, [&]() -> Error {
    std::optional<ReleaseCheck> released;
    if (auto r = ResolveReleases(ctx); !r) {
      if (le_) le_->WithError(r.error()).Warn("unable to resolve shared count releases");
    } else {
      released = std::move(*r);
    }
    std::vector<gc::MarkOption> options = {gc::KeepOwnerEdges("head")};
    if (released) options.push_back(gc::MarkLike(released->freed));
    auto t0 = Clock::now();
    const Context mctx = block::readclass::WithReadClass(ctx, block::readclass::kReadClassBackground);
    auto mark = gc_mark_walk_ ? tg.MarkBlocks(mctx, options) : tg.MarkBlocksScan(mctx, options);
    st.MarkDuration += Clock::now() - t0;
    if (!mark) return mark.error();
    st.RecordMark(**mark);
    CheckReleases(released, **mark);
    if ((*mark)->Unknown != static_cast<int64_t>((*mark)->awaiting.size())) return nullptr;
    if ((*mark)->Unknown == 0) {
      if (Error e = CheckDueDeadlists(ctx, **mark); e && le_) {
        le_->WithError(e).Warn("unable to check due deadlist records");
      }
    }
    if ((*mark)->Absent != 0) {
      if (Error e = WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) {
            return rg.LogSettled(ctx, **mark);
          })) {
        return e;
      }
    }
    phase.Change(VOLUME_GC_PHASE_SWEEP);
    bool complete = false;
    Error se = SweepMark(ctx, **mark, st, &complete);
    WakeHealth();
    if (se || !complete) return se;
    phase.Change(VOLUME_GC_PHASE_PROMOTE);
    return Promote(ctx, **mark, young);
  });
  return err;
}

Error Volume::SweepYoungBlocks(const Context& ctx0, gc::RefGraphOps& graph, gc::Stats& st) {
  if (!atomic_ || &graph != ref_graph_.get()) return gc::ErrAtomicSweepUnsupported();
  const Context ctx = ::db::kvtx::WithBackgroundWrite(ctx0);
  std::unique_lock pass(block_pass_mu_);
  auto& tg = static_cast<TxRefGraph&>(*ref_graph_);
  bool ready = false;
  if (Error e = tg.Read(ctx, [&](gc::RefGraph& g) -> Error {
        auto r = g.YoungReady(ctx);
        if (!r) return r.error();
        ready = *r;
        return nullptr;
      })) {
    return e;
  }
  if (!ready) {
    st.MinorStopped = "young log not ready";
    return nullptr;
  }
  OST_PHASE(phase, VOLUME_GC_PHASE_MARK);
  return InBlockPass(*this, ctx, [&]() -> Error {
    std::unique_ptr<gc::BlockMark> mark;
    if (Error e = tg.Read(ctx, [&](gc::RefGraph& g) -> Error {
          auto m = g.MarkYoung(ctx);
          if (!m) return m.error();
          mark = std::move(*m);
          return nullptr;
        })) {
      return e;
    }
    st.RecordYoungMark(*mark);
    phase.Change(VOLUME_GC_PHASE_SWEEP);
    bool complete = false;
    if (Error e = SweepMark(ctx, *mark, st, &complete)) return e;
    WakeHealth();
    if (!complete) {
      st.MinorStopped = "blocks of unknown references";
      return WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) {
        return rg.WithdrawYoungReady(ctx);
      });
    }
    phase.Change(VOLUME_GC_PHASE_PROMOTE);
    return Promote(ctx, *mark, mark->YoungBound());
  });
}

Error Volume::Maintenance(const Context&) {
  OST_PHASE(phase, VOLUME_GC_PHASE_MAINTENANCE);
  WakeHealth();
  return nullptr;
}

#undef OST_PHASE

}  // namespace db::volume::common::kvtx
