// Mutex: an exclusive lock whose Lock takes a cancellation context and hands back a Release.
//
// Waiters are served strictly first in, first out: a release hands the lock directly to the oldest
// waiter, so the lock is never free while anybody waits and a newcomer never overtakes a queued
// waiter. The zero value is a free mutex. Not re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "util/csync/internal/handover.h"
#include "util/csync/release.h"

namespace util::csync {

class MutexLocker;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, waiting in line while it is held. A free lock is taken without looking at
  // ctx; a waiting call gives up when ctx ends and then fails with base::context::Canceled(),
  // whatever ended the context.
  [[nodiscard]] base::errors::Result<Release> Lock(const base::context::Context& ctx);

  // Takes the lock when it is free (nobody holds it, so nobody waits for it). Never waits.
  [[nodiscard]] std::pair<Release, bool> TryLock();

  // A plain lock (Lock/Unlock, also lock/unlock) over this mutex.
  MutexLocker Locker();

 private:
  friend struct internal::TestPeer;
  static void ReleaseHold(void* self, uintptr_t);
  void UnlockLocked();

  internal::BookLock mtx_;
  bool locked_ = false;            // held, also between a hand-over and the new holder's return
  internal::WaiterQueue waiters_;  // non-empty only while locked_
};

// Presents a Mutex as a plain lock: Lock waits without a context; Unlock of an adapter that
// holds nothing crashes the process.
class MutexLocker {
 public:
  explicit MutexLocker(Mutex* m) : m_(m) {}
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

  void Lock();
  void Unlock();
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  Mutex* m_;
  Release rel_;  // the current hold; valid while held_
  std::atomic<bool> held_{false};
};

}  // namespace util::csync
