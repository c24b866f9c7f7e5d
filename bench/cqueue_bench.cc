// ConcurrentQueue throughput: batches of small jobs, enqueued one at a time and run by at most 1,
// 4 and 16 workers until idle, beside a plain pool of as many threads over a std::mutex-guarded
// deque and a condition variable; and
// AtomicLIFO push and pop beside a std::mutex-guarded vector.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/conc/conc.h"
#include "base/context/context.h"
#include "util/cqueue/cqueue.h"

namespace {

constexpr int kBatch = 10000;

// One job: `steps` additions (64: about the queue's own overhead; 4096: about a microsecond).
void Work(std::atomic<long>& sum, int steps) {
  long x = 0;
  for (int i = 0; i < steps; ++i) benchmark::DoNotOptimize(x += i);
  sum.fetch_add(x, std::memory_order_relaxed);
}

void BM_ConcurrentQueue(benchmark::State& state) {
  util::conc::ConcurrentQueue q(static_cast<int>(state.range(0)));
  const int steps = static_cast<int>(state.range(1));
  std::atomic<long> sum{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.Enqueue([&sum, steps] { Work(sum, steps); });
    (void)q.WaitIdle(base::context::Background());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ConcurrentQueue)
    ->ArgsProduct({{1, 4, 16}, {64, 4096}})
    ->ArgNames({"workers", "steps"})
    ->UseRealTime();

// The same pattern on a plain pool: N threads wait on a condition variable for jobs that the
// producer adds one at a time to a std::mutex-guarded deque, and the producer waits until the
// pool is idle.
class PlainPool {
 public:
  explicit PlainPool(int n) {
    for (int t = 0; t < n; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    has_job_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Enqueue(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++pending_;
    }
    has_job_.notify_one();
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      has_job_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable has_job_, idle_;
  std::deque<std::move_only_function<void()>> jobs_;
  long pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_Plain_PoolOverLockedDeque(benchmark::State& state) {
  PlainPool pool(static_cast<int>(state.range(0)));
  const int steps = static_cast<int>(state.range(1));
  std::atomic<long> sum{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool.Enqueue([&sum, steps] { Work(sum, steps); });
    pool.WaitIdle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Plain_PoolOverLockedDeque)
    ->ArgsProduct({{1, 4, 16}, {64, 4096}})
    ->ArgNames({"workers", "steps"})
    ->UseRealTime();

util::cqueue::AtomicLIFO<long> lifo;
std::mutex vec_mu;
std::vector<long> vec;

void BM_AtomicLIFOPushPop(benchmark::State& state) {
  for (auto _ : state) {
    lifo.Push(1);
    benchmark::DoNotOptimize(lifo.Pop());
  }
}
BENCHMARK(BM_AtomicLIFOPushPop)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_Plain_LockedVectorPushPop(benchmark::State& state) {
  for (auto _ : state) {
    {
      std::lock_guard lock(vec_mu);
      vec.push_back(1);
    }
    std::lock_guard lock(vec_mu);
    benchmark::DoNotOptimize(vec.back());
    vec.pop_back();
  }
}
BENCHMARK(BM_Plain_LockedVectorPushPop)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
