// The world's change tracking: what finding the watchers of one change costs with 1, 100 and
// 10,000 registered watchers, and how long a waiting reader takes to wake after a commit.
#include <benchmark/benchmark.h>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "db/world/cayley.h"
#include "db/world/changeindex.h"
#include "db/world/path.h"
#include "db/world/readset.h"
#include "db/world/testing/memgraph.h"
#include "db/world/testing/memworld.h"

namespace {

using namespace db::world;

struct Watcher {
  ReadSetPtr reads;
  ChangeInterestPtr interest;
};
using WP = std::shared_ptr<Watcher>;

GraphQuad Q(std::string s, std::string p, std::string o) {
  GraphQuad q;
  q.subject = std::move(s);
  q.predicate = std::move(p);
  q.obj = std::move(o);
  return q;
}

// Each watcher read three keys and one graph pattern of its own; one change touches one of them.
void BM_ChangeIndexPerChange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ChangeIndex<WP> idx;
  std::vector<WP> ws;
  for (int i = 0; i < n; i++) {
    auto w = std::make_shared<Watcher>();
    w->reads = NewReadSet();
    for (int k = 0; k < 3; k++)
      w->reads->AddKey("obj/" + std::to_string(i) + "/" + std::to_string(k));
    w->reads->AddPatterns({Q("<node/" + std::to_string(i) + ">", "", "")});
    auto rs = w->reads;
    w->interest = rs->WaitInterest([rs](const ChangeSetPtr& cs) { return rs->Touched(cs); }, {});
    idx.Add(w, w->interest);
    ws.push_back(w);
  }
  int i = 0;
  size_t woken = 0;
  for (auto _ : state) {
    auto cs = std::make_shared<ChangeSet>();
    const int t = i++ % n;
    cs->keys = {"obj/" + std::to_string(t) + "/1", "unwatched/" + std::to_string(i)};
    cs->quads = {Q("<other>", "<p>", "<node/" + std::to_string(t) + ">")};
    auto [direct, others] = idx.Candidates(*cs);
    woken += direct.size();
    for (const auto& w : others) woken += Accepts(w->interest.get(), cs);
  }
  benchmark::DoNotOptimize(woken);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangeIndexPerChange)->Arg(1)->Arg(100)->Arg(10000);

// A reader waits in WaitChange on a world with change history; each iteration commits a touching
// change and waits until the reader is awake again.
void BM_ReadSetWakeLatency(benchmark::State& state) {
  auto w = testing::MemHistoryWorld::New();
  const auto ctx = base::context::Background();
  (void)w->CreateObject(ctx, "watched", nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    auto rs = NewReadSet();
    rs->AddKey("watched");
    const uint64_t n = *w->GetSeqno(ctx);
    auto started = base::wait::WaitCh::Make();
    auto woke = base::wait::WaitCh::Make();
    w->SetWatchStarted(started);
    base::task::Start([&, rs, n, woke] {
      (void)rs->WaitChange(ctx, *w, n);
      woke.Close();
    });
    started.Wait();
    state.ResumeTiming();
    auto os = *w->GetObject(ctx, "watched");
    (void)os->IncrementRev(ctx);
    woke.Wait();
  }
}
BENCHMARK(BM_ReadSetWakeLatency)->UseRealTime();

}  // namespace

namespace {

using namespace db::world;

// Lookups of a path query answered by quad filters over a cached handle, as an engine does.
class CachedGraphLookups final : public WorldStateGraph {
 public:
  explicit CachedGraphLookups(CayleyHandle& h) : h_(h) {}
  Error AccessCayleyGraph(const Context&, bool, const CayleyFn&) override { return Unused(); }
  Error DeleteGraphObject(const Context&, std::string_view) override { return Unused(); }
  Error DeleteGraphQuad(const Context&, const GraphQuad&) override { return Unused(); }
  Error SetGraphQuad(const Context&, const GraphQuad&) override { return Unused(); }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(const Context&,
                                                                    const std::vector<GraphQuad>&,
                                                                    uint32_t) override {
    return base::errors::Fail(Unused());
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context&, const GraphPathQuery&) override {
    return base::errors::Fail(Unused());
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& f,
                                                  uint32_t limit) override {
    auto filter = GraphQuadToCayleyQuad(&f, false).quad;
    auto got = CollectFilteredFullQuadsBatch(ctx, h_, {filter}, limit);
    if (!got) return base::errors::Fail(got.error());
    std::vector<GraphQuad> out;
    for (const auto& q : (*got)[0]) out.push_back(CayleyQuadToGraphQuad(q));
    return out;
  }

 private:
  static Error Unused() { return base::errors::New("unused"); }
  CayleyHandle& h_;
};

// 100,000 quads: 10,000 parents with 10 children each under <child>; a query walks two steps
// from 10 start keys (out to children, then in back to parents) with a new cached handle each.
void BM_PathQuery100kQuads(benchmark::State& state) {
  static testing::MemGraph* g = [] {
    auto* m = new testing::MemGraph();
    for (int p = 0; p < 10000; p++) {
      for (int c = 0; c < 10; c++) {
        GraphQuad q = Q("<p/" + std::to_string(p) + ">", "<child>",
                        "<c/" + std::to_string(p) + "/" + std::to_string(c) + ">");
        m->Add(q);
      }
    }
    return m;
  }();
  GraphPathQuery q;
  for (int i = 0; i < 10; i++) q.start_keys.push_back("p/" + std::to_string(i * 997));
  q.steps = {{GraphPathDirection::kOut, "<child>", 100}, {GraphPathDirection::kIn, "<child>", 100}};
  q.result_limit = 1000;
  size_t keys = 0;
  for (auto _ : state) {
    auto cached = NewCachedCayleyHandle(*g);
    CachedGraphLookups ws(*cached);
    auto got = QueryGraphPathWithLookups(base::context::Background(), ws, &q);
    keys += got->object_keys.size();
  }
  benchmark::DoNotOptimize(keys);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathQuery100kQuads);

}  // namespace
