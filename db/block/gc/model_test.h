// The harness of the randomized model tests: writers, the oracle of reachable blocks and the
// checks. A sweeper function runs collection passes beside the writers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/block/gc/gcstore.h"
#include "db/block/gc/refgraph.h"
#include "db/block/gc/stores_test.h"
#include "db/block/memstore.h"
#include "db/block/retention.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace db::block::gc::testing {

struct ModelOptions {
  int steps = 300;  // per writer
  int writers = 4;
  uint64_t seed = 1;
  int fail_permille = 150;  // write commits that fail and are retried
  // Writers release roots and put their trees again before the flush. Only collection through
  // block passes keeps such blocks: a plain mark sweeps what its snapshot found unreached.
  bool reputs = false;

  static ModelOptions FromEnv(int steps, int writers) {
    ModelOptions o;
    o.steps = steps;
    o.writers = writers;
    o.seed = std::random_device{}();
    if (const char* v = std::getenv("GC_MODEL_STEPS")) o.steps = std::atoi(v);
    if (const char* v = std::getenv("GC_MODEL_WRITERS")) o.writers = std::atoi(v);
    if (const char* v = std::getenv("GC_MODEL_SEED")) o.seed = std::strtoull(v, nullptr, 10);
    return o;
  }
};

// What the writers hold, kept beside the graph from the same history: a writer adds a holder
// here only after the graph has it, and takes one away here before it leaves the graph.
struct Oracle {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> children;  // content: block -> child blocks
  std::map<std::string, std::string> data;                   // block -> its bytes
  std::vector<std::set<std::string>> roots;                  // per writer: bucket claims
  std::vector<std::map<std::string, std::string>> holders;   // per writer: text node -> block
  std::vector<std::string> violations;

  // Held by mu.
  std::set<std::string> ReachableLocked(int only = -1) {
    std::set<std::string> seen;
    std::vector<std::string> stack;
    for (int w = 0; w < static_cast<int>(roots.size()); ++w) {
      if (only >= 0 && w != only) continue;
      for (const auto& r : roots[w]) stack.push_back(r);
      for (const auto& [_, b] : holders[w]) stack.push_back(b);
    }
    while (!stack.empty()) {
      std::string b = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(b).second) continue;
      for (const auto& c : children[b]) stack.push_back(c);
    }
    return seen;
  }
};

// The blocks of the model: a memory store whose removals are checked against the oracle. It
// retains pinned roots: their removal waits until the model settles it after the writers stop.
class CheckedStore final : public OverMem, public RootRetainer {
 public:
  explicit CheckedStore(Oracle* o) : o_(o) {}
  std::atomic<int64_t> removed{0};

  Error RmBlock(const Context& c, const BlockRef& r) override {
    std::string n = BlockIRI(&r);
    {
      std::lock_guard lk(o_->mu);
      if (o_->ReachableLocked().contains(n)) {
        o_->violations.push_back("removed a reachable block " + FormatIRI(n));
      }
    }
    ++removed;
    {
      std::lock_guard lk(pin_mu_);
      if (pins_.contains(n)) {
        kept_.insert(n);
        return nullptr;
      }
    }
    return mem.RmBlock(c, r);
  }

  bool KeepsHoldCounts() override { return false; }
  Error MarkRootsComplete(const Context&, std::span<const BlockRef>) override { return nullptr; }
  Result<Stage> OpenStage(const Context&) override { return Stage{shared_from_this(), [] {}}; }
  Result<ReleaseFunc> PinRoot(const Context&, const BlockRef& ref) override {
    std::string n = BlockIRI(&ref);
    std::lock_guard lk(pin_mu_);
    ++pins_[n];
    auto once = std::make_shared<std::once_flag>();
    return ReleaseFunc([this, n, once] {
      std::call_once(*once, [&] {
        std::lock_guard lk2(pin_mu_);
        if (--pins_[n] == 0) pins_.erase(n);
      });
    });
  }
  Error ReleaseRoots(const Context&, std::span<const BlockRef>) override { return nullptr; }
  Result<std::vector<bool>> RootsComplete(const Context&, std::span<const BlockRef> refs) override {
    return std::vector<bool>(refs.size(), false);
  }
  Error SetRetainedRoots(const Context&, std::span<const PutBatchEntry>,
                         std::span<const NamedRoot>) override {
    return nullptr;
  }
  bool SupportsRootRetention() override { return true; }

