// RefCount: a value resolved once on demand and shared by reference count.
//
// The resolver produces the value (with an optional release function) in an attempt task of its
// own, once the shared value has a context and at least one reference. Every reference learns each
// change through its callback: a result was published (a value or an error), or the published
// result was withdrawn. Two optional containers mirror the value and the final error. A result is
// withdrawn, and the value resolved anew, on Invalidate, when the resolver's released notice is
// called for the current value, or when the context changes. Failed attempts are retried after
// the delays of a retry backoff when the options ask for it. When the last reference is released
// the value is given back through its release function, unless the shared value keeps
// unreferenced values.
//
// Attempts never overlap: each waits for the previous attempt's task to have ended completely, and
// an attempt counter tells the results and notices of stopped attempts apart, which are released
// instead of published.
//
// The lock of the shared value is held while reference callbacks, release functions and the
// containers run: none of them may call the same shared value (nor drop the last pointer to one of
// its references), or it waits for itself. The released notice may be called from anywhere; when
// the lock is busy it is handled by a task of its own.
//
// The waiting operations (Wait, Resolve, Access, ...) are declared here and built in
// refcount_access.h on AddRef and Release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/backoff/backoff.h"
#include "util/ccontainer/ccontainer.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "util/promise/promise.h"
#include "util/promise/promise_container.h"
#include "base/task/task.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace util::refcount {

using base::errors::Error;

// Gives a value back; may be empty.
using ReleaseFn = std::function<void()>;

// Produces the value under the attempt's context. released may be called (any number of times,
// from any task) by the resolver or the value later to report that the value is no longer good.
// Returns (value, release function or empty, error); with an error the value is normally zero.
template <class T>
using RefCountResolver =
    std::function<std::tuple<T, ReleaseFn, Error>(const base::context::Context& ctx, ReleaseFn released)>;

// Told every change: (true, value, error) when a result is published, (false, zero, null) when it
// is withdrawn. Runs with the shared value's lock held.
template <class T>
using RefCallback = std::function<void(bool resolved, const T& value, const Error& err)>;

struct Options {
  // Retry failed attempts with a backoff built from this record; absent: never retry.
  std::optional<backoff::Backoff> RetryBackoff;
  // Whether an error is retried; empty: every error.
  std::function<bool(const Error& err)> ShouldRetry;
  // Replaces the backoff's proposed delay; empty: the proposal stands.
  std::function<std::chrono::nanoseconds(const Error& err, std::chrono::nanoseconds proposed)>
      RetryDelay;
};

// What every reference offers, whatever its value type.
class RefLike {
 public:
  virtual ~RefLike() = default;
  // Gives the reference back; only the first call counts.
  virtual void Release() = 0;
};

template <class T>
class RefCount;

// One reference to a shared value. Dropping the last pointer to it releases it.
template <class T>
class Ref final : public RefLike {
 public:
  Ref(std::shared_ptr<RefCount<T>> rc, RefCallback<T> cb)
      : rc_(std::move(rc)), cb_(std::move(cb)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() override { Release(); }

  void Release() override {
    if (rel_.exchange(true)) return;
    rc_->RemoveRef(this);
  }

 private:
  friend class RefCount<T>;
  const std::shared_ptr<RefCount<T>> rc_;
  std::atomic<bool> rel_{false};
  const RefCallback<T> cb_;
};

template <class T>
using RefPtr = std::shared_ptr<Ref<T>>;

template <class T>
class RefCount : public std::enable_shared_from_this<RefCount<T>> {
 public:
  using ValueContainer = ccontainer::CContainer<T>;
  using ErrorContainer = ccontainer::CContainer<Error>;

  // Use NewRefCount or NewRefCountWithOptions.
  struct Token {
    explicit Token() = default;
  };
  RefCount(Token, std::optional<base::context::Context> ctx, bool keep_unref,
           std::shared_ptr<ValueContainer> target, std::shared_ptr<ErrorContainer> target_err,
           RefCountResolver<T> resolver, std::optional<Options> opts)
      : ctx_(std::move(ctx)),
        keep_unref_(keep_unref),
        target_(std::move(target)),
        target_err_(std::move(target_err)),
        resolver_(std::move(resolver)),
        opts_(std::move(opts)) {}
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  ~RefCount() {
    // Nothing can reach the record any more: give back what it still holds.
    if (value_cancel_) (*value_cancel_)();
    if (value_rel_) value_rel_();
  }

