// The randomized model test: several writers put trees of blocks, change and drop their roots,
// hold blocks through objects (some in optimistic batches that stay open across passes) and queued
// groups, adopt each other's blocks, put released trees again before their flush and pin roots
// through their buckets' stores, while a collector sweeps and transactions fail at commit to be
// retried. An oracle keeps the reachable blocks from
// the same history; a block removed while the oracle reaches it fails the test, and after the
// writers stop every block the oracle does not reach must be gone.
//
// GC_MODEL_STEPS, GC_MODEL_WRITERS and GC_MODEL_SEED make a longer run (scripts/gc-model).
#include "db/block/gc/model_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/block/gc/collector.h"
#include "db/block/gc/gcstore.h"
#include "db/block/gc/volume_test.h"
#include "db/block/memstore.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace db::block::gc {
namespace {

TEST(Model, ConcurrentWritersNeverLoseAHeldBlock) {
  testing::ModelOptions o = testing::ModelOptions::FromEnv(300, 4);
  testing::Model m(o);
  m.Run([](testing::Model& model) {
    // The collector's own passes: the queue drain, then a full mark in one snapshot and the
    // sweep of what it left unreached.
    Collector c(model.graph, model.blocks);
    auto [st, err] = c.Collect(base::context::Background(), true, {});
    model.swept += st.NodesSwept;
    return err;
  });
  m.Check();
}

// The way a block volume collects: block passes with a mark scan or walk, catch-up and rescue
// of adopted blocks, the sweep inside one write section, and minor passes over the young
// generation with promotion, all beside the writers.
TEST(Model, BlockPassesAndMinorPassesBesideWriters) {
  testing::ModelOptions o = testing::ModelOptions::FromEnv(300, 4);
  o.reputs = true;
  testing::Model m(o);
  const Context ctx = base::context::Background();
  ASSERT_TRUE(*m.graph->ClaimYoungReady(ctx));
  auto volume = std::make_shared<testing::SweepingVolume>(&m);
  int pass = 0;
  m.Run([&](testing::Model& model) -> Error {
    ++pass;
    if (pass % 2 == 1) {
      Stats st;
      return volume->SweepYoungBlocks(ctx, *model.graph, st);
    }
    volume->walk_mark = pass % 4 == 0;
    Collector c(model.graph, volume);
    return c.Collect(ctx, true, {}).second;
  });
  m.Check();
  EXPECT_GT(volume->full_sweeps.load(), 0);
  EXPECT_GT(volume->minor_sweeps.load(), 0);
}

// Shared hold counts beside writers. Writers hold and drop the blocks of a fixed graph through
// object nodes, some of their transactions optimistic; a walker begins, restarts and steps
// sharing walks; a settler settles the owner net (sometimes optimistically), resolves releases
// and removes the records of what they free. A block freed while something holds it fails the
// test; at the end every block's hold count is its holders beyond the first.
class SharingModel {
 public:
  explicit SharingModel(testing::ModelOptions opts) : o(opts), rng_(opts.seed) {
    flaky->fail_commit = [this] {
      if (no_fail) return false;
      uint64_t n = fail_seq.fetch_add(1) * 0x9E3779B97F4A7C15ull + o.seed;
      return (n >> 33) % 1000 < static_cast<uint64_t>(o.fail_permille);
    };
    graph->CountOwnerEdges();
    for (int i = 0; i < kBlocks; ++i) {
      BlockRef r = *BuildBlockRef("sharing-" + std::to_string(i), nullptr);
      names.push_back(BlockIRI(&r));
      index[names.back()] = i;
    }
    kids.resize(kBlocks);
    for (int i = 0; i + 1 < kBlocks; ++i) {
      int k = static_cast<int>(rng_() % 4);
      for (int n = 0; n < k; ++n) kids[i].insert(i + 1 + static_cast<int>(rng_() % (kBlocks - i - 1)));
    }
    nodes.resize(o.writers);
  }

  void SetUp() {
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_FALSE(graph->AddRef(ctx, std::string(kUnreferenced), names[i]));
      for (int k : kids[i]) ASSERT_FALSE(graph->AddRef(ctx, names[i], names[k]));
      std::string node = "object:init-" + std::to_string(i);
      ASSERT_FALSE(graph->AddRef(ctx, node, names[i]));
      held[node] = i;
      nodes[i % o.writers].push_back(node);
    }
    ASSERT_EQ(graph->BeginSharing(ctx)->Phase, SharingPhase::kHolds);
    FinishWalk();
    ASSERT_FALSE(graph->SettleOwnerCounts(ctx));
  }