  // The blocks whose removal came while they were pinned, now that no pin is left on them.
  std::vector<std::string> TakeKept() {
    std::lock_guard lk(pin_mu_);
    std::vector<std::string> out;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (pins_.contains(*it)) {
        ++it;
        continue;
      }
      out.push_back(*it);
      it = kept_.erase(it);
    }
    return out;
  }

 private:
  Oracle* o_;
  std::mutex pin_mu_;
  std::map<std::string, int> pins_;
  std::set<std::string> kept_;
};

class Model {
 public:
  using SweepFn = std::function<Error(Model&)>;

  explicit Model(ModelOptions opts) : o(opts) {
    oracle.roots.resize(o.writers);
    oracle.holders.resize(o.writers);
    flaky->fail_commit = [this] {
      uint64_t n = fail_seq.fetch_add(1) * 0x9E3779B97F4A7C15ull + o.seed;
      return (n >> 33) % 1000 < static_cast<uint64_t>(o.fail_permille);
    };
    graph->CountOwnerEdges();
    for (int w = 0; w < o.writers; ++w) {
      std::string bucket = "bucket:w" + std::to_string(w);
      EXPECT_FALSE(graph->AddRef(ctx, std::string(kGCRoot), bucket));
      stores.push_back(std::make_shared<GCStoreOps>(blocks, graph, bucket));
      locks.push_back(std::make_unique<std::mutex>());
    }
  }

  // Runs the writers and, beside them, sweep until they are done; then sweeps until a pass
  // sweeps nothing.
  void Run(const SweepFn& sweep) {
    SCOPED_TRACE("seed " + std::to_string(o.seed));
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
      while (!done.load()) {
        if (Error e = sweep(*this)) AddViolation("sweep: " + e.Message());
        {
          std::lock_guard lk(pass_mu_);
          ++passes;
          pass_cv_.notify_all();
        }
        if (Error e = graph->SettleOwnerCounts(ctx)) AddViolation("settle: " + e.Message());
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < o.writers; ++w) {
      writers.emplace_back([this, w] { Writer(w); });
    }
    for (auto& t : writers) t.join();
    done = true;
    sweeper.join();
    DropKept();
    for (int i = 0, idle = 0; i < 24 && idle < 2; ++i) {
      int64_t before = blocks->removed.load() + swept.load();
      if (Error e = sweep(*this)) AddViolation("final sweep: " + e.Message());
      idle = blocks->removed.load() + swept.load() == before ? idle + 1 : 0;
    }
  }

