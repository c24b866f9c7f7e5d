// SweepingVolume: the collection side of a volume for the model tests, built the way a block
// volume drives the collector: block passes around a mark scan or walk, catch-up of adopted
// blocks while writers run, then rescue, settling and the sweep inside one write transaction
// of the key-value store that the graph's own transactions join; minor passes over the young
// generation and promotion after each sweep.
#pragma once

#include <chrono>

#include "db/block/gc/collector.h"
#include "db/block/gc/model_test.h"
#include "db/kvtx/txstore.h"

namespace db::block::gc::testing {

class SweepingVolume final : public StoreOps, public AtomicSweepStore, public YoungSweepStore {
 public:
  explicit SweepingVolume(Model* m) : m_(m) {}

  bool walk_mark = false;  // MarkBlocks in place of the scan
  std::atomic<int64_t> minor_sweeps{0}, full_sweeps{0}, rescued{0};

  // ---- block store: reads and writes go to the model's blocks
  Result<std::optional<std::string>> GetBlock(const Context& c, const BlockRef& r) override {
    return m_->blocks->GetBlock(c, r);
  }
  Result<bool> GetBlockExists(const Context& c, const BlockRef& r) override {
    return m_->blocks->GetBlockExists(c, r);
  }
  HashType GetHashType() const override { return m_->blocks->GetHashType(); }
  Result<PutResult> PutBlock(const Context& c, std::string_view d, const PutOpts* o) override {
    return m_->blocks->PutBlock(c, d, o);
  }
  Error RmBlock(const Context& c, const BlockRef& r) override { return m_->blocks->RmBlock(c, r); }
  Result<std::optional<BlockStat>> StatBlock(const Context& c, const BlockRef& r) override {
    return m_->blocks->StatBlock(c, r);
  }
  Result<bool> Sync(const Context&) override { return true; }

  // ---- collection
  Result<std::vector<std::string>> SweepUnreferenced(const Context& ctx, RefGraphOps&,
                                                     std::span<const std::string> nodes) override {
    std::vector<std::string> swept;
    Error err = Section(ctx, [&](RefGraph& sg) -> Error {
      swept.clear();
      for (const auto& n : nodes) {
        auto has = sg.HasIncomingRefs(ctx, n);
        if (!has) return has.error();
        if (*has) continue;
        if (auto r = sg.RemoveNodeRefs(ctx, n, true); !r) return r.error();
        if (Error e = sg.RemoveRef(ctx, std::string(kUnreferenced), n)) return e;
        swept.push_back(n);
      }
      return RemoveBlocks(ctx, swept);
    });
    if (err) return base::errors::Fail(err);
    return swept;
  }

  Error SweepUnreachedBlocks(const Context& ctx, RefGraphOps&, Stats& st) override {
    RefGraph& g = *m_->graph;
    if (Error e = g.BeginBlockPass(ctx)) return e;
    m_->NotePassBegun();
    Error err = [&]() -> Error {
      auto pos = g.YoungPosition(ctx);
      if (!pos) return pos.error();
      auto t0 = std::chrono::steady_clock::now();
      auto mark = walk_mark ? g.MarkBlocks(ctx, {}) : g.MarkBlocksScan(ctx, Absent(ctx), {});
      st.MarkDuration += std::chrono::steady_clock::now() - t0;
      if (!mark) return mark.error();
      st.RecordMark(**mark);
      bool swept = false;
      if (Error e = Sweep(ctx, **mark, st, &swept)) return e;
      if (!swept) return nullptr;
      ++full_sweeps;
      return Promote(ctx, **mark, *pos);
    }();
    return base::errors::Join({err, g.EndBlockPass(base::context::WithoutCancel(ctx))});
  }

  Error SweepYoungBlocks(const Context& ctx, RefGraphOps&, Stats& st) override {
    RefGraph& g = *m_->graph;
    auto ready = g.YoungReady(ctx);
    if (!ready) return ready.error();
    if (!*ready) {
      st.MinorStopped = "young log not ready";
      return nullptr;
    }
    if (Error e = g.BeginBlockPass(ctx)) return e;
    m_->NotePassBegun();
    Error err = [&]() -> Error {
      auto mark = g.MarkYoung(ctx);
      if (!mark) return mark.error();
      st.RecordYoungMark(**mark);
      bool swept = false;
      if (Error e = Sweep(ctx, **mark, st, &swept)) return e;
      if (!swept) {
        st.MinorStopped = "blocks of unknown references";
        return g.WithdrawYoungReady(ctx);
      }
      ++minor_sweeps;
      return Promote(ctx, **mark, (*mark)->YoungBound());
    }();
    return base::errors::Join({err, g.EndBlockPass(base::context::WithoutCancel(ctx))});
  }

