#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/block/gc/collector.h"
#include "db/block/gc/keys.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/volume/common/kvtx/testing_test.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
using testing::Backing;
using testing::Known;
using testing::Node;
namespace gc = block::gc;

// A memory store that always reports a waiting writer.
class BusyStore final : public ::db::kvtx::Store,
                        public ::db::kvtx::AtomicCommitStore,
                        public ::db::kvtx::WriterQueueStore {
 public:
  Result<::db::kvtx::TxPtr> NewTransaction(const Context& ctx, bool write) override {
    return mem.NewTransaction(ctx, write);
  }
  bool SupportsAtomicCommit() const override { return true; }
  bool WritersWaiting() const override { return true; }
  ::db::kvtx::inmem::Store mem;
};

TEST(Sweep, UnreferencedCandidates) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "writers always waiting" : "no waiting writers");
    std::shared_ptr<::db::kvtx::Store> kv;
    kv = busy ? std::shared_ptr<::db::kvtx::Store>(std::make_shared<BusyStore>())
              : std::make_shared<::db::kvtx::inmem::Store>();
    auto v = NewVolume(Background(), "s", testing::DiskLayout(), kv, nullptr, false, false,
                       nullptr, nullptr);
    ASSERT_TRUE(v);
    Volume& vol = **v;
    auto graph = vol.GetRefGraph();
    const Context ctx = Background();
    auto opts = Known();
    auto blk = vol.PrepareOwnedBlock(ctx, "", "swept block", &opts);
    ASSERT_TRUE(blk);
    std::string u(gc::kUnreferenced);
    // "group:a" is queued and holds a group that nothing else holds; the block is queued;
    // "group:s" is queued but held by "group:h" (a stale marker).
    ASSERT_FALSE(graph->AddRef(ctx, u, Node(blk->ref)));
    ASSERT_FALSE(graph->AddRef(ctx, "group:a", "group:child"));
    ASSERT_FALSE(graph->AddRef(ctx, u, "group:a"));
    ASSERT_FALSE(graph->AddRef(ctx, "group:h", "group:s"));
    ASSERT_FALSE(graph->AddRef(ctx, u, "group:s"));
    std::vector<std::string> cands = {std::string(gc::kGCRoot), u,        "group:a", "group:a",
                                      Node(blk->ref),           "group:s", "group:none"};
    auto swept = vol.SweepUnreferenced(ctx, *graph, cands);
    ASSERT_TRUE(swept) << swept.error().Message();
    EXPECT_EQ(*swept, (std::vector<std::string>{"group:a", Node(blk->ref)}));
    EXPECT_TRUE(graph->GetOutgoingRefs(ctx, "group:a")->empty());
    // The swept block went with its records; the swept group's child is queued in turn.
    EXPECT_FALSE(*vol.GetBlockExists(ctx, blk->ref));
    auto queue = graph->GetUnreferencedNodes(ctx);
    ASSERT_TRUE(queue);
    EXPECT_EQ(*queue, std::vector<std::string>{"group:child"});
    EXPECT_EQ(*graph->GetIncomingRefs(ctx, "group:s"), std::vector<std::string>{"group:h"});
    auto next = vol.SweepUnreferenced(ctx, *graph, *queue);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, std::vector<std::string>{"group:child"});

    // Another graph's operations are refused.
    auto plain = std::make_shared<gc::RefGraph>(kv);
    EXPECT_TRUE(base::errors::Is(vol.SweepUnreferenced(ctx, *plain, cands).error(),
                                 gc::ErrAtomicSweepUnsupported()));
    auto [h, ch] = vol.GetHealthSnapshotWithWait();
    EXPECT_EQ(h.gc_phase, VOLUME_GC_PHASE_IDLE);
    ASSERT_FALSE(vol.Maintenance(ctx));
    EXPECT_EQ(vol.GetHealthSnapshotWithWait().first.gc_phase, VOLUME_GC_PHASE_IDLE);
  }
}

TEST(Sweep, BlocksStoredInOrderAcrossBatches) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  const Context ctx = Background();
  std::vector<std::string> names;
  std::vector<bool> want;
  auto opts = Known();
  for (int i = 0; i < 1100; ++i) {
    if (i % 3 == 0) {
      names.push_back("object:" + std::to_string(i));
      want.push_back(true);
      continue;
    }
    std::string d = "b" + std::to_string(i);
    auto ref = block::BuildBlockRef(d, nullptr);
    if (i % 3 == 1) {
      ASSERT_TRUE((*v)->PutBlock(ctx, d, &opts));
    }
    names.push_back(Node(*ref));
    want.push_back(i % 3 == 1);
  }
  auto got = (*v)->BlocksStored(ctx, names);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

