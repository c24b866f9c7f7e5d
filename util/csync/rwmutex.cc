#include "util/csync/rwmutex.h"

#include "util/csync/internal/handover.h"

namespace util::csync {

using broadcast::BroadcastFn;
using broadcast::WaitChFn;

bool RWMutex::ClaimLocked(bool write) {
  if (write) {
    if (nreaders_ != 0 || writing_) return false;
    writing_ = true;
    return true;
  }
  if (writing_ || write_waiting_ != 0) return false;
  ++nreaders_;
  return true;
}

void RWMutex::ReleaseHold(void* self, uintptr_t write) {
  auto* m = static_cast<RWMutex*>(self);
  m->bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
    if (write != 0) {
      m->writing_ = false;
    } else {
      --m->nreaders_;
    }
    broadcast();
  });
}

base::errors::Result<Release> RWMutex::Lock(const base::context::Context& ctx, bool write) {
  bool held = false;
  base::wait::WaitCh ch;
  // The check and the taking of the wait channel happen in one hold of the broadcast lock, so a
  // release in between closes the very channel this call sleeps on.
  bcast_.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
    held = ClaimLocked(write);
    if (!held) {
      if (write) ++write_waiting_;
      ch = get_wait_ch();
    }
  });
  if (!held) internal::NotifyQueued(this);
  while (!held) {
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      if (write) {
        bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          // Readers held back only by this writer may go ahead now.
          if (--write_waiting_ == 0 && !writing_) broadcast();
        });
      }
      return base::errors::Fail(base::context::Canceled());
    }
    bcast_.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      if (write && nreaders_ == 0 && !writing_) {
        --write_waiting_;
        writing_ = true;
        held = true;
      } else if (!write) {
        held = ClaimLocked(false);
      }
      if (!held) ch = get_wait_ch();
    });
  }
  return Release(&ReleaseHold, this, write ? 1 : 0);
}

std::pair<Release, bool> RWMutex::TryLock(bool write) {
  bool held = false;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { held = ClaimLocked(write); });
  if (!held) return {Release(), false};
  return {Release(&ReleaseHold, this, write ? 1 : 0), true};
}

RWMutexLocker RWMutex::Locker() { return RWMutexLocker(this, true); }
RWMutexLocker RWMutex::RLocker() { return RWMutexLocker(this, false); }

void RWMutexLocker::Lock() {
  base::errors::Result<Release> rel = m_->Lock(base::context::Background(), write_);
  if (!rel) {
    internal::Crash(base::errors::Wrap(rel.error(), "csync: failed RWMutexLocker Lock").Message());
  }
  std::lock_guard lock(mtx_);
  rels_.push_back(std::move(*rel));
}

void RWMutexLocker::Unlock() {
  Release rel;
  {
    std::unique_lock lock(mtx_);
    if (rels_.empty()) {
      lock.unlock();
      internal::Crash("csync: unlock of unlocked RWMutexLocker");
    }
    rel = std::move(rels_.back());
    rels_.pop_back();
    if (rels_.empty()) std::vector<Release>().swap(rels_);
  }
  rel();
}

}  // namespace util::csync
