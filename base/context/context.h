// Cancellation contexts.
//
// A Context is a cheap handle on a scope of work: a done signal (a wait channel), an error once
// done, an optional cause, an optional deadline and values under private keys. Cancelling a
// context ends every context derived from it. The background context is never done.
//
//   auto [ctx, cancel] = context::WithCancel(parent);
//   ...
//   cancel(errors::New("shutting down"));   // Err() == Canceled(), Cause() == that error
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace base::context {

using errors::Error;
using Clock = timer::Clock;

// The error of a context that was cancelled: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

// A private key for a context value. Keys compare by address; declare one per kind of value,
// usually as a static object: `const context::Key<Logger> kLoggerKey("logger");`.
class KeyBase {
 public:
  explicit constexpr KeyBase(std::string_view name) : name_(name) {}
  KeyBase(const KeyBase&) = delete;
  KeyBase& operator=(const KeyBase&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

template <class T>
class Key : public KeyBase {
 public:
  using KeyBase::KeyBase;
};

namespace internal {
class Impl;
class CancelImpl;
}  // namespace internal

class Context {
 public:
  // The background context: never done, no values.
  Context();

  // The done signal: closed once the context is done. Null (never closing) for a context that can
  // never be cancelled.
  const wait::WaitCh& Done() const;
  bool IsDone() const { return Done().Closed(); }
  // Null while not done; then Canceled() or DeadlineExceeded().
  Error Err() const;
  // The cause given when cancelling, or Err() when none was given. Null while not done.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by this context or one of its ancestors, or null.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(RawValue(&key));
  }

  // The Select case that completes when the context is done.
  wait::Case OnDone() const { return Done().OnClosed(); }

  friend bool operator==(const Context& a, const Context& b) { return a.impl_ == b.impl_; }

 private:
  friend class internal::Impl;
  friend class internal::CancelImpl;
  friend class CancelFunc;
  explicit Context(std::shared_ptr<const internal::Impl> impl) : impl_(std::move(impl)) {}
  const void* RawValue(const KeyBase* key) const;
  std::shared_ptr<const internal::Impl> impl_;

  friend Context WithValueRaw(const Context&, const KeyBase*, std::shared_ptr<const void>);
  friend Context WithoutCancel(const Context&);
  friend std::function<bool()> AfterFunc(const Context&, std::move_only_function<void()>);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
};

inline Context Background() { return Context(); }

// Cancels its context: the first call sets the error and cause and ends every descendant; later
// calls do nothing. A null cause means Canceled(). Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = nullptr) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<const internal::CancelImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const internal::CancelImpl> impl_;
};

// A child that is done when cancelled or when the parent is done (with the parent's error and
// cause). A child of a parent that is already done is done at once.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done, with DeadlineExceeded(), once `deadline` passes.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValueRaw(const Context& parent, const KeyBase* key, std::shared_ptr<const void> value);

// A child that carries value under key, and everything of its parent.
template <class T, class V>
Context WithValue(const Context& parent, const Key<T>& key, V&& value) {
  return WithValueRaw(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

// A child that keeps its parent's values but is never done.
Context WithoutCancel(const Context& parent);

// Stops an AfterFunc hook. Returns true when this call kept the hook from running.
using StopFunc = std::function<bool()>;

// Runs fn as a task of its own once ctx is done (at once when it already is). The returned
// function withdraws the hook.
StopFunc AfterFunc(const Context& ctx, std::move_only_function<void()> fn);

}  // namespace base::context
