// The runtime core (tasks, wait channels, multi-waits, contexts) beside the plain
// std::thread / std::mutex / std::condition_variable form of the same work.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/broadcast/broadcast.h"
#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/task/task.h"
#include "base/wait/wait.h"

namespace {

using base::context::Background;

// Task start and join.

void BM_TaskStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    base::wait::WaitCh done = base::wait::WaitCh::Make();
    base::task::Start([done] { done.Close(); });
    done.Wait();
  }
}
BENCHMARK(BM_TaskStartJoin);

void BM_Plain_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
}
BENCHMARK(BM_Plain_ThreadStartJoin);

// One change woken in N waiters, each of which acknowledges it; the round ends when all have.

void BM_BroadcastWake(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  util::broadcast::Broadcast b;
  long gen = 0;
  int acks = 0;
  bool stop = false;
  std::vector<std::thread> waiters;
  using util::broadcast::BroadcastFn;
  using util::broadcast::WaitChFn;
  for (int i = 0; i < n; ++i) {
    waiters.emplace_back([&] {
      long seen = 0;
      for (;;) {
        b.Wait(Background(), [&](BroadcastFn, WaitChFn) {
          return std::pair<bool, base::errors::Error>(stop || gen > seen, nullptr);
        });
        bool last = false;
        b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          last = stop;
          seen = gen;
          if (++acks == n) broadcast();
        });
        if (last) return;
      }
    });
  }
  for (auto _ : state) {
    b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      acks = 0;
      ++gen;
      broadcast();
    });
    b.Wait(Background(), [&](BroadcastFn, WaitChFn) {
      return std::pair<bool, base::errors::Error>(acks == n, nullptr);
    });
  }
  b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
    stop = true;
    broadcast();
  });
  for (auto& t : waiters) t.join();
}
BENCHMARK(BM_BroadcastWake)->Arg(1)->Arg(16)->Arg(1024)->UseRealTime();

void BM_Plain_CondVarWake(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mutex mu;
  std::condition_variable cv;
  long gen = 0;
  int acks = 0;
  bool stop = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < n; ++i) {
    waiters.emplace_back([&] {
      long seen = 0;
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || gen > seen; });
        seen = gen;
        if (++acks == n) cv.notify_all();
        if (stop) return;
      }
    });
  }
  for (auto _ : state) {
    std::unique_lock lock(mu);
    acks = 0;
    ++gen;
    cv.notify_all();
    cv.wait(lock, [&] { return acks == n; });
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  for (auto& t : waiters) t.join();
}
BENCHMARK(BM_Plain_CondVarWake)->Arg(1)->Arg(16)->Arg(1024)->UseRealTime();

// A three-way wait (a value channel, a wait channel that never fires, a context) where the value
// channel fires: one ping-pong between two tasks per iteration.

void BM_ThreeWayWaitPingPong(benchmark::State& state) {
  auto ping = base::chan::Chan<int>::Make();
  auto pong = base::chan::Chan<int>::Make();
  base::wait::WaitCh never = base::wait::WaitCh::Make();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::thread peer([&, ctx = ctx] {
    for (;;) {
      std::optional<int> v;
      int got = base::wait::Select(
          {v.has_value() ? base::wait::Case{} : ping.OnRecv(v), never.OnClosed(), ctx.OnDone()});
      if (got != 0 || !v) return;
      pong.TrySend(*v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.TrySend(i++);
    std::optional<int> v;
    base::wait::Select({pong.OnRecv(v), never.OnClosed(), ctx.OnDone()});
  }
  cancel();
  peer.join();
}
BENCHMARK(BM_ThreeWayWaitPingPong)->UseRealTime();

void BM_Plain_ThreeFlagPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int ping = -1, pong = -1;
  bool never = false, stop = false;
  std::thread peer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return ping >= 0 || never || stop; });
      if (stop) return;
      pong = ping;
      ping = -1;
      cv.notify_all();
    }
  });
  int i = 0;
  for (auto _ : state) {
    std::unique_lock lock(mu);
    ping = i++;
    cv.notify_all();
    cv.wait(lock, [&] { return pong >= 0 || never || stop; });
    pong = -1;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  peer.join();
}
BENCHMARK(BM_Plain_ThreeFlagPingPong)->UseRealTime();

// Cancelling a context with 1,000 children, each with its own done signal.

void BM_ContextCancelFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto [parent, cancel] = base::context::WithCancel(Background());
    std::vector<base::context::Context> children;
    std::vector<base::context::CancelFunc> cancels;
    children.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto [child, c] = base::context::WithCancel(parent);
      children.push_back(child);
      cancels.push_back(c);
    }
    state.ResumeTiming();
    cancel();
    benchmark::DoNotOptimize(children.back().IsDone());
    state.PauseTiming();
    children.clear();
    cancels.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ContextCancelFanOut)->Arg(1000);

struct PlainScope {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::shared_ptr<PlainScope>> children;
  void Cancel() {
    std::vector<std::shared_ptr<PlainScope>> kids;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      cv.notify_all();
      kids.swap(children);
    }
    for (auto& k : kids) k->Cancel();
  }
};

void BM_Plain_ScopeCancelFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto parent = std::make_shared<PlainScope>();
    std::vector<std::shared_ptr<PlainScope>> children;
    for (int i = 0; i < n; ++i) {
      auto child = std::make_shared<PlainScope>();
      parent->children.push_back(child);
      children.push_back(child);
    }
    state.ResumeTiming();
    parent->Cancel();
    benchmark::DoNotOptimize(children.back()->done);
    state.PauseTiming();
    children.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Plain_ScopeCancelFanOut)->Arg(1000);

}  // namespace
