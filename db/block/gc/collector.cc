#include "db/block/gc/collector.h"

#include <cstdlib>

namespace db::block::gc {

namespace errors = base::errors;

const Error& ErrAtomicSweepUnsupported() {
  static const Error e = errors::New("atomic sweep unsupported");
  return e;
}

namespace {

void RecordCommon(Stats& st, const BlockMark& m) {
  st.LiveNodes = m.Live.Len();
  st.UnreachedBlocks = static_cast<int64_t>(m.Unreached.size());
  st.UnknownBlocks = m.Unknown;
  st.UnknownSample = m.UnknownSample;
  st.UnknownNamers = m.UnknownNamers;
  st.MarkScans = m.Scans;
  st.MarkLongestRead = m.LongestRead;
  st.MarkRoots = m.Roots;
  st.MarkOwners = m.Owners;
  st.AbsentBlocks += m.Absent;
}

bool GCOff() {
  const char* v = std::getenv("CINDERMOOR_BLOCK_GC");
  return v && std::string_view(v) == "off";
}

// The context's error when it has ended, else err wrapped with phrase.
Error CtxOr(const Context& ctx, Error err, std::string_view phrase) {
  if (Error c = ctx.Err()) return c;
  return errors::Wrap(std::move(err), phrase);
}

template <class F>
auto Timed(Duration& acc, F&& f) {
  auto t0 = Clock::now();
  auto r = f();
  acc += Clock::now() - t0;
  return r;
}

}  // namespace

void Stats::RecordMark(const BlockMark& mark) {
  ++BlockPasses;
  RecordCommon(*this, mark);
}

void Stats::RecordYoungMark(const BlockMark& mark) {
  ++MinorPasses;
  YoungBlocks = mark.YoungBlocks;
  RecordCommon(*this, mark);
}

void Collector::SetMarkInterval(Duration interval, Clock::time_point first) {
  Clock::time_point now = Now();
  next_mark_ = first == Clock::time_point{} ? now + interval : first;
  if (next_mark_ > now + 8 * interval) next_mark_ = now + 8 * interval;
  mark_interval_ = interval;
  mark_shift_ = 0;
}

std::pair<Stats, Error> Collector::Collect(const Context& ctx, bool remove_blocks,
                                           Duration budget) {
  Clock::time_point start = Now();
  auto t0 = Clock::now();
  Stats st;
  auto done = [&](Error err) {
    st.Duration = Clock::now() - t0;
    return std::pair<Stats, Error>{std::move(st), std::move(err)};
  };
  if (GCOff()) return done(nullptr);
  if (Error e = CollectQueue(ctx, remove_blocks, budget, start, st); e || st.More) {
    return done(std::move(e));
  }
  if (budget.count() != 0 && mark_interval_.count() != 0) {
    if (Now() < next_mark_) return done(CollectYoung(ctx, remove_blocks, st));
    Error err = CollectBlocks(ctx, remove_blocks, st);
    ScheduleMark(st, err);
    return done(std::move(err));
  }
  return done(CollectBlocks(ctx, remove_blocks, st));
}

Result<int64_t> Collector::SweepAtomic(const Context& ctx, AtomicSweepStore& as,
                                       std::span<const std::string> chunk, Stats& st) {
  auto swept =
      Timed(st.AtomicSweepDuration, [&] { return as.SweepUnreferenced(ctx, *graph_, chunk); });
  st.AtomicSweepCount += static_cast<int64_t>(chunk.size());
  if (!swept) return errors::Fail(CtxOr(ctx, swept.error(), "atomic sweep"));
  for (const auto& n : *swept) {
    ++st.NodesSwept;
    ++st.RemoveNodeRefsCount;
    ++st.RemoveUnreferencedEdgeCount;
    if (IsBlockNode(n)) ++st.RemoveBlockCount;
  }
  return static_cast<int64_t>(swept->size());
}

Error Collector::CollectQueue(const Context& ctx, bool remove_blocks, Duration budget,
                              Clock::time_point start, Stats& st) {
  auto* atomic = dynamic_cast<AtomicSweepStore*>(store_.get());
  bool use_atomic = atomic && remove_blocks && !on_swept_;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    auto queue =
        Timed(st.UnreferencedScanDuration, [&] { return graph_->GetUnreferencedNodes(ctx); });
    if (!queue) return CtxOr(ctx, queue.error(), "get unreferenced nodes");
    st.UnreferencedNodeCount += static_cast<int64_t>(queue->size());
    st.Candidates = static_cast<int64_t>(queue->size());
    if (queue->empty()) return nullptr;
    if (use_atomic) {
      std::vector<std::string> nodes;
      for (auto& n : *queue) {
        if (!IsPermanentRoot(n)) nodes.push_back(std::move(n));
      }
      int64_t swept = 0;
      for (size_t i = 0; i < nodes.size(); i += 4096) {
        size_t n = std::min<size_t>(4096, nodes.size() - i);
        auto r = SweepAtomic(ctx, *atomic, std::span(nodes).subspan(i, n), st);
        if (!r) return r.error();
        swept += *r;
        if (i + n < nodes.size() && OverBudget(start, budget)) {
          st.More = true;
          return nullptr;
        }
      }
      if (swept == 0) return nullptr;
      if (OverBudget(start, budget)) {
        st.More = true;
        return nullptr;
      }
      continue;
    }
    int64_t swept = 0;
    for (const auto& node : *queue) {
      if (Error e = ctx.Err()) return e;
      if (IsPermanentRoot(node)) continue;
      auto has = graph_->HasIncomingRefs(ctx, node);
      if (!has) return errors::Wrap(has.error(), "recheck orphan ownership");
      if (*has) continue;
      auto rm =
          Timed(st.RemoveNodeRefsDuration, [&] { return graph_->RemoveNodeRefs(ctx, node, true); });
      if (!rm) {
        if (Error c = ctx.Err()) return c;
        if (!errors::Is(rm.error(), ErrNotFound))
          return errors::Wrap(rm.error(), "remove node refs");
      }
      ++st.RemoveNodeRefsCount;
      if (on_swept_) {
        Error e = Timed(st.OnSweptDuration, [&] { return on_swept_(ctx, node); });
        if (e) return CtxOr(ctx, e, "on swept callback");
        ++st.OnSweptCount;
      }
      if (remove_blocks) {
        if (auto ref = ParseBlockIRI(node)) {
          Error e = Timed(st.RemoveBlockDuration, [&] { return store_->RmBlock(ctx, *ref); });
          if (e) return CtxOr(ctx, e, "remove block");
          ++st.RemoveBlockCount;
        }
      }
      Error e = Timed(st.RemoveUnreferencedEdgeDuration,
                      [&] { return graph_->RemoveRef(ctx, std::string(kUnreferenced), node); });
      if (e) {
        if (Error c = ctx.Err()) return c;
        if (!errors::Is(e, ErrNotFound)) return errors::Wrap(e, "remove unreferenced edge");
      }
      ++st.RemoveUnreferencedEdgeCount;
      ++st.NodesSwept;
      ++swept;
      if (OverBudget(start, budget)) {
        st.More = true;
        return nullptr;
      }
    }
    if (swept == 0) return nullptr;
  }
}

