// CContainer set-and-wake beside the plain std::mutex + std::condition_variable form of the same
// work: one value set per round, woken in N watchers, each of which reads it and acknowledges it;
// the round ends when all have.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/ccontainer/ccontainer.h"
#include "base/context/context.h"

namespace {

using base::context::Background;

constexpr long kStopValue = -1;

void BM_CContainerSetAndWake(benchmark::State& state) {
  const long n = state.range(0);
  util::ccontainer::CContainer<long> value;
  util::ccontainer::CContainer<long> acks;
  std::vector<std::thread> watchers;
  for (long i = 0; i < n; ++i) {
    watchers.emplace_back([&] {
      long seen = 0;
      for (;;) {
        seen = *value.WaitValueChange(Background(), seen);
        if (seen == kStopValue) return;
        acks.SwapValue([](const long& a) { return a + 1; });
      }
    });
  }
  long round = 0;
  for (auto _ : state) {
    value.SetValue(++round);
    const long want = round * n;
    (void)acks.WaitValueWithValidator(Background(), [want](const long& a) {
      return std::pair<bool, base::errors::Error>(a >= want, nullptr);
    });
  }
  value.SetValue(kStopValue);
  for (auto& t : watchers) t.join();
}
BENCHMARK(BM_CContainerSetAndWake)->Arg(1)->Arg(64)->UseRealTime();

void BM_Plain_CondVarSetAndWake(benchmark::State& state) {
  const long n = state.range(0);
  std::mutex value_mu, acks_mu;
  std::condition_variable value_cv, acks_cv;
  long value = 0;
  long acks = 0;
  std::vector<std::thread> watchers;
  for (long i = 0; i < n; ++i) {
    watchers.emplace_back([&] {
      long seen = 0;
      for (;;) {
        {
          std::unique_lock lock(value_mu);
          value_cv.wait(lock, [&] { return value != seen; });
          seen = value;
        }
        if (seen == kStopValue) return;
        std::lock_guard lock(acks_mu);
        ++acks;
        acks_cv.notify_all();
      }
    });
  }
  long round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(value_mu);
      value = ++round;
      value_cv.notify_all();
    }
    const long want = round * n;
    std::unique_lock lock(acks_mu);
    acks_cv.wait(lock, [&] { return acks >= want; });
  }
  {
    std::lock_guard lock(value_mu);
    value = kStopValue;
    value_cv.notify_all();
  }
  for (auto& t : watchers) t.join();
}
BENCHMARK(BM_Plain_CondVarSetAndWake)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
