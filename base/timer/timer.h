// One-shot, cancellable timers.
//
// One timer thread keeps every pending timer in deadline order and sleeps until the earliest is
// due; a due timer's function is started as a task of its own, so a slow function delays no
// other timer.
#pragma once

#include <chrono>
#include <memory>

#include "base/task/task.h"

namespace base::timer {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  struct Entry;

  // A timer that was never set: Stop does nothing.
  Timer() = default;

  // Stops the timer. Returns true when this call kept the function from running; false when the
  // timer had already fired (its function has been started) or was already stopped.
  bool Stop() const;

  bool IsNull() const { return entry_ == nullptr; }

 private:
  friend Timer At(Clock::time_point when, task::Func fn);
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

// Runs fn as a task once `when` has come.
Timer At(Clock::time_point when, task::Func fn);

// Runs fn as a task after delay d.
inline Timer AfterFunc(Clock::duration d, task::Func fn) {
  return At(Clock::now() + d, std::move(fn));
}

}  // namespace base::timer
