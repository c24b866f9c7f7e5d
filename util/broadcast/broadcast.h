// Broadcast: a lock paired with a wait channel that is made when a waiter first asks for it and
// closed, and dropped, by the next broadcast.
//
// State that other tasks watch is changed only while the lock is held, and every change that
// waiters may care about is followed by a broadcast in the same hold. A waiter looks at the state
// and takes the current wait channel in one hold, releases the lock and waits on the channel (and
// its context): a change after its look closes the very channel it sleeps on, so no wake-up is
// lost. The zero value is ready for use; the lock is not re-entrant.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/task/task.h"
#include "base/wait/wait.h"

namespace util::broadcast {

using base::errors::Error;

class Broadcast;

// The two functions handed to every callback; valid only while the callback runs.
class BroadcastFn {
 public:
  // Wakes every task waiting on the current wait channel (does nothing when none was handed out).
  void operator()() const;

 private:
  friend class Broadcast;
  friend class Locked;
  explicit BroadcastFn(Broadcast* b) : b_(b) {}
  Broadcast* b_;
};

class WaitChFn {
 public:
  // The current wait channel, made when there is none; the next broadcast closes it.
  base::wait::WaitCh operator()() const;

 private:
  friend class Broadcast;
  friend class Locked;
  explicit WaitChFn(Broadcast* b) : b_(b) {}
  Broadcast* b_;
};

// A held lock of a Broadcast. Only the holder uses it, and only until Unlock; a handle that still
// holds the lock when it is destroyed releases it.
class Locked {
 public:
  Locked() = default;
  Locked(Locked&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  Locked& operator=(Locked&& other) noexcept {
    if (this != &other) {
      if (b_) Unlock();
      b_ = std::exchange(other.b_, nullptr);
    }
    return *this;
  }
  ~Locked() {
    if (b_) Unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void Broadcast() const { BroadcastFn{b_}(); }
  base::wait::WaitCh WaitCh() const { return WaitChFn{b_}(); }
  void Unlock();
  bool Held() const { return b_ != nullptr; }

 private:
  friend class util::broadcast::Broadcast;
  explicit Locked(class Broadcast* b) : b_(b) {}
  class Broadcast* b_ = nullptr;
};

class Broadcast {
 public:
  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Takes the lock, runs cb(broadcast, getWaitCh) and releases the lock on every way out.
  template <class F>
  void HoldLock(F&& cb) {
    std::lock_guard lock(mtx_);
    cb(BroadcastFn(this), WaitChFn(this));
  }

  // As HoldLock when the lock is free at once, and returns true; else returns false without
  // calling cb.
  template <class F>
  bool TryHoldLock(F&& cb) {
    std::unique_lock lock(mtx_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    cb(BroadcastFn(this), WaitChFn(this));
    return true;
  }

  // As HoldLock when the lock is free at once; else starts a task that waits for the lock and
  // runs cb, and returns at once.
  template <class F>
  void HoldLockMaybeAsync(F cb) {
    if (TryHoldLock(cb)) return;
    base::task::Start([this, cb = std::move(cb)]() mutable { HoldLock(cb); });
  }

  // Calls cb(broadcast, getWaitCh) -> std::pair<bool done, Error> under the lock until it reports
  // done or an error, waiting for a broadcast between calls. Returns cb's error (null when done),
  // or the cancellation error once ctx ends (tested before every call).
  template <class F>
  Error Wait(const base::context::Context& ctx, F&& cb) {
    if constexpr (std::is_constructible_v<bool, const F&>) {
      if (!static_cast<bool>(cb)) return base::errors::New("cb and ctx must be set");
    }
    for (;;) {
      if (ctx.Err()) return base::context::Canceled();
      base::wait::WaitCh ch;
      Error err;
      {
        std::lock_guard lock(mtx_);
        auto [done, cb_err] = cb(BroadcastFn(this), WaitChFn(this));
        if (done || cb_err) return cb_err;
        ch = WaitChFn(this)();
      }
      if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return base::context::Canceled();
    }
  }

  Locked Lock() {
    mtx_.lock();
    return Locked(this);
  }
  // The held lock and true when it was free at once; else an empty handle and false.
  std::pair<Locked, bool> TryLock() {
    if (!mtx_.try_lock()) return {Locked(), false};
    return {Locked(this), true};
  }

 private:
  friend class BroadcastFn;
  friend class WaitChFn;
  friend class Locked;

  std::mutex mtx_;
  base::wait::WaitCh ch_;  // null when nobody asked for a channel since the last broadcast
};

// Waits until any of chs is closed (null) or ctx ends (the context's error). Null channels are
// skipped. One wait on every channel at once; no task is started.
Error WaitAny(const base::context::Context& ctx, std::span<const base::wait::WaitCh> chs);
inline Error WaitAny(const base::context::Context& ctx, std::initializer_list<base::wait::WaitCh> chs) {
  return WaitAny(ctx, std::span<const base::wait::WaitCh>(chs.begin(), chs.size()));
}

// Calls callback with the first snapshot and then with every snapshot that differs from the last
// one delivered (by ==, then by equal when given: equal(next, previous)), until ctx ends (its
// error) or callback fails (that error). snapshot runs under the lock; callback and equal do not.
template <class T, class Snapshot, class Callback>
Error WatchBroadcastWithEqual(const base::context::Context& ctx, Broadcast& b, Snapshot&& snapshot,
                              Callback&& callback,
                              std::function<bool(const T&, const T&)> equal = nullptr) {
  base::wait::WaitCh ch;
  T prev;
  b.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
    ch = get_wait_ch();
    prev = snapshot();
  });
  if (Error err = callback(prev)) return err;
  for (;;) {
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return ctx.Err();
    T next;
    b.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      ch = get_wait_ch();
      next = snapshot();
    });
    if (next == prev) continue;
    if (equal && equal(next, prev)) continue;
    if (Error err = callback(next)) return err;
    prev = std::move(next);
  }
}

}  // namespace util::broadcast
