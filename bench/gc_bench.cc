// The block collector's reference graph on the in-memory transactional store: edges applied per
// second through ApplyRefBatch, marks of a large graph (the scan over many transactions against
// the single-transaction walk, and a minor pass over a young generation against a full mark),
// and how long writers wait while a collection pass runs beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "db/block/gc/children.h"
#include "db/block/gc/collector.h"
#include "db/block/gc/refgraph.h"
#include "db/block/memstore.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace gc = db::block::gc;
using base::context::Background;

namespace {

std::string Enc(uint64_t i) {
  std::string d(33, '\0');
  d[0] = 1;
  for (int b = 0; b < 8; ++b) d[1 + b] = static_cast<char>(i >> (56 - 8 * b));
  d[9] = static_cast<char>(i * 2654435761u);  // spread the keys
  return d;
}
std::string Node(uint64_t i) { return gc::BlockNodeFromEnc(Enc(i)); }

void BM_ApplyRefBatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto mem = std::make_shared<db::kvtx::inmem::Store>();
  gc::RefGraph g(mem);
  uint64_t next = 0;
  for (auto _ : state) {
    // Half child edges between new blocks, half edges from objects to blocks.
    std::vector<gc::RefEdge> adds;
    adds.reserve(n);
    for (size_t i = 0; i < n; i += 2, next += 2) {
      adds.push_back({"unreferenced", Node(next), false});
      adds.push_back({Node(next), Node(next + 1), false});
    }
    if (auto e = g.ApplyRefBatch(Background(), adds, {})) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ApplyRefBatch)->Arg(128)->Arg(4096);

// A binary tree of n blocks under one object, written straight into the store; young blocks
// are the last `young` of them, listed in the young log.
std::shared_ptr<db::kvtx::inmem::Store> Tree(uint64_t n, uint64_t young) {
  static std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<db::kvtx::inmem::Store>> cache;
  auto& s = cache[{n, young}];
  if (s) return s;
  s = std::make_shared<db::kvtx::inmem::Store>();
  auto err = db::kvtx::RunTransaction(
      Background(), *s, true, [&](const base::context::Context& c, db::kvtx::Tx& tx) {
        for (uint64_t i = 0; i < n; ++i) {
          std::vector<std::string> kids;
          for (uint64_t k : {2 * i + 1, 2 * i + 2}) {
            if (k < n) kids.push_back(Node(k));
          }
          std::sort(kids.begin(), kids.end());
          if (auto e = tx.Set(c, gc::GraphKey('c', {Node(i)}), gc::EncodeChildren(kids))) return e;
        }
        tx.Set(c, gc::GraphKey('f', {"object:o", Node(0)}), "");
        tx.Set(c, gc::GraphKey('i', {Node(0), "object:o"}), "");
        gc::YoungRecord rec;
        for (uint64_t i = n - young; i < n; ++i) rec.created.push_back(Node(i));
        std::string head;
        gc::AppendBE64(head, 0);
        gc::AppendBE64(head, young ? 1 : 0);
        if (young) {
          std::string key("y");
          gc::AppendBE64(key, 0);
          tx.Set(c, key, rec.Encode());
          tx.Set(c, "g", head);
        }
        return base::errors::Error();
      });
  if (err) std::abort();
  return s;
}

void SetPerBlock(benchmark::State& state, uint64_t n) {
  state.counters["ns_per_block"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_MarkScan(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  gc::RefGraph g(Tree(n, 0));
  for (auto _ : state) {
    auto m = g.MarkBlocksScan(Background(), nullptr, {});
    if (!m || (*m)->Live.Len() < static_cast<int64_t>(n)) state.SkipWithError("mark");
  }
  SetPerBlock(state, n);
}
void BM_MarkWalk(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  gc::RefGraph g(Tree(n, 0));
  for (auto _ : state) {
    auto m = g.MarkBlocks(Background(), {});
    if (!m || (*m)->Live.Len() < static_cast<int64_t>(n)) state.SkipWithError("mark");
  }
  SetPerBlock(state, n);
}
// A minor pass over 1% young blocks of the same graph.
void BM_MarkYoung(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  gc::RefGraph g(Tree(n, n / 100));
  for (auto _ : state) {
    auto m = g.MarkYoung(Background());
    if (!m) state.SkipWithError("mark");
  }
  SetPerBlock(state, n);
}
BENCHMARK(BM_MarkScan)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkWalk)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkYoung)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A writer adds and removes object edges while, with range(1) set, a collector runs full
// passes (queue, single-snapshot mark, sweep) over a graph of range(0) blocks beside it. The
// counters are the writer's longest and mean wait per write.
void BM_WriterPause(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  bool collect = state.range(1) != 0;
  auto store = Tree(n, 0);
  auto g = std::make_shared<gc::RefGraph>(store);
  auto blocks = std::make_shared<db::block::MemStore>();
  std::atomic<bool> stop{false};
  std::thread collector;
  if (collect) {
    collector = std::thread([&] {
      gc::Collector c(g, blocks);
      while (!stop.load()) c.Collect(Background(), false, {});
    });
  }
  double longest = 0, total = 0;
  int64_t writes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string obj = "object:w" + std::to_string(writes % 64);
    g->AddRef(Background(), obj, Node(writes % n));
    g->RemoveRef(Background(), obj, Node(writes % n));
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    longest = std::max(longest, us);
    total += us;
    ++writes;
  }
  stop = true;
  if (collector.joinable()) collector.join();
  state.counters["max_us"] = longest;
  state.counters["mean_us"] = writes ? total / static_cast<double>(writes) : 0;
}
BENCHMARK(BM_WriterPause)
    ->Args({1 << 17, 0})
    ->Args({1 << 17, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
