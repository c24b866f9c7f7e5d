// The decoded-block cache beside a plain hash map, and the pool's S3-FIFO eviction beside a plain
// LRU of the same cost budget under skewed access traces.
//
// Hit latency: a cursor read that the cache answers (full path: cache key, scope key, shard
// lookup, epoch checks), the read cursor's linked fast path, and a bare pool lookup, against an
// unordered_map<string, shared_ptr> lookup by the same ref key. Eviction: hit ratios (counter
// "hit_ratio") of both policies on one Zipf trace, and on the same trace with one-time scans mixed
// in. Context lookups of per-read bookkeeping are timed on their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <random>
#include <string>
#include <unordered_map>

#include "bench/block_bench.pb.h"
#include "bench/durable_store.h"
#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/block/memstore.h"
#include "db/block/typed.h"

namespace {

using db::block::BlockRef;
using db::block::Context;
using db::block::Cursor;
using db::block::Error;
using db::block::Result;

// A small record that the cache may hand out without copying.
class Page final : public db::block::RecordBlock<bench::block::Fan>,
                   public db::block::BlockWithRefs,
                   public db::block::DecodedBlockCacheable,
                   public db::block::DecodedBlockShareable {
 public:
  Page() = default;
  explicit Page(std::string text) { rec.text = std::move(text); }
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override {
    if (id == 0) return nullptr;
    if (rec.children.size() < id) rec.children.resize(id);
    rec.children[id - 1] =
        ref ? proto::runtime::Owned<BlockRef>(db::block::CloneRef(*ref)) : nullptr;
    return nullptr;
  }
  db::block::Ctor GetBlockRefCtor(uint32_t) override {
    return [] { return std::make_shared<Page>(); };
  }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override {
    std::map<uint32_t, const BlockRef*> out;
    for (size_t i = 0; i < rec.children.size(); ++i) out.emplace(i + 1, rec.children[i].get());
    return out;
  }
  std::string_view DecodedBlockCacheTypeKey() const override { return "bench.Page"; }
};

using bench::DurableStore;

struct Fixture {
  std::shared_ptr<DurableStore> store = std::make_shared<DurableStore>();
  db::block::RefPtr root;
  db::block::DecodedBlockCachePtr cache = db::block::NewDecodedBlockCache();
  db::block::TxPtr tx;
  Cursor at;