  void Run() {
    std::atomic<bool> done{false};
    std::thread walker([&] { Walker(done); });
    std::thread settler([&] {
      while (!done.load()) {
        Settle(rng_settler_);
        std::lock_guard lk(round_mu_);
        ++rounds_;
        round_cv_.notify_all();
      }
      std::lock_guard lk(round_mu_);
      settler_done_ = true;
      round_cv_.notify_all();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < o.writers; ++w) writers.emplace_back([this, w] { Writer(w); });
    for (auto& t : writers) t.join();
    {
      std::lock_guard lk(round_mu_);
      done = true;
      round_cv_.notify_all();
    }
    walker.join();
    settler.join();
    FinishWalk();
    for (int i = 0; i < 100; ++i) {
      if (Settle(rng_settler_)) break;
    }
  }

  void Check() {
    std::lock_guard lk(mu);
    for (const auto& v : violations) ADD_FAILURE() << v;
    auto st = graph->GetSharing(ctx);
    ASSERT_TRUE(st);
    ASSERT_TRUE(Counting(st->Phase));
    for (int i = 0; i < kBlocks; ++i) {
      if (freed.contains(i)) continue;
      // A block whose last holder went while a walk counted is left to a mark; it has no count.
      int64_t h = std::max<int64_t>(HoldersLocked(i), 1);
      auto holds = graph->GetHolds(ctx, names[i]);
      ASSERT_TRUE(holds);
      EXPECT_EQ(static_cast<int64_t>(*holds), h - 1) << "hold count of block " << i;
      EXPECT_EQ(*graph->GetReleases(ctx, names[i]), 0u) << "block " << i;
    }
    EXPECT_GT(walks.load(), 0);
  }

  // Drops every holder left, with counts current. A block whose last holder went while a walk
  // counted has no release and stays (a mark finds it), and so does what it holds; every other
  // block is freed.
  void DropAll() {
    std::vector<RefEdge> removes;
    std::vector<bool> expect(kBlocks);
    {
      std::lock_guard lk(mu);
      for (int i = 0; i < kBlocks; ++i) {
        bool stuck = !freed.contains(i) && HoldersLocked(i) == 0;
        bool parents_go = true;
        for (int p = 0; p < i; ++p) {
          if (kids[p].contains(i) && !freed.contains(p)) parents_go = parents_go && expect[p];
        }
        expect[i] = freed.contains(i) || (!stuck && parents_go);
      }
      for (const auto& [node, b] : held) removes.push_back({node, names[b], false});
      held.clear();
      for (auto& n : nodes) n.clear();
    }
    ASSERT_FALSE(graph->ApplyRefBatch(ctx, {}, removes));
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) done = Settle(rng_settler_);
    ASSERT_TRUE(done);
    std::lock_guard lk(mu);
    for (const auto& v : violations) ADD_FAILURE() << v;
    for (int i = 0; i < kBlocks; ++i) {
      EXPECT_EQ(freed.contains(i), expect[i]) << "block " << i;
    }
  }

  static constexpr int kBlocks = 40;
  static inline thread_local bool no_fail = false;
  const Context ctx = base::context::Background();
  testing::ModelOptions o;
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<testing::FlakyStore> flaky = std::make_shared<testing::FlakyStore>(mem);
  std::shared_ptr<RefGraph> graph = std::make_shared<RefGraph>(flaky);
  std::atomic<uint64_t> fail_seq{0};
  std::atomic<int64_t> walks{0};
  std::vector<std::string> names;
  std::map<std::string, int> index;
  std::vector<std::set<int>> kids;

  std::mutex mu;
  std::map<std::string, int> held;               // object node -> block it holds
  std::vector<std::vector<std::string>> nodes;  // per writer: its object nodes
  std::set<int> freed;
  std::vector<std::string> violations;

 private:
  // Held by mu: object holders plus parents not freed.
  int64_t HoldersLocked(int i) {
    int64_t n = 0;
    for (const auto& [_, b] : held) n += b == i;
    for (int p = 0; p < i; ++p) n += !freed.contains(p) && kids[p].contains(i);
    return n;
  }

  void Violation(std::string v) {
    std::lock_guard lk(mu);
    violations.push_back(std::move(v));
  }

  Context Pick(std::mt19937_64& rng) {
    return rng() % 2 ? kvtx::WithOptimistic(ctx) : ctx;
  }

  // Runs op again while an optimistic attempt conflicts.
  Error Retry(const std::function<Error()>& op) {
    for (int i = 0; i < 100; ++i) {
      Error e = op();
      if (!base::errors::Is(e, kvtx::ErrConflict())) return e;
    }
    return base::errors::New("conflicts without end");
  }

  void FinishWalk() {
    for (int i = 0; i < 10000; ++i) {
      auto st = graph->WalkSharing(ctx, nullptr);
      if (!st) {
        Violation("walk: " + st.error().Message());
        return;
      }
      if (!Running(st->Phase)) return;
    }
    Violation("walk did not end");
  }

