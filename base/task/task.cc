#include "base/task/task.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base::task {
namespace {

// How long a finished task's thread waits for new work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// At most this many threads wait for new work at once; the rest end. Large enough that a burst
// of a few hundred calls, each with its few tasks, finds parked threads instead of creating new
// ones (a thread costs far more to create than to wake).
constexpr size_t kMaxIdle = 1024;

// A parked thread. Each has its own lock, so the task that hands it work wakes it without holding
// the pool's lock, and the woken thread does not wait for that lock again.
struct Worker {
  std::mutex mu;
  std::condition_variable wake;
  Func next;  // guarded by mu
};

class Pool {
 public:
  void Start(Func fn) {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        w = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!w) {
      std::thread([this, fn = std::move(fn)]() mutable { Run(std::move(fn)); }).detach();
      return;
    }
    {
      std::lock_guard lock(w->mu);
      w->next = std::move(fn);
    }
    // Held by this reference, the worker outlives the notification even when it already saw
    // its work.
    w->wake.notify_one();
  }

 private:
  void Run(Func fn) {
    auto self = std::make_shared<Worker>();
    for (;;) {
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu_);
        if (idle_.size() >= kMaxIdle) return;
        idle_.push_back(self);
      }
      std::unique_lock wl(self->mu);
      if (!self->wake.wait_for(wl, kIdleLinger, [&] { return self->next != nullptr; })) {
        wl.unlock();
        // Unless a Start took this worker meanwhile, leave.
        std::unique_lock lock(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end()) {
          idle_.erase(it);
          return;
        }
        lock.unlock();
        wl.lock();
        self->wake.wait(wl, [&] { return self->next != nullptr; });
      }
      fn = std::move(self->next);
      self->next = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Worker>> idle_;
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Start(Func fn) { ThePool().Start(std::move(fn)); }

}  // namespace base::task
