// Catch-up and rescue of the blocks that batches gave new references to while a block pass was
// open, so that nothing a writer adopted during a mark is swept.
#include <algorithm>

#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<NamedNode> AdoptedStack(BlockMark& mark, const std::vector<std::string>& names) {
  std::vector<NamedNode> out;
  for (const auto& n : names) {
    if (!mark.Live.Add(n)) continue;
    if (mark.created && mark.created->Has(n)) continue;
    if (!mark.unnamed) mark.unnamed = mark.Live.Sibling();
    mark.unnamed->Add(n);
    out.push_back({n, {}});
  }
  return out;
}

void AwaitingToFrontier(BlockMark& mark) {
  for (auto& a : mark.TakeAwaiting()) mark.frontier.push_back(std::move(a));
}

}  // namespace

Error RefGraph::WalkFrontierTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark,
                               const std::vector<std::string>& names, const StopFn& stop,
                               bool* done) {
  for (auto& n : AdoptedStack(mark, names)) mark.frontier.push_back(std::move(n));
  BlockMark* m = &mark;
  auto rest = WalkTx(
      ctx, tx, mark.Live, std::move(mark.frontier), mark.young ? &*mark.young : nullptr,
      mark.created ? &*mark.created : nullptr,
      [m](const std::string& n, const std::string& namer) { m->NoteUnknown(n, namer); },
      [m](const std::string& n, const std::string& namer) { m->NameLater(n, namer); }, stop);
  mark.frontier.clear();
  if (!rest) return rest.error();
  mark.frontier = std::move(*rest);
  *done = mark.frontier.empty();
  return nullptr;
}

Result<int64_t> RefGraph::CatchUpAdopted(const Context& ctx, BlockMark& mark) {
  int64_t before = mark.Live.Len();
  AwaitingToFrontier(mark);
  uint64_t prev_pending = UINT64_MAX, until = 0;
  bool reread = true;
  for (;;) {
    bool complete = false;
    Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
      if (reread) {
        auto p = ReadPassTx(c, tx);
        if (!p) return p.error();
        AdoptRange r = p->found && !p->legacy ? p->range : AdoptRange{};
        uint64_t pending = r.end - std::min(r.end, std::max(r.start, mark.logSeen));
        if (pending >= prev_pending) {
          complete = true;
          return nullptr;
        }
        until = r.end;
        prev_pending = pending;
        reread = false;
      }
      // One cycle: catch up to until within the budget.
      auto start = Clock::now();
      StopFn stop = [start] { return Clock::now() - start >= std::chrono::milliseconds(100); };
      auto p = ReadPassTx(c, tx);
      if (!p) return p.error();
      if (Error e = GrowYoungTx(c, tx, mark)) return e;
      bool done = false;
      if (Error e = WalkFrontierTx(c, tx, mark, {}, stop, &done)) return e;
      if (!done) return nullptr;
      if (p->found && !p->legacy) {
        uint64_t limit = std::min(p->range.end, until);
        uint64_t i = std::max(p->range.start, mark.logSeen);
        while (i < limit) {
          if (stop()) return nullptr;
          std::vector<std::string> names;
          while (i < limit && names.size() < 4096) {
            auto got = ReadAdoptLogTx(c, tx, i, i + 1, false);
            if (!got) return got.error();
            for (auto& n : *got) names.push_back(std::move(n));
            ++i;
          }
          mark.logSeen = i;
          if (Error e = WalkFrontierTx(c, tx, mark, names, stop, &done)) return e;
          if (!done) return nullptr;
        }
      }
      reread = true;
      return nullptr;
    });
    if (err) return errors::Fail(err);
    if (complete) break;
  }
  return mark.Live.Len() - before;
}

Result<RefGraph::RescueResult> RefGraph::RescueAdopted(const Context& ctx, BlockMark& mark,
                                                       const StopFn& stop) {
  RescueResult out;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto p = ReadPassTx(c, tx);
    if (!p) return p.error();
    std::vector<std::string> names;
    if (p->found && (p->legacy || p->range.start != p->range.end)) {
      auto got =
          ReadAdoptLogTx(c, tx, std::max(p->range.start, mark.logSeen), p->range.end, p->legacy);
      if (!got) return got.error();
      names = std::move(*got);
      PassRecord whole = *p;
      whole.found = true;
      auto next = DeleteAdoptLogTx(c, tx, whole);
      if (!next) return next.error();
      if (Error e = tx.Set(c, "p", AdoptRange{*next, *next}.Encode())) return e;
      mark.logSeen = *next;
    }
    if (Error e = GrowYoungTx(c, tx, mark)) return e;
    int64_t before = mark.Live.Len();
    AwaitingToFrontier(mark);
    bool done = false;
    if (Error e = WalkFrontierTx(c, tx, mark, names, stop, &done)) return e;
    out = {mark.Live.Len() - before, done};
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace db::block::gc