// The randomized model: writers put trees of blocks into their buckets through owned puts, drop
// and adopt roots, set and clear named roots (some on blocks put through a stage), pin and
// unpin roots, while a sweeper runs collector passes (full and minor block passes). An oracle
// keeps what the buckets, their named roots and the pins hold; no block it reaches may ever be
// missing, and after the writers stop every block it does not reach must be gone.
struct VolumeModel {
  int writers = 3;
  int steps = 120;
  uint64_t seed = std::random_device{}();
  Volume* vol = nullptr;

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::string> data;
  std::vector<std::set<std::string>> roots;
  // Per writer: its named bucket roots and the root pins it holds.
  std::vector<std::map<std::string, std::string>> named;
  std::vector<std::vector<std::pair<std::string, block::ReleaseFunc>>> pins;
  std::vector<std::vector<std::string>> dropped;  // per writer: roots it released
  std::vector<std::string> violations;
  std::vector<std::unique_ptr<std::mutex>> locks;

  std::set<std::string> Reachable(int only = -1) {
    std::set<std::string> seen;
    std::vector<std::string> stack;
    for (int w = 0; w < writers; ++w) {
      if (only >= 0 && w != only) continue;
      stack.insert(stack.end(), roots[w].begin(), roots[w].end());
      for (const auto& [_, n] : named[w]) stack.push_back(n);
      for (const auto& [n, _] : pins[w]) stack.push_back(n);
    }
    while (!stack.empty()) {
      std::string n = stack.back();
      stack.pop_back();
      if (!seen.insert(n).second) continue;
      for (const auto& c : children[n]) stack.push_back(c);
    }
    return seen;
  }
  void Violation(std::string v) {
    std::lock_guard lk(mu);
    violations.push_back(std::move(v));
  }

