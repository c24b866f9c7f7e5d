// Semaphore: a weighted counting semaphore whose waiters are served in arrival order.
//
// A release hands units to the oldest waiters first; a newcomer never overtakes a waiter, even
// when enough units are free for it alone. Acquire gives up when its context ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/wait/wait.h"

namespace util::semaphore {

class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting in line as long as needed; fails with ctx's error when ctx ends
  // first (nothing is taken then).
  base::errors::Error Acquire(const base::context::Context& ctx, int64_t n = 1);
  // Takes n units when that needs no waiting.
  bool TryAcquire(int64_t n = 1);
  // Gives n units back.
  void Release(int64_t n = 1);

 private:
  struct Waiter {
    int64_t n;
    base::wait::WaitCh ready;  // closed once the units are handed over
  };
  void GrantLocked();

  std::mutex mu_;
  const int64_t size_;
  int64_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace util::semaphore