  void Walker(std::atomic<bool>& done) {
    std::mt19937_64 rng(o.seed * 7 + 3);
    int64_t seen = 0;
    while (!done.load()) {
      {
        // Leave the settler a few rounds of counting between walks.
        std::unique_lock lk(round_mu_);
        round_cv_.wait(lk, [&] { return done.load() || rounds_ >= seen + 6; });
        seen = rounds_;
      }
      if (done.load()) break;
      int r = static_cast<int>(rng() % 10);
      Result<SharingState> st = r < 3 ? graph->RecountSharing(ctx) : graph->BeginSharing(ctx);
      if (!st) {
        Violation("begin: " + st.error().Message());
        continue;
      }
      ++walks;
      // Most walks run to their end; some stop part-way and are restarted or continued later.
      int steps = rng() % 4 == 0 ? static_cast<int>(rng() % 40) : 100000;
      for (int i = 0; i < steps && !done.load(); ++i) {
        auto w = graph->WalkSharing(ctx, [&] { return rng() % 16 == 0; });
        if (!w) Violation("walk: " + w.error().Message());
        if (!w || !Running(w->Phase)) break;
      }
    }
  }

  // One settlement and one round of resolution; true when nothing was left to resolve.
  bool Settle(std::mt19937_64& rng) {
    if (Error e = Retry([&] { return graph->SettleOwnerCounts(Pick(rng)); })) {
      Violation("settle: " + e.Message());
    }
    bool done = false;
    for (int call = 0; call < 50; ++call) {
      std::vector<std::string> got;
      Context c = Pick(rng);
      no_fail = true;  // every attempt frees anew, so one call must be one attempt
      auto r = graph->ResolveReleases(
          c, [&] { return rng() % 4 == 0; },
          [&](const std::string& b) {
            got.push_back(b);
            return Error();
          });
      no_fail = false;
      if (!r) {
        if (base::errors::Is(r.error(), ErrSharedCountsIncomplete())) return false;
        if (base::errors::Is(r.error(), kvtx::ErrConflict())) continue;
        Violation("resolve: " + r.error().Message());
        return false;
      }
      for (const auto& b : got) {
        int i = index.at(b);
        {
          std::lock_guard lk(mu);
          int64_t h = HoldersLocked(i);
          if (h != 0) violations.push_back(fmt::format("freed block {} with {} holders", i, h));
          freed.insert(i);
        }
        if (auto rm = graph->RemoveNodeRefs(ctx, b, false); !rm) {
          Violation("remove: " + rm.error().Message());
        }
      }
      if (r->Done) {
        done = true;
        break;
      }
    }
    return done;
  }

  void Writer(int w) {
    std::mt19937_64 rng(o.seed * 1000003 + static_cast<uint64_t>(w) + 11);
    int64_t round = 0;
    for (int step = 0, n = 0; step < o.steps; ++step) {
      if (step % 8 == 7) {
        // Keep pace with the settler, so that walks and settlements fall between the writes.
        std::unique_lock lk(round_mu_);
        round_cv_.wait(lk, [&] { return rounds_ > round || settler_done_; });
        round = rounds_;
      }
      int r = static_cast<int>(rng() % 100);
      if (r < 35) {
        // A new holder of a block that this writer's own holders reach.
        int b = -1;
        {
          std::lock_guard lk(mu);
          std::vector<int> stack, reach;
          std::set<int> seen;
          for (const auto& node : nodes[w]) stack.push_back(held.at(node));
          while (!stack.empty()) {
            int x = stack.back();
            stack.pop_back();
            if (!seen.insert(x).second) continue;
            reach.push_back(x);
            for (int k : kids[x]) stack.push_back(k);
          }
          if (reach.empty()) continue;
          b = reach[rng() % reach.size()];
        }
        std::string node = "object:w" + std::to_string(w) + "-" + std::to_string(n++);
        Context c = Pick(rng);
        if (Error e = Retry([&] { return graph->AddRef(c, node, names[b]); })) {
          Violation("add: " + e.Message());
          continue;
        }
        std::lock_guard lk(mu);
        held[node] = b;
        nodes[w].push_back(node);
      } else {
        std::vector<RefEdge> removes;
        {
          std::lock_guard lk(mu);
          auto& mine = nodes[w];
          int k = r < 90 ? 1 : 3;
          for (int i = 0; i < k && !mine.empty(); ++i) {
            size_t at = rng() % mine.size();
            removes.push_back({mine[at], names[held.at(mine[at])], false});
            held.erase(mine[at]);
            mine.erase(mine.begin() + static_cast<long>(at));
          }
        }
        if (removes.empty()) continue;
        Context c = Pick(rng);
        Error e = removes.size() == 1
                      ? Retry([&] { return graph->RemoveRef(c, removes[0].Subject, removes[0].Object); })
                      : Retry([&] { return graph->ApplyRefBatch(c, {}, removes); });
        if (e) Violation("remove: " + e.Message());
      }
    }
  }

  std::mt19937_64 rng_;
  std::mt19937_64 rng_settler_{rng_() + 5};
  std::mutex round_mu_;
  std::condition_variable round_cv_;
  int64_t rounds_ = 0;  // settler rounds, guarded by round_mu_
  bool settler_done_ = false;
};

TEST(Model, SharingWalksBesideRemovalsAndSettlements) {
  testing::ModelOptions o = testing::ModelOptions::FromEnv(300, 4);
  SCOPED_TRACE("seed " + std::to_string(o.seed));
  SharingModel m(o);
  m.SetUp();
  m.Run();
  m.Check();
  m.DropAll();
}

}  // namespace
}  // namespace db::block::gc
