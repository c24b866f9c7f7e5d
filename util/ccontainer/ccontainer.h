// CContainer: a watchable value.
//
// A container holds one value of T. Any number of tasks read it, replace it, or wait until it
// satisfies a condition: set (not empty), empty, different from a value they already have, or a
// test of their own. A change is stored and broadcast only when the new value is not equal to the
// stored one, so republishing an unchanged snapshot wakes nobody.
//
// Equality of two values: built-in equality first (operator== when T has it: identity for
// pointers and handles, member-wise for records that default it; always true for an empty type
// without one), and, failing that, the optional equality function given at construction. A value
// is empty when it is equal to the zero value T{}.
//
// Watchable<T> is the read side: an owner can hand out its value for watching without handing out
// the right to set it. WatchChanges turns a Watchable into one callback per change.
//
// The equality function, when SetValue or SwapValue calls it, and the SwapValue callback run with
// the container's lock held and must not call the same container. Validators (and the equality
// function when a wait calls it) run without the lock.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/broadcast/broadcast.h"
#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/wait/wait.h"

namespace util::ccontainer {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// An optional queue of errors that a wait watches beside its context. A received error ends the
// wait with it, a received null error is ignored, a closed queue ends the wait with the
// cancellation error; a null queue never fires.
using ErrCh = base::chan::Chan<Error>;

// True when a and b are the same value by the type's own equality.
template <class T>
bool BuiltinEqual(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else if constexpr (std::is_empty_v<T>) {
    return true;
  } else {
    return false;
  }
}

// An optional equality of two values, consulted after built-in equality said they differ.
template <class T>
using EqualFn = std::function<bool(const T&, const T&)>;

// Equality of two possibly null pointers to generated records: two nulls are equal, a null and a
// non-null differ, two non-nulls compare field by field with the record's EqualVT.
template <class P>
bool EqualVT(const P& a, const P& b) {
  if (!a || !b) return !a && !b;
  return a->EqualVT(*b);
}

// Decides whether a wait may return a value: (accept, error). An error ends the wait.
template <class T>
using Validator = std::function<std::pair<bool, Error>(const T&)>;

template <class T>
class Watchable {
 public:
  virtual ~Watchable() = default;

  // The current value (a snapshot).
  virtual T GetValue() const = 0;
  // Waits until the value is not empty and returns it.
  virtual Result<T> WaitValue(const base::context::Context& ctx, const ErrCh& err_ch = {}) const = 0;
  // Waits until the value is not equal to old and returns it.
  virtual Result<T> WaitValueChange(const base::context::Context& ctx, const T& old,
                                    const ErrCh& err_ch = {}) const = 0;
  // Waits until the value is empty.
  virtual Error WaitValueEmpty(const base::context::Context& ctx, const ErrCh& err_ch = {}) const = 0;
  // Waits until validator accepts the value and returns it; a null validator waits as WaitValue.
  virtual Result<T> WaitValueWithValidator(const base::context::Context& ctx,
                                           const Validator<T>& validator,
                                           const ErrCh& err_ch = {}) const = 0;
};

template <class T>
class CContainer final : public Watchable<T> {
 public:
  // Holds the zero value, with no equality function.
  CContainer() = default;
  explicit CContainer(T initial) : val_(std::move(initial)) {}
  CContainer(T initial, EqualFn<T> equal) : val_(std::move(initial)), equal_(std::move(equal)) {}

  CContainer(const CContainer&) = delete;
  CContainer& operator=(const CContainer&) = delete;

  T GetValue() const override {
    T out;
    bcast_.HoldLock([&](broadcast::BroadcastFn, broadcast::WaitChFn) { out = val_; });
    return out;
  }

  // Waits return the value once it qualifies; a value that already qualifies is returned even
  // when ctx has ended. Otherwise they end with the context's error, the error channel's error,
  // or the cancellation error when the error channel is closed.
  Result<T> WaitValue(const base::context::Context& ctx, const ErrCh& err_ch = {}) const override {
    return Wait(
        ctx, [this](const T& v) { return std::pair<bool, Error>(!Equal(T{}, v), nullptr); },
        err_ch);
  }

  Result<T> WaitValueChange(const base::context::Context& ctx, const T& old,
                            const ErrCh& err_ch = {}) const override {
    return Wait(
        ctx, [this, &old](const T& v) { return std::pair<bool, Error>(!Equal(old, v), nullptr); },
        err_ch);
  }

