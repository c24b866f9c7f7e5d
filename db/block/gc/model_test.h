// The harness of the randomized model tests: writers, the oracle of reachable blocks and the
// checks. A sweeper function runs collection passes beside the writers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
#include "db/kvtx/inmem/inmem.h"

namespace db::block::gc::testing {

struct ModelOptions {
  int steps = 300;  // per writer
  int writers = 4;
  uint64_t seed = 1;
  int fail_permille = 150;  // write commits that fail and are retried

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

// The blocks of the model: a memory store whose removals are checked against the oracle.
class CheckedStore final : public OverMem {
 public:
  explicit CheckedStore(Oracle* o) : o_(o) {}
  std::atomic<int64_t> removed{0};

  Error RmBlock(const Context& c, const BlockRef& r) override {
    {
      std::lock_guard lk(o_->mu);
      std::string n = BlockIRI(&r);
      if (o_->ReachableLocked().contains(n)) {
        o_->violations.push_back("removed a reachable block " + FormatIRI(n));
      }
    }
    ++removed;
    return mem.RmBlock(c, r);
  }

 private:
  Oracle* o_;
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
        ++passes;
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
  std::atomic<int64_t> passes{0};

 private:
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
      if (r < 40) {
        NewTree(w, rng, fresh);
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
        if (r < 68) {
          std::string key = fresh("o");
          BlockRef ref = *ParseBlockIRI(block);
          EXPECT_FALSE(graph->AddObjectRoot(ctx, key, &ref));
          node = std::string(kObjectPrefix) + key;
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
