// The key-value trees kept in blocks (Merkle search tree, IAVL) over a memory block store whose
// reads count as durable (so the decoded-block cache keeps pages), beside std::map (the in-memory
// floor) and LMDB: point reads, batch reads, scans, batch writes, and the bulk build beside sorting
// the same keys. OST_KVTREE_N sets the key count (default 10^6).
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "bench/durable_store.h"
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/okra/okra.h"

namespace {

namespace bk = db::block;
namespace okra = db::kvtx::block::okra;
namespace iavl = db::kvtx::block::iavl;
using base::context::Background;
using base::errors::Error;

size_t N() {
  static size_t n = [] {
    const char* e = std::getenv("OST_KVTREE_N");
    return e ? static_cast<size_t>(std::atoll(e)) : size_t{1000000};
  }();
  return n;
}

std::string Key(size_t i) {
  char b[32];
  snprintf(b, sizeof b, "key%012zu", (i * 2654435761u) % (N() * 4));
  return b;
}

const std::vector<std::string>& Keys() {
  static std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (size_t i = 0; i < N(); ++i) k.push_back(Key(i));
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  }();
  return keys;
}

std::string Value(size_t i) { return "value-" + std::to_string(i); }

struct Trees {
  std::shared_ptr<bench::DurableStore> store = std::make_shared<bench::DurableStore>();
  bk::RefPtr okra_root;
  bk::RefPtr iavl_root;
  std::map<std::string, std::string> map;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string dir;

  Trees() {
    auto ctx = Background();
    const auto& keys = Keys();
    {
      auto [btx, c] = bk::NewTransaction(store, nullptr, nullptr, nullptr);
      auto t = std::move(*okra::NewTxWithInlineValues(ctx, c, btx, true, nullptr));
      size_t i = 0;
      Error err = t->ReplaceAll(ctx, [&](const auto& yield) {
        for (i = 0; i < keys.size(); ++i) {
          std::string v = Value(i);
          if (!yield(std::pair<std::string_view, std::string_view>{keys[i], v})) return;
        }
      });
      if (err || t->Commit(ctx)) std::abort();
      okra_root = t->RootCursor().GetRef();
    }
    {
      auto [btx, c] = bk::NewTransaction(store, nullptr, nullptr, nullptr);
      auto t = std::move(*iavl::NewTx(ctx, c, btx, true, nullptr));
      for (size_t i = 0; i < keys.size(); ++i) {
        if (t->Set(ctx, keys[i], Value(i))) std::abort();
        if (i % 20000 == 19999) {
          // Write what is built so far and go on from the written root.
          auto res = btx->WriteAtRoot(ctx, true, nullptr);
          if (res.err) std::abort();
          t->Discard();
          auto [b2, c2] = bk::NewTransaction(store, nullptr, res.ref, nullptr);
          btx = b2;
          t = std::move(*iavl::NewTx(ctx, c2, b2, true, nullptr));
        }
      }
      auto res = btx->WriteAtRoot(ctx, true, nullptr);
      if (res.err) std::abort();
      iavl_root = res.ref;
    }
    for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], Value(i));
    dir = std::filesystem::temp_directory_path() / ("kvtree-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(8) << 30);
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644)) std::abort();
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi);
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string v = Value(i);
      MDB_val kk{keys[i].size(), const_cast<char*>(keys[i].data())}, vv{v.size(), v.data()};
      mdb_put(t, dbi, &kk, &vv, MDB_APPEND);
    }
    if (mdb_txn_commit(t)) std::abort();
  }
  ~Trees() {
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<okra::Tx> OkraRead(const bk::DecodedBlockCachePtr& cache) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, okra_root, nullptr);
    btx->SetReadOnly();
    btx->SetDecodedBlockCache(cache);
    return std::move(*okra::NewTx(Background(), c, btx, false, nullptr));
  }
  std::unique_ptr<iavl::Tx> IavlRead(const bk::DecodedBlockCachePtr& cache) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, iavl_root, nullptr);
    btx->SetReadOnly();
    btx->SetDecodedBlockCache(cache);
    return std::move(*iavl::NewTx(Background(), c, btx, false, nullptr));
  }
};

Trees& T() {
  static Trees* t = new Trees();
  return *t;
}

const std::string& RandomKey(std::mt19937& rng) { return Keys()[rng() % Keys().size()]; }

