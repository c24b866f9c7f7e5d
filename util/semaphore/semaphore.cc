#include "util/semaphore/semaphore.h"

#include <algorithm>

namespace util::semaphore {

base::errors::Error Semaphore::Acquire(const base::context::Context& ctx, int64_t n) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (size_ - used_ >= n && waiters_.empty()) {
      used_ += n;
      return nullptr;
    }
    if (base::errors::Error e = ctx.Err()) return e;
    w = std::make_shared<Waiter>(Waiter{n, base::wait::WaitCh::Make()});
    waiters_.push_back(w);
  }
  if (base::wait::Select({w->ready.OnClosed(), ctx.OnDone()}) == 0) return nullptr;
  std::lock_guard lk(mu_);
  if (w->ready.Closed()) {
    // Handed over as the context ended: give the units back.
    used_ -= n;
  } else {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  }
  // The waiter's leaving may let the ones behind it in.
  GrantLocked();
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lk(mu_);
  if (size_ - used_ < n || !waiters_.empty()) return false;
  used_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lk(mu_);
  used_ -= n;
  GrantLocked();
}

void Semaphore::GrantLocked() {
  while (!waiters_.empty() && size_ - used_ >= waiters_.front()->n) {
    used_ += waiters_.front()->n;
    waiters_.front()->ready.Close();
    waiters_.pop_front();
  }
}

}  // namespace util::semaphore