 private:
  AbsentFn Absent(const Context& ctx) {
    return [this, ctx](const std::vector<std::string>& names) -> Result<std::vector<bool>> {
      std::vector<bool> out;
      for (const auto& n : names) {
        auto ref = ParseBlockIRI(n);
        if (!ref) {
          out.push_back(true);
          continue;
        }
        auto ex = m_->blocks->GetBlockExists(ctx, *ref);
        if (!ex) return base::errors::Fail(ex.error());
        out.push_back(*ex);
      }
      return out;
    };
  }

  // Runs fn over a graph whose transactions all join one write transaction of the key-value
  // store, and commits it: no writer commits in between.
  Error Section(const Context& ctx, const std::function<Error(RefGraph&)>& fn) {
    auto tx = m_->mem->NewTransaction(ctx, true);
    if (!tx) return tx.error();
    std::shared_ptr<kvtx::TxOps> ops(tx->get(), [](kvtx::TxOps*) {});
    RefGraph sg(std::make_shared<kvtx::TxStore>(ops));
    if (Error e = fn(sg)) {
      (*tx)->Discard();
      return e;
    }
    return (*tx)->Commit(ctx);
  }

  Error RemoveBlocks(const Context& ctx, const std::vector<std::string>& nodes) {
    for (const auto& n : nodes) {
      if (auto ref = ParseBlockIRI(n)) {
        if (Error e = m_->blocks->RmBlock(ctx, *ref)) return e;
      }
    }
    return nullptr;
  }

  // Catch-up and rescue until the rescue is done, then settling and the sweep in the same
  // section; nothing is swept while a live block has unknown references.
  Error Sweep(const Context& ctx, BlockMark& mark, Stats& st, bool* swept) {
    RefGraph& g = *m_->graph;
    *swept = false;
    for (int cycle = 0; cycle < 64; ++cycle) {
      auto caught = g.CatchUpAdopted(ctx, mark);
      if (!caught) return caught.error();
      rescued += *caught;
      bool done = false;
      std::vector<std::string> removed;
      Error err = Section(ctx, [&](RefGraph& sg) -> Error {
        removed.clear();
        auto start = std::chrono::steady_clock::now();
        StopFn stop = [this, start] {
          return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50) ||
                 m_->mem->WritersWaiting();
        };
        auto r = sg.RescueAdopted(ctx, mark, stop);
        if (!r) return r.error();
        rescued += r->live;
        done = r->done;
        if (!done) return nullptr;
        auto settled = mark.SettleAbsent([&](const std::string& n) -> Result<bool> {
          auto ref = ParseBlockIRI(n);
          if (!ref) return true;
          return m_->blocks->GetBlockExists(ctx, *ref);
        });
        if (!settled) return settled.error();
        if (Error e = sg.LogSettled(ctx, mark)) return e;
        if (mark.Unknown != 0) return nullptr;
        for (const auto& u : mark.Unreached) {
          if (mark.Live.Has(u)) continue;
          if (auto rm = sg.RemoveNodeRefs(ctx, u, true); !rm) return rm.error();
          removed.push_back(u);
        }
        // The blocks go in the same section as their records, as a volume's blocks go in the
        // same transaction: no writer's commit lands between the two.
        return RemoveBlocks(ctx, removed);
      });
      if (err) return err;
      if (!done) continue;
      if (mark.Unknown != 0) return nullptr;
      st.BlocksSwept += static_cast<int64_t>(removed.size());
      st.NodesSwept += static_cast<int64_t>(removed.size());
      m_->swept += static_cast<int64_t>(removed.size());
      *swept = true;
      return nullptr;
    }
    return nullptr;
  }

  Error Promote(const Context& ctx, BlockMark& mark, uint64_t until) {
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      auto done = m_->graph->PromoteYoung(base::context::WithoutCancel(ctx), mark, until, [&] {
        return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50) ||
               m_->mem->WritersWaiting();
      });
      if (!done) return done.error();
      if (*done) return nullptr;
    }
  }

  Model* m_;
};

}  // namespace db::block::gc::testing