void BM_PointRead_Okra(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().OkraRead(cache);
  std::mt19937 rng(1);
  for (auto _ : s) benchmark::DoNotOptimize(t->Get(Background(), RandomKey(rng)));
}
void BM_PointRead_Iavl(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().IavlRead(cache);
  std::mt19937 rng(1);
  for (auto _ : s) benchmark::DoNotOptimize(t->Get(Background(), RandomKey(rng)));
}
void BM_PointRead_Map(benchmark::State& s) {
  auto& m = T().map;
  std::mt19937 rng(1);
  for (auto _ : s) benchmark::DoNotOptimize(m.find(RandomKey(rng)));
}
void BM_PointRead_Lmdb(benchmark::State& s) {
  auto& tr = T();
  MDB_txn* t;
  mdb_txn_begin(tr.env, nullptr, MDB_RDONLY, &t);
  std::mt19937 rng(1);
  for (auto _ : s) {
    const std::string& k = RandomKey(rng);
    MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv;
    benchmark::DoNotOptimize(mdb_get(t, tr.dbi, &kk, &vv));
  }
  mdb_txn_abort(t);
}

constexpr size_t kBatch = 1000;

std::vector<std::string> RandomBatch(std::mt19937& rng) {
  std::vector<std::string> b;
  for (size_t i = 0; i < kBatch; ++i) b.push_back(RandomKey(rng));
  return b;
}

