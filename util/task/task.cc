#include "util/task/task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace util::task {
namespace {

// How long a finished task's thread waits for new work before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// At most this many threads wait for new work at once; the rest end.
constexpr size_t kMaxIdle = 64;

struct Worker {
  std::condition_variable wake;
  Func next;
};

class Pool {
 public:
  void Start(Func fn) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->next = std::move(fn);
        w->wake.notify_one();
        return;
      }
    }
    std::thread([this, fn = std::move(fn)]() mutable { Run(std::move(fn)); }).detach();
  }

 private:
  void Run(Func fn) {
    Worker self;
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu_);
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&self);
      const bool assigned =
          self.wake.wait_for(lock, kIdleLinger, [&] { return self.next != nullptr; });
      if (!assigned) {
        std::erase(idle_, &self);
        return;
      }
      fn = std::move(self.next);
      self.next = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Start(Func fn) { ThePool().Start(std::move(fn)); }

}  // namespace util::task
