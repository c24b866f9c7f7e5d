// Lock and release of the context-aware locks beside std::mutex and std::shared_mutex, alone and
// with several threads on one lock (each hold increments a shared counter).
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "base/context/context.h"
#include "util/csync/csync.h"

namespace {

using base::context::Background;
using base::context::Context;
using util::csync::Mutex;
using util::csync::PrioMutex;
using util::csync::RWMutex;

long counter = 0;

template <class Lock>
void Run(benchmark::State& state, Lock&& lock) {
  const Context ctx = Background();
  for (auto _ : state) {
    auto rel = lock(ctx);
    benchmark::DoNotOptimize(++counter);
  }
}

// One lock per benchmark, shared by its threads.
template <class M>
M& Shared() {
  static M m;
  return m;
}

void BM_Mutex(benchmark::State& state) {
  Run(state, [](const Context& ctx) { return Shared<Mutex>().Lock(ctx); });
}
void BM_PrioMutex(benchmark::State& state) {
  Run(state, [](const Context& ctx) { return Shared<PrioMutex>().Lock(ctx, 1); });
}
void BM_RWMutexWrite(benchmark::State& state) {
  Run(state, [](const Context& ctx) { return Shared<RWMutex>().Lock(ctx, true); });
}
void BM_Std_Mutex(benchmark::State& state) {
  Run(state, [](const Context&) { return std::unique_lock(Shared<std::mutex>()); });
}
void BM_Std_SharedMutexWrite(benchmark::State& state) {
  Run(state, [](const Context&) { return std::unique_lock(Shared<std::shared_mutex>()); });
}

// Reads: the counter is only read, so that readers really share.
template <class Lock>
void RunReads(benchmark::State& state, Lock&& lock) {
  const Context ctx = Background();
  for (auto _ : state) {
    auto rel = lock(ctx);
    benchmark::DoNotOptimize(counter);
  }
}
void BM_RWMutexRead(benchmark::State& state) {
  RunReads(state, [](const Context& ctx) { return Shared<RWMutex>().Lock(ctx, false); });
}
void BM_Std_SharedMutexRead(benchmark::State& state) {
  RunReads(state, [](const Context&) { return std::shared_lock(Shared<std::shared_mutex>()); });
}

#define LOCK_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
LOCK_BENCH(BM_Mutex);
LOCK_BENCH(BM_Std_Mutex);
LOCK_BENCH(BM_PrioMutex);
LOCK_BENCH(BM_RWMutexWrite);
LOCK_BENCH(BM_Std_SharedMutexWrite);
LOCK_BENCH(BM_RWMutexRead);
LOCK_BENCH(BM_Std_SharedMutexRead);

}  // namespace
