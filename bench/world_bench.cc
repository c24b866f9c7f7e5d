// The world's change tracking: what finding the watchers of one change costs with 1, 100 and
// 10,000 registered watchers, and how long a waiting reader takes to wake after a commit.
#include <benchmark/benchmark.h>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "db/world/changeindex.h"
#include "db/world/readset.h"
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
    for (int k = 0; k < 3; k++) w->reads->AddKey("obj/" + std::to_string(i) + "/" + std::to_string(k));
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
