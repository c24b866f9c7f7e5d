// RWMutex: a read/write lock whose Lock takes a cancellation context and hands back a Release.
//
// Built on a Broadcast: every release broadcasts and every waiter re-checks. Writers are
// preferred: while a writer waits, no new read hold is granted (readers that hold keep their
// holds). Among writers there is no queue; the first to re-check while the lock is free takes it.
// The zero value is a free lock. Not re-entrant, also not for reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "util/broadcast/broadcast.h"
#include "base/context/context.h"
#include "util/csync/internal/handover.h"
#include "util/csync/release.h"
#include "base/errors/errors.h"

namespace util::csync {

class RWMutexLocker;

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Takes the lock for exclusive use (write) or shared use (!write). A lock that can be taken at
  // once is taken without looking at ctx; a waiting call gives up when ctx ends and then fails
  // with base::context::Canceled(), whatever ended the context.
  [[nodiscard]] base::errors::Result<Release> Lock(const base::context::Context& ctx, bool write);

  // Takes the lock when that is possible at once: for writing when nobody holds it (waiting
  // writers do not matter), for reading when no writer holds it or waits.
  [[nodiscard]] std::pair<Release, bool> TryLock(bool write);

  // Plain locks over the exclusive and the shared side.
  RWMutexLocker Locker();
  RWMutexLocker RLocker();

 private:
  friend struct internal::TestPeer;
  static void ReleaseHold(void* self, uintptr_t write);
  // Claims the lock if the state allows it; run under the broadcast lock.
  bool ClaimLocked(bool write);

  broadcast::Broadcast bcast_;
  // Guarded by bcast_'s lock. writing_ and nreaders_ > 0 never hold together.
  int64_t nreaders_ = 0;
  bool writing_ = false;
  int64_t write_waiting_ = 0;  // write Lock calls refused at least once and still waiting
};

// Presents one side of an RWMutex as a plain lock. The shared side can carry several read holds
// at once (one per Lock, from any task); each Unlock gives back one. Unlock of an adapter that
// holds nothing crashes the process.
class RWMutexLocker {
 public:
  RWMutexLocker(RWMutex* m, bool write) : m_(m), write_(write) {}
  RWMutexLocker(const RWMutexLocker&) = delete;
  RWMutexLocker& operator=(const RWMutexLocker&) = delete;

  void Lock();
  void Unlock();
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  friend struct internal::TestPeer;
  RWMutex* m_;
  const bool write_;
  std::mutex mtx_;
  std::vector<Release> rels_;  // guarded by mtx_; used as a stack
};

}  // namespace util::csync