  // Adds a reference with an optional callback. The first reference starts resolving when no
  // result is held; a reference added while a result is held is told it at once, before AddRef
  // returns.
  RefPtr<T> AddRef(RefCallback<T> cb) {
    std::lock_guard lock(mtx_);
    auto ref = std::make_shared<Ref<T>>(this->shared_from_this(), std::move(cb));
    refs_.insert(ref.get());
    if (refs_.size() == 1 && !resolved_) {
      StartResolveLocked(NextResolveDelayLocked());
    } else if (resolved_ && ref->cb_) {
      ref->cb_(true, value_, value_err_);
    }
    return ref;
  }

  // Replaces the context (nullopt: none). A different context stops the running attempt,
  // withdraws the held result (also one kept unreferenced) and starts an attempt under the new
  // context when there are references. Returns whether the context was replaced.
  bool SetContext(std::optional<base::context::Context> ctx) {
    std::lock_guard lock(mtx_);
    bool same = ctx.has_value() == ctx_.has_value() && (!ctx || *ctx == *ctx_);
    if (same) return false;
    ctx_ = std::move(ctx);
    StartResolveLocked(NextResolveDelayLocked());
    return true;
  }

  void ClearContext() { SetContext(std::nullopt); }

  // Withdraws the held result and resolves anew, or has the running attempt start again instead of
  // publishing. Returns whether it caused a new attempt or marked the running one.
  bool Invalidate() {
    std::lock_guard lock(mtx_);
    if (resolved_) {
      StartResolveLocked(NextResolveDelayLocked());
      return true;
    }
    if (resolve_ctx_cancel_) {
      if (invalidate_pending_) return false;
      invalidate_pending_ = true;
      (*resolve_ctx_cancel_)();
      return true;
    }
    if (!refs_.empty() && ctx_) {
      StartResolveLocked(NextResolveDelayLocked());
      return true;
    }
    return false;
  }

  // Forgets a pending retry delay: an attempt that waits one out is replaced by one that resolves
  // at once. Returns whether a retry time was cleared or an attempt started.
  bool ResetBackoff() {
    std::lock_guard lock(mtx_);
    if (!opts_ || !opts_->RetryBackoff) return false;
    bool result = false;
    if (retry_at_ != base::timer::Clock::time_point()) {
      retry_at_ = base::timer::Clock::time_point();
      result = true;
    }
    if (retry_bo_) retry_bo_->Reset();
    if (backoff_pending_) {
      StartResolveLocked(std::chrono::nanoseconds::zero());
      result = true;
    } else if (!resolved_ && !resolve_ctx_cancel_ && !refs_.empty() && ctx_) {
      StartResolveLocked(std::chrono::nanoseconds::zero());
      result = true;
    }
    return result;
  }

  // Waiting operations (refcount_access.h).

  // A reference and a promise of the current result that follows withdrawals and new results.
  std::pair<std::shared_ptr<promise::PromiseLike<T>>, RefPtr<T>> AddRefPromise();
  // Waits for the first result: (value, reference, null), or (value, null, error) after giving
  // the reference back (the error of the shared value, or the cancellation error when ctx ends).
  std::tuple<T, RefPtr<T>, Error> Wait(const base::context::Context& ctx);
  // As Wait, with a release function in place of the reference.
  std::tuple<T, ReleaseFn, Error> Resolve(const base::context::Context& ctx);
  // A reference and a promise of the first result; when that result is later withdrawn or
  // replaced, the reference is given back by itself (from a task of its own) and released is
  // called once. ctx is not used.
  std::pair<std::shared_ptr<promise::PromiseLike<T>>, RefPtr<T>> WaitWithReleased(
      const base::context::Context& ctx, ReleaseFn released);
  // WaitWithReleased and a wait for its promise.
  std::tuple<T, ReleaseFn, Error> ResolveWithReleased(const base::context::Context& ctx,
                                                      ReleaseFn released);
  // Calls cb with every published value it sees, under a context that also ends when the value
  // changes, until cb returns while the value stayed the same (cb's result), a published error
  // (that error) or the end of ctx (ctx's error).
  Error Access(const base::context::Context& ctx,
               const std::function<Error(const base::context::Context&, const T&)>& cb);

 private:
  friend class Ref<T>;

  static bool IsZero(const T& v) { return ccontainer::BuiltinEqual(v, T{}); }

  void RemoveRef(Ref<T>* ref) {
    std::lock_guard lock(mtx_);
    if (refs_.erase(ref) == 0 || !refs_.empty()) return;
    if (!keep_unref_) {
      ShutdownLocked();
    } else if (!resolved_ || value_err_) {
      if (retry_at_ != base::timer::Clock::time_point() || backoff_pending_) {
        StopResolveLocked();
      } else {
        ShutdownLocked();
      }
    }
  }