  void Writer(int w) {
    std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(w));
    const Context ctx = Background();
    std::string bucket = "w" + std::to_string(w);
    int n = 0;
    for (int step = 0; step < steps; ++step) {
      std::lock_guard own(*locks[w]);
      int r = static_cast<int>(rng() % 100);
      if (r >= 85) {
        Hold(w, r, rng);
      } else if (r < 45) {
        // A new block over up to three reachable blocks of this writer, and new leaves.
        std::vector<std::string> kids;
        {
          std::lock_guard lk(mu);
          auto reach = Reachable(w);
          std::vector<std::string> pool(reach.begin(), reach.end());
          for (int i = 0; !pool.empty() && i < static_cast<int>(rng() % 4); ++i) {
            kids.push_back(pool[rng() % pool.size()]);
          }
        }
        int leaves = static_cast<int>(rng() % 3);
        std::vector<block::PutBatchEntry> batch;
        for (int i = 0; i < leaves; ++i) {
          block::PutBatchEntry e;
          e.Data = bucket + "-leaf" + std::to_string(n++);
          e.Ref = *block::BuildBlockRef(e.Data, nullptr);
          e.RefsKnown = true;
          kids.push_back(Node(e.Ref));
          batch.push_back(std::move(e));
        }
        std::sort(kids.begin(), kids.end());
        kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
        std::string d = bucket + "-node" + std::to_string(n++);
        block::PutOpts opts = Known();
        for (const auto& k : kids) opts.refs.emplace_back(*gc::ParseBlockIRI(k));
        {
          std::lock_guard lk(mu);
          for (const auto& e : batch) {
            children[Node(e.Ref)] = {};
            data[Node(e.Ref)] = e.Data;
          }
          auto ref = block::BuildBlockRef(d, nullptr);
          children[Node(*ref)] = kids;
          data[Node(*ref)] = d;
        }
        if (!batch.empty()) {
          auto put = vol->PrepareOwnedBlockBatch(ctx, bucket, batch);
          if (!put) {
            Violation("leaf batch: " + put.error().Message());
            continue;
          }
        }
        auto put = vol->PrepareOwnedBlock(ctx, bucket, d, &opts);
        if (!put) {
          Violation("put: " + put.error().Message());
          continue;
        }
        std::lock_guard lk(mu);
        for (const auto& k : kids) roots[w].erase(k);
        roots[w].insert(Node(put->ref));
      } else if (r < 55) {
        Reput(w, rng);
      } else if (r < 65) {
        std::string root;
        {
          std::lock_guard lk(mu);
          if (roots[w].empty()) continue;
          auto it = roots[w].begin();
          std::advance(it, static_cast<long>(rng() % roots[w].size()));
          root = *it;
          roots[w].erase(it);
          dropped[w].push_back(root);
        }
        if (Error e = vol->GetRefGraph()->RemoveRef(ctx, "bucket:" + bucket, root)) {
          Violation("release: " + e.Message());
        }
      } else if (r < 77) {
        // Adopt a block of another writer while it waits.
        int j = static_cast<int>(rng() % writers);
        if (j == w) continue;
        std::unique_lock other(*locks[j], std::try_to_lock);
        if (!other.owns_lock()) continue;
        std::string t, d;
        block::PutOpts opts = Known();
        {
          std::lock_guard lk(mu);
          auto reach = Reachable(j);
          if (reach.empty()) continue;
          std::vector<std::string> pool(reach.begin(), reach.end());
          t = pool[rng() % pool.size()];
          d = data[t];
          for (const auto& k : children[t]) opts.refs.emplace_back(*gc::ParseBlockIRI(k));
        }
        auto put = vol->PrepareOwnedBlock(ctx, bucket, d, &opts);
        if (!put) {
          Violation("adopt: " + put.error().Message());
          continue;
        }
        if (!put->existed) Violation("an adopted block was gone: " + t);
        std::lock_guard lk(mu);
        for (const auto& k : children[t]) roots[w].erase(k);
        roots[w].insert(t);
      } else {
        // Every block this writer reaches is stored right now.
        std::set<std::string> reach;
        {
          std::lock_guard lk(mu);
          reach = Reachable(w);
        }
        for (const auto& b : reach) {
          auto ex = vol->GetBlockExists(ctx, *gc::ParseBlockIRI(b));
          if (!ex || !*ex) Violation("a held block was missing: " + b);
        }
      }
    }
  }

  // Named roots (some set on a block put through a stage), cleared roots, root pins and their
  // releases.
  void Hold(int w, int r, std::mt19937_64& rng) {
    const Context ctx = Background();
    std::string bucket = "w" + std::to_string(w);
    std::string name = "r" + std::to_string(rng() % 3);
    std::string pick;
    {
      std::lock_guard lk(mu);
      auto reach = Reachable(w);
      if (!reach.empty()) {
        auto it = reach.begin();
        std::advance(it, static_cast<long>(rng() % reach.size()));
        pick = *it;
      }
    }
    if (r < 91) {
      if (pick.empty()) return;
      if (rng() % 2 == 0) {
        // A new block over pick, staged first and then made the root.
        auto st = vol->OpenStage(ctx);
        if (!st) return Violation("open stage: " + st.error().Message());
        std::string d = bucket + "-staged" + std::to_string(rng());
        block::PutOpts opts = Known({*gc::ParseBlockIRI(pick)});
        auto ref = block::BuildBlockRef(d, nullptr);
        {
          std::lock_guard lk(mu);
          children[Node(*ref)] = {pick};
          data[Node(*ref)] = d;
        }
        auto put = vol->PrepareStagedBlock(ctx, st->id, d, &opts);
        if (!put) return Violation("staged put: " + put.error().Message());
        pick = Node(put->ref);
        if (Error e = vol->SetBucketRoots(ctx, bucket, {},
                                          std::vector<block::NamedRoot>{{name, put->ref}})) {
          return Violation("staged root: " + e.Message());
        }
        st->release();
      } else if (Error e = vol->SetBucketRoots(
                     ctx, bucket, {},
                     std::vector<block::NamedRoot>{{name, *gc::ParseBlockIRI(pick)}})) {
        return Violation("set root: " + e.Message());
      }
      std::lock_guard lk(mu);
      named[w][name] = pick;
      roots[w].erase(pick);  // the root owner's hold replaces the bucket's own
    } else if (r < 94) {
      if (Error e = vol->SetBucketRoots(ctx, bucket, {},
                                        std::vector<block::NamedRoot>{{name, {}}})) {
        return Violation("clear root: " + e.Message());
      }
      std::lock_guard lk(mu);
      named[w].erase(name);
    } else if (r < 97) {
      if (pick.empty()) return;
      auto pin = vol->PinBucketRoot(ctx, *gc::ParseBlockIRI(pick));
      if (!pin) return Violation("pin: " + pin.error().Message());
      std::lock_guard lk(mu);
      pins[w].emplace_back(pick, std::move(*pin));
    } else {
      block::ReleaseFunc release;
      {
        std::lock_guard lk(mu);
        if (pins[w].empty()) return;
        size_t i = rng() % pins[w].size();
        release = std::move(pins[w][i].second);
        pins[w].erase(pins[w].begin() + static_cast<long>(i));
      }
      release();
    }
  }

  // Puts a released root's whole tree again, children first, the way a writer stores blocks
  // that the volume may still hold as garbage.
  void Reput(int w, std::mt19937_64& rng) {
    const Context ctx = Background();
    std::string bucket = "w" + std::to_string(w);
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> blocks;
    std::string root;
    {
      std::lock_guard lk(mu);
      if (dropped[w].empty()) return;
      size_t i = rng() % dropped[w].size();
      root = dropped[w][i];
      dropped[w].erase(dropped[w].begin() + static_cast<long>(i));
      std::set<std::string> seen;
      std::function<void(const std::string&)> visit = [&](const std::string& b) {
        if (!seen.insert(b).second) return;
        for (const auto& c : children[b]) visit(c);
        order.push_back(b);
        blocks[b] = {data[b], children[b]};
      };
      visit(root);
    }
    for (const auto& b : order) {
      block::PutOpts opts = Known();
      for (const auto& k : blocks[b].second) opts.refs.emplace_back(*gc::ParseBlockIRI(k));
      auto put = vol->PrepareOwnedBlock(ctx, bucket, blocks[b].first, &opts);
      if (!put) return Violation("reput: " + put.error().Message());
    }
    std::lock_guard lk(mu);
    for (const auto& b : order) {
      for (const auto& k : blocks[b].second) roots[w].erase(k);
    }
    roots[w].insert(root);
  }

  Error Pass(int pass) {
    const Context ctx = Background();
    if (pass % 2 == 1) {
      gc::Stats st;
      return vol->SweepYoungBlocks(ctx, *vol->GetRefGraph(), st);
    }
    gc::Collector c(vol->GetRefGraph(), std::static_pointer_cast<block::StoreOps>(
                                            vol->shared_from_this()));
    return c.Collect(ctx, true, {}).second;
  }

  void Run() {
    SCOPED_TRACE("seed " + std::to_string(seed));
    roots.resize(writers);
    named.resize(writers);
    pins.resize(writers);
    dropped.resize(writers);
    for (int w = 0; w < writers; ++w) locks.push_back(std::make_unique<std::mutex>());
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
      for (int pass = 0; !done.load(); ++pass) {
        if (Error e = Pass(pass)) Violation("sweep: " + e.Message());
      }
    });
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w) ts.emplace_back([this, w] { Writer(w); });
    for (auto& t : ts) t.join();
    done = true;
    sweeper.join();
    for (int pass = 0; pass < 8; ++pass) {
      if (Error e = Pass(pass)) Violation("final sweep: " + e.Message());
    }
    const Context ctx = Background();
    std::lock_guard lk(mu);
    for (const auto& v : violations) ADD_FAILURE() << v;
    auto reach = Reachable();
    int gone = 0;
    for (const auto& [node, _] : data) {
      auto ex = vol->GetBlockExists(ctx, *gc::ParseBlockIRI(node));
      ASSERT_TRUE(ex);
      if (reach.contains(node)) {
        EXPECT_TRUE(*ex) << "lost " << node;
      } else {
        EXPECT_FALSE(*ex) << "left " << node;
        ++gone;
      }
    }
    EXPECT_GT(gone, 0);
  }
};

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

TEST(Sweep, ModelOverMemoryAndDisk) {
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    Backing b = disk ? Backing::Disk("model") : Backing::Mem();
    auto v = testing::Open(b);
    ASSERT_TRUE(v);
    VolumeModel m;
    m.vol = v->get();
    m.steps = EnvInt("VOLUME_MODEL_STEPS", disk ? 60 : 120);
    m.writers = EnvInt("VOLUME_MODEL_WRITERS", 3);
    if (const char* s = std::getenv("VOLUME_MODEL_SEED")) m.seed = std::strtoull(s, nullptr, 10);
    m.Run();
    ASSERT_FALSE((*v)->Close());
  }
}

}  // namespace
}  // namespace db::volume::common::kvtx