  Error WaitValueEmpty(const base::context::Context& ctx, const ErrCh& err_ch = {}) const override {
    Result<T> r = Wait(
        ctx, [this](const T& v) { return std::pair<bool, Error>(Equal(T{}, v), nullptr); }, err_ch);
    return r ? Error() : r.error();
  }

  Result<T> WaitValueWithValidator(const base::context::Context& ctx, const Validator<T>& validator,
                                   const ErrCh& err_ch = {}) const override {
    if (validator) return Wait(ctx, validator, err_ch);
    return Wait(
        ctx, [this](const T& v) { return std::pair<bool, Error>(!Equal(v, T{}), nullptr); },
        err_ch);
  }

  // Stores v and wakes the waiters, unless v is equal to the stored value: then the stored value
  // stays (even when v is a different object) and nothing happens.
  void SetValue(T v) {
    bcast_.HoldLock([&](broadcast::BroadcastFn broadcast, broadcast::WaitChFn) {
      if (Equal(val_, v)) return;
      val_ = std::move(v);
      broadcast();
    });
  }

  // Replaces the value by cb(current) unless that is equal to the current value, and returns
  // cb's result (even when the old value was kept). A null cb returns the current value.
  T SwapValue(const std::function<T(const T&)>& cb) {
    T out;
    bcast_.HoldLock([&](broadcast::BroadcastFn broadcast, broadcast::WaitChFn) {
      if (!cb) {
        out = val_;
        return;
      }
      out = cb(val_);
      if (Equal(val_, out)) return;
      val_ = out;
      broadcast();
    });
    return out;
  }

 private:
  bool Equal(const T& a, const T& b) const {
    return BuiltinEqual(a, b) || (equal_ && equal_(a, b));
  }

  // The wait loop of every wait: look at the value and take the wait channel in one hold of the
  // lock, test the value without the lock, and sleep until a change, the error channel or ctx.
  template <class Accept>
  Result<T> Wait(const base::context::Context& ctx, const Accept& accept, const ErrCh& err_ch) const {
    for (;;) {
      T val;
      base::wait::WaitCh ch;
      bcast_.HoldLock([&](broadcast::BroadcastFn, broadcast::WaitChFn get_wait_ch) {
        val = val_;
        ch = get_wait_ch();
      });
      auto [ok, err] = accept(val);
      if (err) return base::errors::Fail(std::move(err));
      if (ok) return val;
      std::optional<Error> received;
      switch (base::wait::Select({ch.OnClosed(), err_ch.OnRecv(received), ctx.OnDone()})) {
        case 0:
          break;
        case 1:
          if (!received) return base::errors::Fail(base::context::Canceled());
          // A null error is no error: look again.
          if (*received) return base::errors::Fail(std::move(*received));
          break;
        default:
          return base::errors::Fail(ctx.Err());
      }
    }
  }

  mutable broadcast::Broadcast bcast_;
  T val_{};
  const EqualFn<T> equal_;
};

template <class T>
std::shared_ptr<CContainer<T>> NewCContainer(T initial) {
  return std::make_shared<CContainer<T>>(std::move(initial));
}

template <class T>
std::shared_ptr<CContainer<T>> NewCContainerWithEqual(T initial, EqualFn<T> equal) {
  return std::make_shared<CContainer<T>>(std::move(initial), std::move(equal));
}

// A container of a pointer to a generated record (std::shared_ptr<M>, const M*, ...) that counts
// two records with equal fields as equal.
template <class P>
std::shared_ptr<CContainer<P>> NewCContainerVT(P initial) {
  return std::make_shared<CContainer<P>>(std::move(initial), EqualFn<P>(&EqualVT<P>));
}

// Calls callback with every value of w that differs from the last one delivered, starting from
// prev (which is not delivered). Changes between two deliveries are seen as one. Returns only
// with an error: the context's, the error channel's or the callback's.
template <class T, class Callback>
Error WatchChanges(const base::context::Context& ctx, T prev, const Watchable<T>& w, Callback&& callback,
                   const ErrCh& err_ch = {}) {
  for (;;) {
    Result<T> next = w.WaitValueChange(ctx, prev, err_ch);
    if (!next) return next.error();
    prev = std::move(*next);
    if (Error err = callback(prev)) return err;
  }
}

}  // namespace util::ccontainer