Error Collector::CollectYoung(const Context& ctx, bool remove_blocks, Stats& st) {
  auto* young = dynamic_cast<YoungSweepStore*>(store_.get());
  if (!young || !remove_blocks || on_swept_) return nullptr;
  Error e = young->SweepYoungBlocks(ctx, *graph_, st);
  if (e && !ctx.Err()) return errors::Wrap(e, "sweep young blocks");
  return e;
}

Error Collector::CollectBlocks(const Context& ctx, bool remove_blocks, Stats& st) {
  auto* atomic = dynamic_cast<AtomicSweepStore*>(store_.get());
  if (atomic && remove_blocks && !on_swept_) {
    Error e = atomic->SweepUnreachedBlocks(ctx, *graph_, st);
    if (e && !ctx.Err()) return errors::Wrap(e, "sweep unreached blocks");
    return e;
  }
  auto* marker = dynamic_cast<BlockMarker*>(graph_.get());
  if (!marker) return nullptr;
  auto mark = Timed(st.MarkDuration, [&] { return marker->MarkBlocks(ctx, {}); });
  if (!mark) return CtxOr(ctx, mark.error(), "mark blocks");
  st.RecordMark(**mark);
  if ((*mark)->Unknown != 0) return nullptr;
  for (const auto& node : (*mark)->Unreached) {
    if (Error e = ctx.Err()) return e;
    if (on_swept_) {
      if (Error e = on_swept_(ctx, node)) return errors::Wrap(e, "on swept callback");
      ++st.OnSweptCount;
    }
    if (remove_blocks) {
      if (auto ref = ParseBlockIRI(node)) {
        if (Error e = store_->RmBlock(ctx, *ref)) return errors::Wrap(e, "remove block");
        ++st.RemoveBlockCount;
      }
    }
    auto rm = graph_->RemoveNodeRefs(ctx, node, true);
    if (!rm) return errors::Wrap(rm.error(), "remove block refs");
    ++st.RemoveNodeRefsCount;
    ++st.NodesSwept;
    ++st.BlocksSwept;
  }
  return nullptr;
}

void Collector::ScheduleMark(const Stats& st, const Error& err) {
  if (!err) {
    if (st.UnknownBlocks != 0 || st.LiveNodes > 16 * st.UnreachedBlocks) {
      mark_shift_ = std::min(mark_shift_ + 1, 3);
    } else {
      mark_shift_ = 0;
    }
  }
  Duration wait = mark_interval_ * (int64_t{1} << mark_shift_);
  next_mark_ = Now() + std::max(wait, 4 * st.MarkDuration);
}

}  // namespace db::block::gc
