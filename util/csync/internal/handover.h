// Queued waiters of the hand-over locks (Mutex, PrioMutex).
//
// A waiter lives on the stack of its Lock call and sits in an intrusive first-in, first-out queue
// guarded by the lock's bookkeeping mutex. A release hands the lock straight to a waiter: it takes
// the waiter off the queue, marks it and closes its channel, all under that mutex. A waiter whose
// context ends looks, under the same mutex, whether it was handed the lock meanwhile; if so it
// passes the lock on, else it leaves the queue. So no hand-over is ever lost.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/context/context.h"
#include "base/wait/wait.h"

namespace util::csync::internal {

// Reads the private state of the locks in tests.
struct TestPeer;

// When set, called with the lock's address each time a Lock call has joined the waiters and is
// about to sleep, outside every lock. Lets tests line waiters up in a known order; the program
// never sets it.
inline std::atomic<void (*)(const void* lock)> queued_hook{nullptr};

inline void NotifyQueued(const void* lock) {
  if (auto* hook = queued_hook.load(std::memory_order_acquire)) hook(lock);
}

// The bookkeeping lock of the hand-over locks: a platform mutex that is first tried for a few
// moments. It is held only for a few instructions at a time, so under contention it is usually
// free again before a sleep on it could even begin.
class BookLock {
 public:
  void lock() {
    for (int i = 0; i < 100; ++i) {
      if (mu_.try_lock()) return;
      base::wait::internal::CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct LockWaiter {
  LockWaiter* prev = nullptr;
  LockWaiter* next = nullptr;
  bool handed = false;             // set by the hand-over, under the lock's mutex
  std::atomic<bool> ready{false};  // the same, for a waiter that looks without the mutex
  // Made, under the lock's mutex, only by a waiter that is about to sleep; the hand-over closes
  // it. A waiter that is handed the lock while it still looks needs none.
  base::wait::WaitCh ch;
};

class WaiterQueue {
 public:
  bool Empty() const { return head_ == nullptr; }

  void PushBack(LockWaiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
  }

  void Remove(LockWaiter* w) {
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
  }

  // The oldest waiter, taken off the queue; null when empty.
  LockWaiter* PopFront() {
    LockWaiter* w = head_;
    if (w != nullptr) Remove(w);
    return w;
  }

 private:
  friend struct TestPeer;
  LockWaiter* head_ = nullptr;
  LockWaiter* tail_ = nullptr;
};

// Gives the lock to w, which is already off its queue. Runs under the lock's mutex. w may return,
// and its record vanish, as soon as ready is set, so its channel is closed through a copy.
inline void HandOver(LockWaiter* w) {
  base::wait::WaitCh ch = w->ch;
  w->handed = true;
  w->ready.store(true, std::memory_order_release);
  if (!ch.IsNull()) ch.Close();
}

// Looks for the hand-over for a short while; true once it came. A queued waiter usually gets the
// lock within a few hand-overs, each a fraction of a microsecond while the holders run: it then
// takes the lock without a sleep and a wake-up. Past the first moments it gives its processor up
// between looks, so that a holder that was put aside for it runs on.
bool SpinForHandOver(const LockWaiter& w);

// Sleeps until w is handed the lock (true) or ctx ends (false). In the second case, under mtx,
// runs pass_on() when the lock was handed over meanwhile and withdraw() when w is still queued.
template <class Withdraw, class PassOn>
bool AwaitHandOver(BookLock& mtx, LockWaiter& w, const base::context::Context& ctx,
                   Withdraw&& withdraw, PassOn&& pass_on) {
  if (SpinForHandOver(w)) return true;
  base::wait::WaitCh ch = base::wait::WaitCh::Make();
  {
    std::lock_guard lock(mtx);
    if (w.handed) return true;
    w.ch = ch;
  }
  if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 0) return true;
  std::lock_guard lock(mtx);
  if (w.handed) {
    pass_on();
  } else {
    withdraw();
  }
  return false;
}

// Writes msg to standard error and aborts the process.
[[noreturn]] void Crash(std::string_view msg);

}  // namespace util::csync::internal
