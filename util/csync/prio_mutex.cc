#include "util/csync/prio_mutex.h"

#include <algorithm>

namespace util::csync {

size_t PrioMutex::FindClassLocked(int64_t prio) const {
  return std::lower_bound(classes_.begin(), classes_.end(), prio,
                          [](const PrioClass& c, int64_t p) { return c.prio < p; }) -
         classes_.begin();
}

size_t PrioMutex::ClassLocked(int64_t prio) {
  auto it = classes_.begin() + static_cast<ptrdiff_t>(FindClassLocked(prio));
  if (it != classes_.end() && it->prio == prio) return it - classes_.begin();
  const bool highest = it == classes_.end();
  it = classes_.insert(it, PrioClass{prio, {}});
  if (highest) StoreTopLocked();
  return it - classes_.begin();
}

void PrioMutex::StoreTopLocked() {
  if (classes_.empty()) {
    std::vector<PrioClass>().swap(classes_);
    top_prio_.store(std::numeric_limits<int64_t>::min(), std::memory_order_release);
    any_waiting_.store(false, std::memory_order_release);
    return;
  }
  top_prio_.store(classes_.back().prio, std::memory_order_release);
  any_waiting_.store(true, std::memory_order_release);
}

void PrioMutex::RemoveClassLocked(size_t i) {
  classes_.erase(classes_.begin() + static_cast<ptrdiff_t>(i));
  StoreTopLocked();
}

void PrioMutex::UnlockLocked() {
  if (classes_.empty()) {
    locked_ = false;
    return;
  }
  internal::LockWaiter* next = classes_.back().waiters.PopFront();
  if (classes_.back().waiters.Empty()) RemoveClassLocked(classes_.size() - 1);
  internal::HandOver(next);  // locked_ stays set: the lock passes straight on
}

void PrioMutex::ReleaseHold(void* self, uintptr_t) {
  auto* m = static_cast<PrioMutex*>(self);
  std::lock_guard lock(m->mtx_);
  m->UnlockLocked();
}

base::errors::Result<Release> PrioMutex::Lock(const base::context::Context& ctx, int64_t prio) {
  std::unique_lock lock(mtx_);
  if (!locked_) {
    locked_ = true;
    return Release(&ReleaseHold, this);
  }
  internal::LockWaiter w;
  classes_[ClassLocked(prio)].waiters.PushBack(&w);
  lock.unlock();
  internal::NotifyQueued(this);
  auto withdraw = [&] {
    // Not handed over, so still queued, so its class still exists.
    const size_t i = FindClassLocked(prio);
    classes_[i].waiters.Remove(&w);
    if (classes_[i].waiters.Empty()) RemoveClassLocked(i);
  };
  if (internal::AwaitHandOver(mtx_, w, ctx, withdraw, [&] { UnlockLocked(); })) {
    return Release(&ReleaseHold, this);
  }
  return base::errors::Fail(ctx.Err());
}

std::pair<Release, bool> PrioMutex::TryLock() {
  std::lock_guard lock(mtx_);
  if (locked_) return {Release(), false};
  locked_ = true;
  return {Release(&ReleaseHold, this), true};
}

}  // namespace util::csync
