#include "util/csync/mutex.h"

namespace util::csync {

void Mutex::UnlockLocked() {
  internal::LockWaiter* next = waiters_.PopFront();
  if (next == nullptr) {
    locked_ = false;
    return;
  }
  internal::HandOver(next);  // locked_ stays set: the lock passes straight on
}

void Mutex::ReleaseHold(void* self, uintptr_t) {
  auto* m = static_cast<Mutex*>(self);
  std::lock_guard lock(m->mtx_);
  m->UnlockLocked();
}

base::errors::Result<Release> Mutex::Lock(const base::context::Context& ctx) {
  std::unique_lock lock(mtx_);
  if (!locked_) {
    locked_ = true;
    return Release(&ReleaseHold, this);
  }
  internal::LockWaiter w;
  waiters_.PushBack(&w);
  lock.unlock();
  internal::NotifyQueued(this);
  if (internal::AwaitHandOver(
          mtx_, w, ctx, [&] { waiters_.Remove(&w); }, [&] { UnlockLocked(); })) {
    return Release(&ReleaseHold, this);
  }
  return base::errors::Fail(base::context::Canceled());
}

std::pair<Release, bool> Mutex::TryLock() {
  std::lock_guard lock(mtx_);
  if (locked_) return {Release(), false};
  locked_ = true;
  return {Release(&ReleaseHold, this), true};
}

MutexLocker Mutex::Locker() { return MutexLocker(this); }

void MutexLocker::Lock() {
  base::errors::Result<Release> rel = m_->Lock(base::context::Background());
  if (!rel) internal::Crash(base::errors::Wrap(rel.error(), "csync: failed MutexLocker Lock").Message());
  rel_ = std::move(*rel);
  held_.store(true, std::memory_order_release);
}

void MutexLocker::Unlock() {
  if (!held_.exchange(false, std::memory_order_acq_rel)) {
    internal::Crash("csync: unlock of unlocked MutexLocker");
  }
  Release rel = std::move(rel_);
  rel();
}

}  // namespace util::csync