  void StartResolveLocked(std::chrono::nanoseconds delay) {
    StopResolveLocked();
    ClearResolvedStateLocked();
    if (!ctx_ || refs_.empty()) return;
    base::wait::WaitCh prev = wait_ch_;
    base::wait::WaitCh own = base::wait::WaitCh::Make();
    wait_ch_ = own;
    auto [actx, cancel] = base::context::WithCancel(*ctx_);
    resolve_ctx_ = actx;
    resolve_ctx_cancel_ = cancel;
    backoff_pending_ = delay > std::chrono::nanoseconds::zero();
    base::task::Start([self = this->shared_from_this(), actx, cancel, prev, own, n = nonce_, delay] {
      self->Attempt(actx, cancel, prev, n, delay);
      own.Close();
    });
  }

  void StopResolveLocked() {
    if (resolve_ctx_cancel_) {
      ++nonce_;
      (*resolve_ctx_cancel_)();
      resolve_ctx_.reset();
      resolve_ctx_cancel_.reset();
    }
    invalidate_pending_ = false;
    backoff_pending_ = false;
  }

  void ClearResolvedStateLocked() {
    if (resolved_) {
      resolved_ = false;
      if (value_err_) {
        value_err_ = nullptr;
        if (target_err_) target_err_->SetValue(nullptr);
      }
      if (!IsZero(value_)) {
        value_ = T{};
        if (target_) target_->SetValue(T{});
      }
      CallRefCbsLocked(false, T{}, nullptr);
    }
    if (value_rel_) {
      ReleaseFn rel = std::move(value_rel_);
      value_rel_ = nullptr;
      rel();
    }
    // The withdrawn result's attempt context ends with it.
    if (value_cancel_) {
      (*value_cancel_)();
      value_cancel_.reset();
    }
  }

  void ShutdownLocked() {
    StopResolveLocked();
    ClearResolvedStateLocked();
    ResetRetryLocked();
  }

  void ResetRetryLocked() {
    retry_at_ = base::timer::Clock::time_point();
    if (retry_bo_) retry_bo_->Reset();
  }

  std::chrono::nanoseconds NextResolveDelayLocked() const {
    if (retry_at_ == base::timer::Clock::time_point()) return std::chrono::nanoseconds::zero();
    auto left = retry_at_ - base::timer::Clock::now();
    return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
  }

  backoff::BackOff* GetRetryBackoffLocked() {
    if (!retry_bo_ && opts_ && opts_->RetryBackoff) {
      retry_bo_ = backoff::Construct(&*opts_->RetryBackoff);
    }
    return retry_bo_.get();
  }

  bool ShouldRetryLocked(const Error& err) const {
    if (!err || !opts_ || !opts_->RetryBackoff) return false;
    if (!opts_->ShouldRetry) return true;
    return opts_->ShouldRetry(err);
  }

  void CallRefCbsLocked(bool resolved, const T& value, const Error& err) {
    for (Ref<T>* ref : refs_) {
      if (ref->cb_) ref->cb_(resolved, value, err);
    }
  }

