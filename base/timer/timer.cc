#include "base/timer/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base::timer {

struct Timer::Entry {
  task::Func fn;
  // Valid while the entry is pending; guarded by the service's lock.
  std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator pos;
  bool pending = true;
};

namespace {

class Service {
 public:
  using Queue = std::multimap<Clock::time_point, std::shared_ptr<Timer::Entry>>;

  std::shared_ptr<Timer::Entry> Add(Clock::time_point when, task::Func fn) {
    auto entry = std::make_shared<Timer::Entry>();
    entry->fn = std::move(fn);
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    entry->pos = queue_.emplace(when, entry);
    if (entry->pos == queue_.begin()) wake_.notify_one();
    return entry;
  }

  bool Stop(Timer::Entry& entry) {
    std::lock_guard lock(mu_);
    if (!entry.pending) return false;
    entry.pending = false;
    auto keep = std::move(entry.pos->second);  // destroyed after the lock is released
    queue_.erase(entry.pos);
    entry.fn = nullptr;
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (const Clock::time_point when = first->first; Clock::now() < when) {
        // By value: a Stop while the lock is let go may erase the entry that holds the key.
        wake_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<Timer::Entry> entry = std::move(first->second);
      queue_.erase(first);
      entry->pending = false;
      task::Func fn = std::move(entry->fn);
      lock.unlock();
      task::Start(std::move(fn));
      entry.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  Queue queue_;
  bool started_ = false;
};

// Never destroyed: the timer thread uses it until the process ends.
Service& TheService() {
  static Service* service = new Service();
  return *service;
}

}  // namespace

bool Timer::Stop() const { return entry_ && TheService().Stop(*entry_); }

Timer At(Clock::time_point when, task::Func fn) {
  return Timer(TheService().Add(when, std::move(fn)));
}

}  // namespace base::timer