  Fixture() {
    auto [wtx, c] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    c.SetBlock(std::make_shared<Page>("root page"), true);
    c.FollowRef(1, nullptr).SetBlock(std::make_shared<Page>("child page"), true);
    root = wtx->Write(base::context::Background(), false).ref;
    std::tie(tx, at) = db::block::NewTransaction(store, nullptr, root, nullptr);
    tx->SetReadOnly();
    tx->SetDecodedBlockCache(cache);
    // Warm the cache.
    (void)at.Unmarshal(base::context::Background(), [] { return std::make_shared<Page>(); });
  }
};

void BM_CacheHit_CursorRead(benchmark::State& state) {
  Fixture f;
  auto ctx = base::context::Background();
  db::block::Ctor ctor = [] { return std::make_shared<Page>(); };
  for (auto _ : state) {
    // A fresh node each time, so every read goes to the cache.
    auto n = std::make_shared<db::block::Node>();
    n->ref = f.root;
    Cursor c(f.tx, nullptr, std::move(n));
    auto b = c.Unmarshal(ctx, ctor);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_CacheHit_CursorRead);

void BM_CacheHit_ReadCursor(benchmark::State& state) {
  Fixture f;
  auto ctx = base::context::Background();
  auto rc = db::block::NewReadCursor(ctx, f.at, f.root.get());
  (void)db::block::UnmarshalReadBlock<Page>(ctx, *rc);  // fills the link
  for (auto _ : state) {
    auto b = db::block::UnmarshalReadBlock<Page>(ctx, *rc);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_CacheHit_ReadCursor);

void BM_CacheHit_PoolGet(benchmark::State& state) {
  Fixture f;
  Page probe;
  auto key = db::block::DecodedBlockCacheKeyFor(f.root.get(), &probe, nullptr);
  std::string pk = f.cache->cacheKey(*key);
  auto& pool = db::block::SharedDecodedBlockPool();
  for (auto _ : state) {
    auto e = pool.Get(pk);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CacheHit_PoolGet);

// The peer: a plain hash map from the ref key to the decoded object.
void BM_CacheHit_HashMapPeer(benchmark::State& state) {
  Fixture f;
  std::unordered_map<std::string, std::shared_ptr<db::block::Object>> map;
  map.emplace(db::block::MarshalKey(f.root.get()), std::make_shared<Page>("root page"));
  for (int i = 0; i < 1000; i++) {
    auto r = db::block::BuildBlockRef("filler " + std::to_string(i), nullptr);
    map.emplace(db::block::MarshalKey(&*r), std::make_shared<Page>());
  }
  for (auto _ : state) {
    auto it = map.find(db::block::MarshalKey(f.root.get()));
    std::shared_ptr<db::block::Object> obj = it->second;
    benchmark::DoNotOptimize(obj);
  }
}
BENCHMARK(BM_CacheHit_HashMapPeer);

// --- eviction ---------------------------------------------------------------------------------

// Zipf(s) over n keys; with scan_every > 0, every scan_every accesses one key never seen again.
std::vector<uint64_t> Trace(size_t len, size_t n, double s, size_t scan_every, uint64_t seed) {
  std::vector<double> cdf(n);
  double sum = 0;
  for (size_t i = 0; i < n; i++) cdf[i] = (sum += 1.0 / std::pow(double(i + 1), s));
  for (double& c : cdf) c /= sum;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<uint64_t> out;
  out.reserve(len);
  uint64_t fresh = n;
  for (size_t i = 0; i < len; i++) {
    if (scan_every && i % scan_every == 0) {
      for (int j = 0; j < 4; j++) out.push_back(fresh++);
      continue;
    }
    out.push_back(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
  }
  return out;
}

// A plain LRU by entry cost.
class Lru {
 public:
  explicit Lru(int64_t budget) : budget_(budget) {}
  bool Get(uint64_t k) {
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    return true;
  }
  void Put(uint64_t k, int64_t cost) {
    order_.push_front({k, cost});
    map_[k] = order_.begin();
    used_ += cost;
    while (used_ > budget_) {
      used_ -= order_.back().second;
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  int64_t budget_, used_ = 0;
  std::list<std::pair<uint64_t, int64_t>> order_;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, int64_t>>::iterator> map_;
};

constexpr int64_t kEntryCost = 4096;
constexpr size_t kKeys = 20000;

void RunEviction(benchmark::State& state, bool s3fifo, size_t scan_every) {
  // One shard holding a tenth of the keys.
  int64_t budget = kEntryCost * static_cast<int64_t>(kKeys / 10);
  auto trace = Trace(200000, kKeys, 0.9, scan_every, 7);
  uint64_t hits = 0, total = 0;
  for (auto _ : state) {
    hits = total = 0;
    db::block::DecodedBlockPool pool({budget, false});
    Lru lru(budget / static_cast<int64_t>(pool.ShardCount()) * pool.ShardCount());
    auto obj = std::make_shared<db::block::RefBlock>();
    for (uint64_t k : trace) {
      std::string key = std::to_string(k);
      bool hit = s3fifo ? pool.Get(key).has_value() : lru.Get(k);
      if (hit) {
        hits++;
      } else if (s3fifo) {
        pool.Put(key, "", kEntryCost, obj, nullptr, 0, 0, 0);
      } else {
        lru.Put(k, kEntryCost);
      }
      total++;
    }
  }
  state.counters["hit_ratio"] = double(hits) / double(total);
}

void BM_Eviction_Zipf_S3FIFO(benchmark::State& s) { RunEviction(s, true, 0); }
void BM_Eviction_Zipf_LRU(benchmark::State& s) { RunEviction(s, false, 0); }
void BM_Eviction_ZipfScans_S3FIFO(benchmark::State& s) { RunEviction(s, true, 3); }
void BM_Eviction_ZipfScans_LRU(benchmark::State& s) { RunEviction(s, false, 3); }
BENCHMARK(BM_Eviction_Zipf_S3FIFO)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eviction_Zipf_LRU)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eviction_ZipfScans_S3FIFO)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eviction_ZipfScans_LRU)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- context lookups of per-read bookkeeping ---------------------------------------------------

// A context eight values and two cancel scopes deep, as a read below a few layers sees it.
Context DeepContext(Context ctx = base::context::Background()) {
  static const base::context::Key<int> keys[8] = {
      base::context::Key<int>("a"), base::context::Key<int>("b"), base::context::Key<int>("c"),
      base::context::Key<int>("d"), base::context::Key<int>("e"), base::context::Key<int>("f"),
      base::context::Key<int>("g"), base::context::Key<int>("h")};
  for (int i = 0; i < 8; i++) {
    if (i % 4 == 0) ctx = base::context::WithCancel(ctx).first;
    ctx = base::context::WithValue(ctx, keys[i], i);
  }
  return ctx;
}

void BM_ContextBookkeeping_Absent(benchmark::State& state) {
  Context ctx = DeepContext();
  for (auto _ : state) {
    // The pieces one read looks for: counter, logger, hold, cache, front cache.
    benchmark::DoNotOptimize(db::block::ContextReadCounter(ctx));
    benchmark::DoNotOptimize(db::block::GetAccessLogger(ctx));
    benchmark::DoNotOptimize(db::block::DecodedBlockCacheFromContext(ctx));
    benchmark::DoNotOptimize(db::block::DecodedBlockFrontCacheFromContext(ctx));
    benchmark::DoNotOptimize(db::block::ReadOperationStore(ctx));
  }
}
BENCHMARK(BM_ContextBookkeeping_Absent);

void BM_ContextBookkeeping_Present(benchmark::State& state) {
  // The counter sits below the whole chain, so the lookup walks all of it.
  auto [bottom, counter] = db::block::WithReadCounter(base::context::Background());
  Context ctx = DeepContext(bottom);
  for (auto _ : state) benchmark::DoNotOptimize(db::block::ContextReadCounter(ctx));
}
BENCHMARK(BM_ContextBookkeeping_Present);

}  // namespace
