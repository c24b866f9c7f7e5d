// PrioMutex: an exclusive lock whose waiters are served by priority.
//
// A release hands the lock directly to the oldest waiter of the highest priority waiting; the
// lock is never free while anybody waits, and nothing ages a waiter's priority. A holder can ask,
// with one atomic load, whether somebody of at least a given priority waits (Waiting), and so give
// the lock up early. The zero value is a free lock. Not re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "util/csync/internal/handover.h"
#include "util/csync/release.h"

namespace util::csync {

class PrioMutex {
 public:
  PrioMutex() = default;
  PrioMutex(const PrioMutex&) = delete;
  PrioMutex& operator=(const PrioMutex&) = delete;

  // Takes the lock, waiting behind every waiter of a higher priority and every older waiter of
  // the same priority while it is held. A free lock is taken without looking at ctx or prio; a
  // waiting call gives up when ctx ends and then fails with the context's own error.
  [[nodiscard]] base::errors::Result<Release> Lock(const base::context::Context& ctx, int64_t prio);

  // Takes the lock when it is free (nobody holds it, so nobody waits for it). Never waits.
  [[nodiscard]] std::pair<Release, bool> TryLock();

  // Whether a waiter of priority prio or higher is queued (the holder does not count). Takes no
  // lock; may lag behind a change made at the same moment.
  bool Waiting(int64_t prio) const {
    if (prio == std::numeric_limits<int64_t>::min()) {
      return any_waiting_.load(std::memory_order_acquire);
    }
    return top_prio_.load(std::memory_order_acquire) >= prio;
  }

 private:
  friend struct internal::TestPeer;
  // The waiters of one priority; a class exists only while it has waiters.
  struct PrioClass {
    int64_t prio;
    internal::WaiterQueue waiters;
  };

  static void ReleaseHold(void* self, uintptr_t);
  void UnlockLocked();
  // Where the class of prio is in classes_, or would be inserted.
  size_t FindClassLocked(int64_t prio) const;
  // The position of the class of prio in classes_, made when missing.
  size_t ClassLocked(int64_t prio);
  void RemoveClassLocked(size_t i);
  void StoreTopLocked();

  internal::BookLock mtx_;
  bool locked_ = false;             // held, also between a hand-over and the new holder's return
  std::vector<PrioClass> classes_;  // ascending by prio; non-empty only while locked_
  // The highest priority waiting, published for Waiting: top_prio_ is the lowest value when
  // nobody waits, so any_waiting_ answers for the lowest priority itself. Stored under mtx_.
  std::atomic<int64_t> top_prio_{std::numeric_limits<int64_t>::min()};
  std::atomic<bool> any_waiting_{false};
};

}  // namespace util::csync