template <class Tx>
void batchReadTree(benchmark::State& s, Tx& t) {
  std::mt19937 rng(2);
  for (auto _ : s) {
    s.PauseTiming();
    auto b = RandomBatch(rng);
    s.ResumeTiming();
    benchmark::DoNotOptimize(t.GetBatch(Background(), b));
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_BatchRead_Okra(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().OkraRead(cache);
  batchReadTree(s, *t);
}
void BM_BatchRead_Iavl(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().IavlRead(cache);
  batchReadTree(s, *t);
}
void BM_BatchRead_Map(benchmark::State& s) {
  auto& m = T().map;
  std::mt19937 rng(2);
  for (auto _ : s) {
    s.PauseTiming();
    auto b = RandomBatch(rng);
    s.ResumeTiming();
    for (auto& k : b) benchmark::DoNotOptimize(m.find(k));
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_BatchRead_Lmdb(benchmark::State& s) {
  auto& tr = T();
  std::mt19937 rng(2);
  for (auto _ : s) {
    s.PauseTiming();
    auto b = RandomBatch(rng);
    s.ResumeTiming();
    MDB_txn* t;
    mdb_txn_begin(tr.env, nullptr, MDB_RDONLY, &t);
    for (auto& k : b) {
      MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv;
      benchmark::DoNotOptimize(mdb_get(t, tr.dbi, &kk, &vv));
    }
    mdb_txn_abort(t);
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}

template <class Tx>
void scanTree(benchmark::State& s, Tx& t) {
  std::mt19937 rng(3);
  for (auto _ : s) {
    auto it = t.Iterate(Background(), "", true, false);
    (void)it->Seek(RandomKey(rng));
    for (size_t n = 0; n < kBatch && it->Valid(); ++n) {
      benchmark::DoNotOptimize(it->Value());
      it->Next();
    }
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_Scan_Okra(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().OkraRead(cache);
  scanTree(s, *t);
}
void BM_Scan_Iavl(benchmark::State& s) {
  auto cache = bk::NewDecodedBlockCache();
  auto t = T().IavlRead(cache);
  scanTree(s, *t);
}
void BM_Scan_Map(benchmark::State& s) {
  auto& m = T().map;
  std::mt19937 rng(3);
  for (auto _ : s) {
    auto it = m.lower_bound(RandomKey(rng));
    for (size_t n = 0; n < kBatch && it != m.end(); ++n, ++it) benchmark::DoNotOptimize(it->second);
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_Scan_Lmdb(benchmark::State& s) {
  auto& tr = T();
  std::mt19937 rng(3);
  for (auto _ : s) {
    MDB_txn* t;
    mdb_txn_begin(tr.env, nullptr, MDB_RDONLY, &t);
    MDB_cursor* c;
    mdb_cursor_open(t, tr.dbi, &c);
    const std::string& k = RandomKey(rng);
    MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv;
    size_t n = 0;
    for (int rc = mdb_cursor_get(c, &kk, &vv, MDB_SET_RANGE); rc == 0 && n < kBatch;
         rc = mdb_cursor_get(c, &kk, &vv, MDB_NEXT), ++n) {
      benchmark::DoNotOptimize(vv.mv_data);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(t);
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}

std::vector<db::kvtx::WriteBatchEntry> WriteBatch(std::mt19937& rng) {
  std::vector<db::kvtx::WriteBatchEntry> b;
  for (size_t i = 0; i < kBatch; ++i)
    b.push_back({RandomKey(rng), "new-" + std::to_string(rng()), false});
  return b;
}

// One batch of writes applied and committed into a tree of N keys.
void BM_BatchWrite_Okra(benchmark::State& s) {
  std::mt19937 rng(4);
  auto& tr = T();
  for (auto _ : s) {
    s.PauseTiming();
    auto b = WriteBatch(rng);
    auto [btx, c] = bk::NewTransaction(tr.store, nullptr, tr.okra_root, nullptr);
    auto t = std::move(*okra::NewTxWithInlineValues(Background(), c, btx, true, nullptr));
    s.ResumeTiming();
    if (t->ApplyWriteBatch(Background(), b) || t->Commit(Background())) std::abort();
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_BatchWrite_Iavl(benchmark::State& s) {
  std::mt19937 rng(4);
  auto& tr = T();
  for (auto _ : s) {
    s.PauseTiming();
    auto b = WriteBatch(rng);
    auto [btx, c] = bk::NewTransaction(tr.store, nullptr, tr.iavl_root, nullptr);
    auto t = std::move(*iavl::NewTx(Background(), c, btx, true, nullptr));
    s.ResumeTiming();
    for (auto& e : b) {
      if (t->Set(Background(), e.key, e.value)) std::abort();
    }
    if (t->Commit(Background())) std::abort();
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_BatchWrite_Map(benchmark::State& s) {
  std::mt19937 rng(4);
  auto m = T().map;
  for (auto _ : s) {
    s.PauseTiming();
    auto b = WriteBatch(rng);
    s.ResumeTiming();
    for (auto& e : b) m[e.key] = e.value;
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}
void BM_BatchWrite_Lmdb(benchmark::State& s) {
  std::mt19937 rng(4);
  auto& tr = T();
  for (auto _ : s) {
    s.PauseTiming();
    auto b = WriteBatch(rng);
    s.ResumeTiming();
    MDB_txn* t;
    mdb_txn_begin(tr.env, nullptr, 0, &t);
    for (auto& e : b) {
      MDB_val kk{e.key.size(), e.key.data()}, vv{e.value.size(), e.value.data()};
      mdb_put(t, tr.dbi, &kk, &vv, 0);
    }
    if (mdb_txn_commit(t)) std::abort();
  }
  s.SetItemsProcessed(s.iterations() * kBatch);
}

// The whole tree built from sorted keys, beside sorting the same keys.
void BM_BulkBuild_Okra(benchmark::State& s) {
  const auto& keys = Keys();
  for (auto _ : s) {
    auto store = std::make_shared<bk::MemStore>();
    auto [btx, c] = bk::NewTransaction(store, nullptr, nullptr, nullptr);
    auto t = std::move(*okra::NewTxWithInlineValues(Background(), c, btx, true, nullptr));
    Error err = t->ReplaceAll(Background(), [&](const auto& yield) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!yield(std::pair<std::string_view, std::string_view>{keys[i], keys[i]})) return;
      }
    });
    if (err || t->Commit(Background())) std::abort();
  }
  s.SetItemsProcessed(s.iterations() * keys.size());
}
void BM_BulkBuild_Sort(benchmark::State& s) {
  std::vector<std::string> shuffled = Keys();
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  for (auto _ : s) {
    s.PauseTiming();
    auto k = shuffled;
    s.ResumeTiming();
    std::sort(k.begin(), k.end());
    benchmark::DoNotOptimize(k.data());
  }
  s.SetItemsProcessed(s.iterations() * shuffled.size());
}

BENCHMARK(BM_PointRead_Okra);
BENCHMARK(BM_PointRead_Iavl);
BENCHMARK(BM_PointRead_Map);
BENCHMARK(BM_PointRead_Lmdb);
BENCHMARK(BM_BatchRead_Okra);
BENCHMARK(BM_BatchRead_Iavl);
BENCHMARK(BM_BatchRead_Map);
BENCHMARK(BM_BatchRead_Lmdb);
BENCHMARK(BM_Scan_Okra);
BENCHMARK(BM_Scan_Iavl);
BENCHMARK(BM_Scan_Map);
BENCHMARK(BM_Scan_Lmdb);
BENCHMARK(BM_BatchWrite_Okra);
BENCHMARK(BM_BatchWrite_Iavl);
BENCHMARK(BM_BatchWrite_Map);
BENCHMARK(BM_BatchWrite_Lmdb);
BENCHMARK(BM_BulkBuild_Okra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkBuild_Sort)->Unit(benchmark::kMillisecond);

}  // namespace
