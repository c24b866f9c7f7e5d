// The key-value layer: the persistent ordered map against std::map, the transaction runner's
// cost per transaction on the in-memory store, and the deferred write overlay against writing a
// std::map directly.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/kvtx/deferred/deferred.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"
#include "util/ptree/ptree.h"

namespace {

using db::kvtx::Context;
using db::kvtx::Error;

std::vector<uint64_t> Keys(size_t n) {
  std::vector<uint64_t> keys(n);
  std::mt19937_64 rng(42);
  for (auto& k : keys) k = rng();
  return keys;
}

std::string StrKey(size_t i) {
  char buf[24];
  snprintf(buf, sizeof buf, "key/%012zu", i);
  return buf;
}

// ---- Ordered maps ----

template <class M>
void Insert(M& m, uint64_t k, uint64_t v);
template <>
void Insert(std::map<uint64_t, uint64_t>& m, uint64_t k, uint64_t v) {
  m.insert_or_assign(k, v);
}
template <>
void Insert(util::ptree::Map<uint64_t, uint64_t>& m, uint64_t k, uint64_t v) {
  m.Set(k, v);
}

template <class M>
void BM_Insert(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  for (auto _ : state) {
    M m;
    for (auto k : keys) Insert(m, k, k);
    benchmark::DoNotOptimize(&m);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_Insert<std::map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);
BENCHMARK(BM_Insert<util::ptree::Map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);

const uint64_t* Find(const std::map<uint64_t, uint64_t>& m, uint64_t k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}
const uint64_t* Find(const util::ptree::Map<uint64_t, uint64_t>& m, uint64_t k) {
  return m.Find(k);
}

template <class M>
void BM_Lookup(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  M m;
  for (auto k : keys) Insert(m, k, k);
  std::mt19937 rng(7);
  std::vector<uint64_t> probes(4096);
  for (auto& p : probes) p = keys[rng() % keys.size()];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Find(m, probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup<std::map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);
BENCHMARK(BM_Lookup<util::ptree::Map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);

// A snapshot alone: copying std::map against sharing the persistent map's root.
template <class M>
void BM_Snapshot(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  M m;
  for (auto k : keys) Insert(m, k, k);
  for (auto _ : state) {
    M snap = m;
    benchmark::DoNotOptimize(&snap);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snapshot<std::map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);
BENCHMARK(BM_Snapshot<util::ptree::Map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);

// A snapshot: a copy of std::map, against a constant-time share of the persistent map. Each
// iteration then writes one key, so the persistent map pays its path copy too.
template <class M>
void BM_SnapshotAndWrite(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  M m;
  for (auto k : keys) Insert(m, k, k);
  size_t i = 0;
  for (auto _ : state) {
    M snap = m;
    Insert(m, keys[i % keys.size()], i);
    ++i;
    benchmark::DoNotOptimize(&snap);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotAndWrite<std::map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);
BENCHMARK(BM_SnapshotAndWrite<util::ptree::Map<uint64_t, uint64_t>>)->Arg(1 << 10)->Arg(1 << 17);

// ---- Runner ----

void BM_TxByHand(benchmark::State& state) {
  db::kvtx::inmem::Store store;
  auto ctx = base::context::Background();
  size_t i = 0;
  for (auto _ : state) {
    auto tx = *store.NewTransaction(ctx, true);
    (void)tx->Set(ctx, StrKey(i++ & 1023), "value");
    (void)tx->Commit(ctx);
    tx->Discard();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxByHand);

void BM_TxThroughRunner(benchmark::State& state) {
  db::kvtx::inmem::Store store;
  auto ctx = base::context::Background();
  size_t i = 0;
  for (auto _ : state) {
    (void)db::kvtx::RunTransaction(ctx, store, true, [&](const Context& c, db::kvtx::Tx& tx) {
      return tx.Set(c, StrKey(i++ & 1023), "value");
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxThroughRunner);

void BM_TxThroughOptimisticRunner(benchmark::State& state) {
  db::kvtx::inmem::Store store;
  auto ctx = base::context::Background();
  size_t i = 0;
  for (auto _ : state) {
    (void)db::kvtx::RunOptimisticTransaction(ctx, store, [&](const Context& c, db::kvtx::Tx& tx) {
      return tx.Set(c, StrKey(i++ & 1023), "value");
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxThroughOptimisticRunner);

// ---- Deferred overlay ----

void BM_StdMapWrites(benchmark::State& state) {
  const size_t n = state.range(0);
  for (auto _ : state) {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < n; ++i) m[StrKey((i * 7919) % n)] = "value";
    benchmark::DoNotOptimize(&m);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdMapWrites)->Arg(1 << 14);

void BM_OverlayWrites(benchmark::State& state) {
  const size_t n = state.range(0);
  auto ctx = base::context::Background();
  for (auto _ : state) {
    db::kvtx::inmem::Store store;
    auto tx = *store.NewTransaction(ctx, true);
    auto* batch = dynamic_cast<db::kvtx::WriteBatchTxOps*>(tx.get());
    db::kvtx::deferred::Ops ops(tx.get(), batch);
    for (size_t i = 0; i < n; ++i) (void)ops.Set(ctx, StrKey((i * 7919) % n), "value");
    (void)ops.Flush(ctx);
    benchmark::DoNotOptimize(&ops);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OverlayWrites)->Arg(1 << 14);

void BM_StdMapScan(benchmark::State& state) {
  const size_t n = state.range(0);
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < n; ++i) m[StrKey(i)] = "value";
  for (auto _ : state) {
    size_t bytes = 0;
    for (auto& [k, v] : m) bytes += k.size() + v.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdMapScan)->Arg(1 << 14);

// Half the keys held in the overlay, half in the transaction underneath.
void BM_OverlayMergedScan(benchmark::State& state) {
  const size_t n = state.range(0);
  auto ctx = base::context::Background();
  db::kvtx::inmem::Store store;
  auto tx = *store.NewTransaction(ctx, true);
  for (size_t i = 0; i < n; i += 2) (void)tx->Set(ctx, StrKey(i), "value");
  auto* batch = dynamic_cast<db::kvtx::WriteBatchTxOps*>(tx.get());
  db::kvtx::deferred::Ops ops(tx.get(), batch, 1 << 30, int64_t(1) << 40);
  for (size_t i = 1; i < n; i += 2) (void)ops.Set(ctx, StrKey(i), "value");
  for (auto _ : state) {
    size_t bytes = 0;
    auto it = ops.Iterate(ctx, "", true, false);
    while (it->Next()) bytes += it->Key().size() + it->Value()->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OverlayMergedScan)->Arg(1 << 14);

}  // namespace