  // The released notice of attempt n.
  ReleaseFn MakeReleasedNotice(uint32_t n) {
    std::weak_ptr<RefCount> weak = this->weak_from_this();
    return [weak, n] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mtx_, std::try_to_lock);
      if (lock.owns_lock()) {
        self->HandleReleasedLocked(n);
        return;
      }
      // Busy, possibly by the caller itself (a release function or callback): later, elsewhere.
      base::task::Start([self, n] {
        std::lock_guard lock(self->mtx_);
        self->HandleReleasedLocked(n);
      });
    };
  }

  void HandleReleasedLocked(uint32_t n) {
    if (n == nonce_) StartResolveLocked(NextResolveDelayLocked());
  }

  // One attempt, in its own task: waits for its predecessor and its delay, calls the resolver and
  // publishes, retries or drops the result.
  void Attempt(const base::context::Context& actx, const base::context::CancelFunc& cancel,
               const base::wait::WaitCh& prev, uint32_t n, std::chrono::nanoseconds delay) {
    // Attempts never overlap, even when this one was already stopped.
    if (!prev.IsNull()) prev.Wait();

    if (delay > std::chrono::nanoseconds::zero()) {
      base::wait::WaitCh passed = base::wait::WaitCh::Make();
      base::timer::Timer t = base::timer::AfterFunc(delay, [passed] { passed.Close(); });
      bool ended = base::wait::Select({passed.OnClosed(), actx.OnDone()}) == 1;
      t.Stop();
      std::lock_guard lock(mtx_);
      if (ended) {
        if (n == nonce_) {
          backoff_pending_ = false;
          if (invalidate_pending_) {
            invalidate_pending_ = false;
            StartResolveLocked(NextResolveDelayLocked());
          } else {
            resolve_ctx_.reset();
            resolve_ctx_cancel_.reset();
          }
        }
        return;
      }
      if (n != nonce_) return;
      backoff_pending_ = false;
    }

    auto [val, rel, err] = resolver_(actx, MakeReleasedNotice(n));

    std::lock_guard lock(mtx_);
    bool publish = false;
    if (n != nonce_) {
      // Stale: the attempt was stopped meanwhile.
    } else if (invalidate_pending_) {
      invalidate_pending_ = false;
      StartResolveLocked(NextResolveDelayLocked());
    } else if (ShouldRetryLocked(err) && RetryLocked(err)) {
      // Retried: the next attempt is under way or waits for a reference.
      cancel();
    } else {
      publish = true;
      ResetRetryLocked();
      resolved_ = true;
      value_ = val;
      value_err_ = err;
      value_rel_ = std::move(rel);
      value_cancel_ = cancel;
      resolve_ctx_.reset();
      resolve_ctx_cancel_.reset();
      if (err) {
        if (target_err_) target_err_->SetValue(err);
      } else {
        if (target_err_) target_err_->SetValue(nullptr);
        if (target_) target_->SetValue(val);
      }
      CallRefCbsLocked(true, value_, value_err_);
    }
    // A result that was not published is given back last, still under the lock.
    if (!publish && rel) rel();
  }

  // Schedules the retry of a failed attempt unless the backoff says stop. Returns whether it did.
  bool RetryLocked(const Error& err) {
    backoff::BackOff* bo = GetRetryBackoffLocked();
    if (!bo) return false;
    std::chrono::nanoseconds d = bo->NextBackOff();
    if (d == backoff::kStop) return false;
    if (opts_->RetryDelay) d = opts_->RetryDelay(err, d);
    CallRefCbsLocked(true, T{}, err);
    if (target_err_) target_err_->SetValue(nullptr);
    if (d > std::chrono::nanoseconds::zero()) {
      retry_at_ = base::timer::Clock::now() + d;
    } else {
      retry_at_ = base::timer::Clock::time_point();
      d = std::chrono::nanoseconds::zero();
    }
    // The attempt is over; the next start must not count it as stopped.
    resolve_ctx_.reset();
    resolve_ctx_cancel_.reset();
    if (!refs_.empty() && ctx_) StartResolveLocked(d);
    return true;
  }

  // Read by WaitWithReleased from inside its reference callback, with the lock held.
  uint32_t NonceLocked() const { return nonce_; }

  std::optional<base::context::Context> ctx_;
  const bool keep_unref_;
  const std::shared_ptr<ValueContainer> target_;
  const std::shared_ptr<ErrorContainer> target_err_;
  const RefCountResolver<T> resolver_;
  const std::optional<Options> opts_;

  std::mutex mtx_;
  std::unordered_set<Ref<T>*> refs_;
  std::optional<base::context::Context> resolve_ctx_;
  // Present exactly while an attempt runs.
  std::optional<base::context::CancelFunc> resolve_ctx_cancel_;
  bool invalidate_pending_ = false;
  bool backoff_pending_ = false;
  uint32_t nonce_ = 0;
  // Closed once the most recently started attempt task has ended.
  base::wait::WaitCh wait_ch_;
  std::unique_ptr<backoff::BackOff> retry_bo_;
  base::timer::Clock::time_point retry_at_{};
  bool resolved_ = false;
  T value_{};
  Error value_err_;
  ReleaseFn value_rel_;
  // Ends the published result's attempt context once the result is withdrawn.
  std::optional<base::context::CancelFunc> value_cancel_;
};

// A shared value without retries; nothing resolves until it has a context and a reference.
template <class T>
std::shared_ptr<RefCount<T>> NewRefCount(std::optional<base::context::Context> ctx, bool keep_unref,
                                         std::shared_ptr<ccontainer::CContainer<T>> target,
                                         std::shared_ptr<ccontainer::CContainer<Error>> target_err,
                                         RefCountResolver<T> resolver) {
  return std::make_shared<RefCount<T>>(typename RefCount<T>::Token(), std::move(ctx), keep_unref,
                                       std::move(target), std::move(target_err),
                                       std::move(resolver), std::nullopt);
}

template <class T>
std::shared_ptr<RefCount<T>> NewRefCountWithOptions(
    std::optional<base::context::Context> ctx, bool keep_unref,
    std::shared_ptr<ccontainer::CContainer<T>> target,
    std::shared_ptr<ccontainer::CContainer<Error>> target_err, RefCountResolver<T> resolver,
    std::optional<Options> opts) {
  return std::make_shared<RefCount<T>>(typename RefCount<T>::Token(), std::move(ctx), keep_unref,
                                       std::move(target), std::move(target_err),
                                       std::move(resolver), std::move(opts));
}

}  // namespace util::refcount

#include "util/refcount/refcount_access.h"  // IWYU pragma: export
