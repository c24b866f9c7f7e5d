// The paced sweep of staged copies over a 100,000-file tree (files per second, pacing included),
// and how long the sweep takes to pause once the game starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context/context.h"
#include "core/footprint/footprint.h"
#include "core/footprint/upkeep.h"

namespace {

namespace fs = std::filesystem;
namespace footprint = core::footprint;

struct Tree {
  std::string root;
  footprint::Layout layout;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "ost-sweep-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    layout = {"", root + "/data", root + "/data"};
    fs::create_directories(layout.Local);
    std::ofstream(layout.Local + "/.ostravine-root") << footprint::kMarkerText;
  }
  ~Tree() { fs::remove_all(root); }
  void Fill(int files) {
    for (int d = 0; d * 1000 < files; d++) {
      std::string dir = layout.Local + "/.big.deleting/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000 && d * 1000 + f < files; f++) std::ofstream(dir + "/f" + std::to_string(f));
    }
  }
};

void BM_SweepTree(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Tree tree;
  base::log::Logger quiet(std::make_shared<base::log::MemorySink>());
  for (auto _ : state) {
    state.PauseTiming();
    tree.Fill(files);
    state.ResumeTiming();
    auto err = footprint::Sweep(base::context::Background(), quiet, tree.layout, [] { return false; });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepTree)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the moment the game starts to the sweep's return.
void BM_SweepPause(benchmark::State& state) {
  Tree tree;
  base::log::Logger quiet(std::make_shared<base::log::MemorySink>());
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tree.Fill(100000);
    std::atomic<bool> game{false};
    std::atomic<int> probes{0};
    std::chrono::steady_clock::time_point started, paused;
    std::thread sweeper([&] {
      (void)footprint::Sweep(base::context::Background(), quiet, tree.layout, [&] {
        probes++;
        return game.load();
      });
      paused = std::chrono::steady_clock::now();
    });
    while (probes.load() < 2) std::this_thread::yield();  // the sweep is under way
    state.ResumeTiming();
    started = std::chrono::steady_clock::now();
    game = true;
    sweeper.join();
    total_ms += std::chrono::duration<double, std::milli>(paused - started).count();
    state.PauseTiming();
    (void)footprint::Sweep(base::context::Background(), quiet, tree.layout, [] { return false; });
    state.ResumeTiming();
  }
  state.counters["pause-ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SweepPause)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
