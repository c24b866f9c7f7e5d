// The world stored in blocks over a memory block store: object creates with their commit, quad
// inserts and lookups in the key-value quad store, and a three-step path query over 100,000
// quads in a committed world.
#include <benchmark/benchmark.h>

#include <string>

#include "db/block/memstore.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/world/block/worldstate.h"
#include "db/world/path.h"
#include "db/world/quadstore/quadstore.h"

namespace {

using base::context::Background;
namespace bk = db::block;
namespace wb = db::world::block;
using db::world::GraphQuad;

GraphQuad WQ(std::string s, std::string p, std::string o) {
  GraphQuad q;
  q.subject = std::move(s);
  q.predicate = std::move(p);
  q.obj = std::move(o);
  return q;
}

struct Stored {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  bk::RefPtr root;
  wb::WorldStatePtr Open(bool write) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, root, nullptr);
    wb::WorldStateOptions o;
    o.write = write;
    o.btx = tx;
    o.root = cur;
    o.store = store;
    return *wb::WorldState::New(Background(), std::move(o));
  }
};

// One commit of range(0) new objects per iteration; items are objects.
void BM_WorldCreateAndCommit(benchmark::State& state) {
  Stored s;
  int64_t n = 0;
  for (auto _ : state) {
    auto ws = s.Open(true);
    for (int i = 0; i < state.range(0); ++i) {
      (void)ws->CreateObject(Background(), "o/" + std::to_string(n++), nullptr);
    }
    (void)ws->Commit(Background());
    s.root = ws->GetRootRef();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WorldCreateAndCommit)->Arg(1)->Arg(100);

db::world::CayleyQuad CQ(int s, int o) {
  return {{db::world::GraphValue::IRI("s" + std::to_string(s)), db::world::GraphValue::IRI("p"),
           db::world::GraphValue::IRI("o" + std::to_string(o)), std::nullopt}};
}

// Batches of 1000 new quads; items are quads.
void BM_QuadStoreInsert(benchmark::State& state) {
  auto g = db::world::quadstore::NewGraph(Background(), std::make_shared<db::kvtx::inmem::Store>(),
                                          {});
  int n = 0;
  for (auto _ : state) {
    std::vector<db::world::QuadDelta> batch;
    for (int i = 0; i < 1000; ++i, ++n) batch.push_back({CQ(n / 10, n), false});
    (void)g->store->ApplyDeltas(Background(), batch, false, false);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_QuadStoreInsert);

// Subject lookups (10 quads each) over 100,000 quads.
void BM_QuadStoreLookup(benchmark::State& state) {
  static auto g = [] {
    auto g = db::world::quadstore::NewGraph(Background(),
                                            std::make_shared<db::kvtx::inmem::Store>(), {});
    std::vector<db::world::QuadDelta> batch;
    for (int i = 0; i < 100000; ++i) batch.push_back({CQ(i / 10, i), false});
    (void)g->store->ApplyDeltas(Background(), batch, false, false);
    return *g;
  }();
  int i = 0;
  size_t found = 0;
  for (auto _ : state) {
    db::world::CayleyQuad f;
    f.v[0] = db::world::GraphValue::IRI("s" + std::to_string((i++ * 7919) % 10000));
    auto got = g.store->CollectFilteredQuadsBatch(Background(), {f}, 0);
    found += (*got)[0].size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuadStoreLookup);

// 10,000 parents with 10 children each; from 10 start keys: out to the children, in back to the
// parents, out again.
void BM_WorldPathQuery100kQuads(benchmark::State& state) {
  static Stored* s = [] {
    auto* st = new Stored();
    auto ws = st->Open(true);
    std::vector<GraphQuad> quads;
    for (int p = 0; p < 10000; ++p) {
      (void)ws->CreateObject(Background(), "p/" + std::to_string(p), nullptr);
      for (int c = 0; c < 10; ++c) {
        std::string child = "c/" + std::to_string(p) + "/" + std::to_string(c);
        (void)ws->CreateObject(Background(), child, nullptr);
        quads.push_back(WQ("<p/" + std::to_string(p) + ">", "<child>", "<" + child + ">"));
      }
    }
    (void)ws->InsertGraphQuads(Background(), quads);
    (void)ws->Commit(Background());
    st->root = ws->GetRootRef();
    return st;
  }();
  auto ws = s->Open(false);
  db::world::GraphPathQuery q;
  for (int i = 0; i < 10; ++i) q.start_keys.push_back("p/" + std::to_string(i * 997));
  q.steps = {{db::world::GraphPathDirection::kOut, "<child>", 100},
             {db::world::GraphPathDirection::kIn, "<child>", 100},
             {db::world::GraphPathDirection::kOut, "<child>", 100}};
  q.result_limit = 1000;
  size_t keys = 0;
  for (auto _ : state) {
    auto got = ws->QueryGraphPath(Background(), q);
    keys += got->object_keys.size();
  }
  benchmark::DoNotOptimize(keys);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorldPathQuery100kQuads);

}  // namespace