  void Check() {
    SCOPED_TRACE("seed " + std::to_string(o.seed));
    std::lock_guard lk(oracle.mu);
    for (const auto& v : oracle.violations) ADD_FAILURE() << v;
    auto reach = oracle.ReachableLocked();
    std::vector<BlockRef> refs;
    for (const auto& n : reach) {
      BlockRef r = *ParseBlockIRI(n);
      EXPECT_TRUE(*blocks->mem.GetBlockExists(ctx, r)) << "lost " << FormatIRI(n);
      refs.push_back(std::move(r));
    }
    auto tracked = graph->TrackedBlocks(ctx, refs);
    ASSERT_TRUE(tracked);
    for (size_t i = 0; i < refs.size(); ++i) {
      EXPECT_TRUE((*tracked)[i]) << "untracked " << FormatIRI(BlockIRI(&refs[i]));
    }
    // Every block the oracle does not reach is gone.
    EXPECT_EQ(blocks->mem.Len(), reach.size());
    if (blocks->mem.Len() != reach.size() && std::getenv("GC_MODEL_DEBUG")) {
      auto mark = graph->MarkBlocks(ctx, {});
      for (const auto& [n, _] : oracle.data) {
        if (reach.contains(n)) continue;
        BlockRef r = *ParseBlockIRI(n);
        if (!*blocks->mem.GetBlockExists(ctx, r)) continue;
        auto in = graph->GetIncomingRefs(ctx, n);
        std::string s;
        for (const auto& i : *in) s += FormatIRI(i) + " ";
        ADD_FAILURE() << "left " << oracle.data[n] << " live=" << (*mark)->Live.Has(n)
                      << " in: " << s;
      }
    }
    EXPECT_GT(blocks->removed.load(), 0);
    auto queue = graph->GetUnreferencedNodes(ctx);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->empty()) << queue->size() << " queued nodes left";
  }

  // Removes the blocks that a sweep met while they were pinned, unless something holds them again.
  void DropKept() {
    for (const auto& n : blocks->TakeKept()) {
      BlockRef r = *ParseBlockIRI(n);
      {
        std::lock_guard lk(oracle.mu);
        if (oracle.ReachableLocked().contains(n)) continue;
      }
      auto tracked = graph->TrackedBlocks(ctx, {&r, 1});
      ASSERT_TRUE(tracked);
      if ((*tracked)[0]) continue;  // put again: the collector decides
      ASSERT_FALSE(blocks->mem.RmBlock(ctx, r));
    }
  }

  void AddViolation(std::string v) {
    std::lock_guard lk(oracle.mu);
    oracle.violations.push_back(std::move(v));
  }

  const Context ctx = base::context::Background();
  ModelOptions o;
  Oracle oracle;
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<FlakyStore> flaky = std::make_shared<FlakyStore>(mem);
  std::shared_ptr<RefGraph> graph = std::make_shared<RefGraph>(flaky);
  std::shared_ptr<CheckedStore> blocks = std::make_shared<CheckedStore>(&oracle);
  std::vector<std::shared_ptr<GCStoreOps>> stores;
  std::vector<std::unique_ptr<std::mutex>> locks;
  std::atomic<uint64_t> fail_seq{0};
  std::atomic<int64_t> swept{0};
  // A block pass of the sweeper has begun.
  void NotePassBegun() {
    std::lock_guard lk(pass_mu_);
    ++begun_;
    pass_cv_.notify_all();
  }

  std::mutex pass_mu_;
  std::condition_variable pass_cv_;
  int64_t passes = 0;  // guarded by pass_mu_
  int64_t begun_ = 0;  // guarded by pass_mu_

 private:
  // Waits until the sweeper has finished a pass that began after this call.
  void WaitForPass() {
    std::unique_lock lk(pass_mu_);
    int64_t start = passes;
    pass_cv_.wait(lk, [&] { return passes >= start + 2; });
  }

  // The holder node -> block added in a transaction that stays open for a while, optimistic, so
  // that passes begin and marks run between its opening and its commit.
  Error HoldOptimistically(std::mt19937_64& rng, const std::string& node,
                           const std::string& block) {
    RefEdge e{node, block, false};
    bool across = rng() % 2 == 0;
    int linger = static_cast<int>(rng() % 512);
    for (int i = 0; i < 100; ++i) {
      Error err = graph->WriteTransaction(
          kvtx::WithOptimistic(ctx), [&](const Context& c, kvtx::Tx& tx, OwnerDelta& counts) {
            if (Error e2 = graph->ApplyRefBatchTx(c, tx, {&e, 1}, {}, counts)) return e2;
            if (across) {
              // Opened before the next block pass begins; commits during it (or, where passes
              // open no block pass, after the next pass ends).
              std::unique_lock lk(pass_mu_);
              int64_t begun = begun_, ended = passes;
              pass_cv_.wait(lk, [&] { return begun_ > begun || passes > ended; });
            }
            for (int k = 0; k < linger; ++k) std::this_thread::yield();
            return Error();
          });
      if (!base::errors::Is(err, kvtx::ErrConflict())) return err;
    }
    return base::errors::New("optimistic hold kept conflicting");
  }

  // Picks one of the writer's roots and takes it out of the oracle; empty when it has none.
  std::string TakeRoot(int w, std::mt19937_64& rng) {
    std::lock_guard lk(oracle.mu);
    if (oracle.roots[w].empty()) return {};
    std::vector<std::string> v(oracle.roots[w].begin(), oracle.roots[w].end());
    std::string root = Pick(rng, v);
    oracle.roots[w].erase(root);
    return root;
  }

  // Releases a root, then puts its whole tree again before the flush, children first, the way a
  // world commit writes blocks that the store may still hold as garbage.
  void Reput(int w, std::mt19937_64& rng) {
    std::string root = TakeRoot(w, rng);
    if (root.empty()) return;
    EXPECT_FALSE(stores[w]->RmBlock(ctx, *ParseBlockIRI(root)));
    Flush(w);
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> kids;
    std::map<std::string, std::string> data;
    {
      std::lock_guard lk(oracle.mu);
      std::set<std::string> seen;
      std::function<void(const std::string&)> visit = [&](const std::string& b) {
        if (!seen.insert(b).second) return;
        for (const auto& c : oracle.children[b]) visit(c);
        order.push_back(b);
        kids[b] = oracle.children[b];
        data[b] = oracle.data[b];
      };
      visit(root);
    }
    for (const auto& b : order) {
      PutOpts opts;
      opts.refs_known = true;
      for (const auto& k : kids[b]) opts.refs.emplace_back(*ParseBlockIRI(k));
      auto put = stores[w]->PutBlock(ctx, data[b], &opts);
      ASSERT_TRUE(put);
    }
    Flush(w);
    for (const auto& b : order) {
      if (!*blocks->mem.GetBlockExists(ctx, *ParseBlockIRI(b))) {
        AddViolation("a block put again was gone after its flush: " + FormatIRI(b));
      }
    }
    std::lock_guard lk(oracle.mu);
    for (const auto& b : order) {
      for (const auto& k : kids[b]) oracle.roots[w].erase(k);
    }
    oracle.roots[w].insert(root);
  }

  // Pins a root through the bucket's store, releases it and waits out a pass: the pinned block
  // stays stored.
  void PinAndRelease(int w, std::mt19937_64& rng) {
    std::string root = TakeRoot(w, rng);
    if (root.empty()) return;
    BlockRef ref = *ParseBlockIRI(root);
    auto pin = PinRoot(ctx, stores[w].get(), &ref);
    ASSERT_TRUE(pin);
    EXPECT_FALSE(stores[w]->RmBlock(ctx, ref));
    Flush(w);
    WaitForPass();
    if (!*blocks->mem.GetBlockExists(ctx, ref)) {
      AddViolation("a block pinned through its bucket's store was removed: " + FormatIRI(root));
    }
    (*pin)();
  }

  void Flush(int w) {
    for (int i = 0; i < 100; ++i) {
      Error e = stores[w]->FlushPending(ctx);
      if (!e) return;
    }
    AddViolation("flush keeps failing");
  }

  template <class T>
  static const T& Pick(std::mt19937_64& rng, const std::vector<T>& v) {
    return v[rng() % v.size()];
  }

  void Writer(int w) {
    std::mt19937_64 rng(o.seed * 1000003 + static_cast<uint64_t>(w));
    int n = 0;
    auto fresh = [&](std::string_view what) {
      return "w" + std::to_string(w) + "-" + std::string(what) + std::to_string(n++);
    };
    for (int step = 0; step < o.steps; ++step) {
      std::lock_guard own(*locks[w]);
      int r = static_cast<int>(rng() % 100);
      if (r < 36) {
        NewTree(w, rng, fresh);
      } else if (r < 45) {
        if (o.reputs) Reput(w, rng);
      } else if (r < 46) {
        PinAndRelease(w, rng);
      } else if (r < 58) {
        std::string root;
        {
          std::lock_guard lk(oracle.mu);
          if (oracle.roots[w].empty()) continue;
          std::vector<std::string> v(oracle.roots[w].begin(), oracle.roots[w].end());
          root = Pick(rng, v);
          oracle.roots[w].erase(root);
        }
        EXPECT_FALSE(stores[w]->RmBlock(ctx, *ParseBlockIRI(root)));
        Flush(w);
      } else if (r < 78) {
        // Hold a reachable block through an object root or a group under "gcroot".
        std::string block;
        {
          std::lock_guard lk(oracle.mu);
          auto reach = oracle.ReachableLocked(w);
          if (reach.empty()) continue;
          block = Pick(rng, std::vector<std::string>(reach.begin(), reach.end()));
        }
        std::string node;
        if (r < 63) {
          std::string key = fresh("o");
          BlockRef ref = *ParseBlockIRI(block);
          EXPECT_FALSE(graph->AddObjectRoot(ctx, key, &ref));
          node = std::string(kObjectPrefix) + key;
        } else if (r < 68) {
          node = std::string(kObjectPrefix) + fresh("p");
          EXPECT_FALSE(HoldOptimistically(rng, node, block));
        } else {
          node = "group:" + fresh("g");
          EXPECT_FALSE(graph->AddRef(ctx, node, block));
          EXPECT_FALSE(graph->AddRef(ctx, std::string(kGCRoot), node));
        }
        std::lock_guard lk(oracle.mu);
        oracle.holders[w][node] = block;
      } else if (r < 88) {
        std::string node, block;
        {
          std::lock_guard lk(oracle.mu);
          auto& h = oracle.holders[w];
          if (h.empty()) continue;
          auto it = h.begin();
          std::advance(it, static_cast<long>(rng() % h.size()));
          node = it->first;
          block = it->second;
          h.erase(it);
        }
        if (node.starts_with(kObjectPrefix)) {
          BlockRef ref = *ParseBlockIRI(block);
          EXPECT_FALSE(graph->RemoveObjectRoot(ctx, node.substr(kObjectPrefix.size()), &ref));
        } else {
          // Removed in a batch, the group's last incoming edge queues it; the collector then
          // removes its edges.
          std::vector<RefEdge> rm{{std::string(kGCRoot), node, false}};
          EXPECT_FALSE(graph->ApplyRefBatch(ctx, {}, rm));
        }
      } else {
        Adopt(w, rng);
      }
    }
  }

  template <class Fresh>
  void NewTree(int w, std::mt19937_64& rng, Fresh& fresh) {
    std::vector<std::string> kids;
    {
      std::lock_guard lk(oracle.mu);
      auto reach = oracle.ReachableLocked(w);
      std::vector<std::string> pool(reach.begin(), reach.end());
      int k = pool.empty() ? 0 : static_cast<int>(rng() % 4);
      for (int i = 0; i < k; ++i) kids.push_back(Pick(rng, pool));
    }
    int leaves = static_cast<int>(rng() % 3);
    for (int i = 0; i < leaves; ++i) {
      std::string d = fresh("leaf");
      PutOpts opts;
      opts.refs_known = true;
      auto put = stores[w]->PutBlock(ctx, d, &opts);
      ASSERT_TRUE(put);
      std::string name = BlockIRI(&put->ref);
      kids.push_back(name);
      std::lock_guard lk(oracle.mu);
      oracle.children[name] = {};
      oracle.data[name] = d;
    }
    std::sort(kids.begin(), kids.end());
    kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
    std::string d = fresh("node");
    PutOpts opts;
    opts.refs_known = true;
    for (const auto& k : kids) opts.refs.emplace_back(*ParseBlockIRI(k));
    BlockRef xref = *BuildBlockRef(d, nullptr);
    std::string x = BlockIRI(&xref);
    {
      std::lock_guard lk(oracle.mu);
      oracle.children[x] = kids;
      oracle.data[x] = d;
    }
    auto put = stores[w]->PutBlock(ctx, d, &opts);
    ASSERT_TRUE(put);
    Flush(w);
    std::lock_guard lk(oracle.mu);
    // The new block's claim replaces the bucket's claims on its children.
    for (const auto& k : kids) oracle.roots[w].erase(k);
    oracle.roots[w].insert(x);
  }

  // Takes a claim on a block that another writer holds, while that writer waits.
  void Adopt(int w, std::mt19937_64& rng) {
    int j = static_cast<int>(rng() % o.writers);
    if (j == w) return;
    std::unique_lock other(*locks[j], std::try_to_lock);
    if (!other.owns_lock()) return;
    std::string t, d;
    std::vector<std::string> kids;
    {
      std::lock_guard lk(oracle.mu);
      auto reach = oracle.ReachableLocked(j);
      if (reach.empty()) return;
      t = Pick(rng, std::vector<std::string>(reach.begin(), reach.end()));
      d = oracle.data[t];
      kids = oracle.children[t];
    }
    PutOpts opts;
    opts.refs_known = true;
    for (const auto& k : kids) opts.refs.emplace_back(*ParseBlockIRI(k));
    auto put = stores[w]->PutBlock(ctx, d, &opts);
    ASSERT_TRUE(put);
    if (!put->existed) AddViolation("an adopted block was gone: " + FormatIRI(t));
    Flush(w);
    std::lock_guard lk(oracle.mu);
    for (const auto& k : kids) oracle.roots[w].erase(k);
    oracle.roots[w].insert(t);
  }
};

}  // namespace db::block::gc::testing
