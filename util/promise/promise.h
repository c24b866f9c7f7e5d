// Promise: one result, a value together with an error, handed from the task that produces it to
// any number of tasks that wait for it.
//
// A promise settles once: the first SetResult wins and every later one returns false. Waits take
// a cancellation context and report the cancellation error ("context canceled") when it ends,
// whatever ended it; two variants take one more signal that ends the wait. PromiseLike is how the
// rest of the system holds a promise; the promise container implements it too.
//
// Settling takes no lock and never blocks (one atomic exchange and one close), so it may be called
// while the caller holds a lock of its own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/wait/wait.h"

namespace util::promise {

using base::errors::Error;

// An optional queue of errors that a wait watches; a null queue never fires.
using ErrCh = base::chan::Chan<Error>;

template <class T>
class PromiseLike {
 public:
  virtual ~PromiseLike() = default;

  // Waits for the result (the value and the error as settled) or the end of ctx (the zero value
  // and the cancellation error).
  virtual std::pair<T, Error> Await(const base::context::Context& ctx) = 0;
  // As Await; cancel_ch closing also ends the wait.
  virtual std::pair<T, Error> AwaitWithCancelCh(const base::context::Context& ctx,
                                                const base::wait::WaitCh& cancel_ch) = 0;
  // As Await; the error channel delivering an error (null included) or closing also ends it.
  virtual std::pair<T, Error> AwaitWithErrCh(const base::context::Context& ctx, const ErrCh& err_ch) = 0;
  // Settles with (val, err); true when this call did.
  virtual bool SetResult(T val, Error err) = 0;
};

template <class T>
class Promise final : public PromiseLike<T> {
 public:
  // A pending promise.
  Promise() : done_(base::wait::WaitCh::Make()) {}
  // A promise already settled with (val, err).
  Promise(T val, Error err) : done_(base::wait::WaitCh::Make()) {
    result_.emplace(std::move(val));
    err_ = std::move(err);
    done_.Close();
    is_done_.store(true);
  }

  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // The first call settles the promise and returns true; later calls change nothing.
  bool SetResult(T val, Error err) override {
    if (is_done_.exchange(true)) return false;
    result_.emplace(std::move(val));
    err_ = std::move(err);
    done_.Close();
    return true;
  }

  // When the promise has settled and the other signal is ready too, either may be taken.
  std::pair<T, Error> Await(const base::context::Context& ctx) override {
    if (base::wait::Select({done_.OnClosed(), ctx.OnDone()}) == 0) return Settled();
    return {T{}, base::context::Canceled()};
  }

  std::pair<T, Error> AwaitWithCancelCh(const base::context::Context& ctx,
                                        const base::wait::WaitCh& cancel_ch) override {
    if (base::wait::Select({done_.OnClosed(), cancel_ch.OnClosed(), ctx.OnDone()}) == 0) {
      return Settled();
    }
    return {T{}, base::context::Canceled()};
  }

  // A delivered error ends the wait with the zero value and that error (a null error: no error);
  // a closed error channel with the cancellation error.
  std::pair<T, Error> AwaitWithErrCh(const base::context::Context& ctx, const ErrCh& err_ch) override {
    std::optional<Error> received;
    switch (base::wait::Select({done_.OnClosed(), err_ch.OnRecv(received), ctx.OnDone()})) {
      case 0:
        return Settled();
      case 1:
        if (received) return {T{}, std::move(*received)};
        return {T{}, base::context::Canceled()};
      default:
        return {T{}, base::context::Canceled()};
    }
  }

 private:
  // Read only after done_ was seen closed: the close publishes result_ and err_.
  std::pair<T, Error> Settled() const { return {*result_, err_}; }

  std::atomic<bool> is_done_{false};
  const base::wait::WaitCh done_;
  std::optional<T> result_;
  Error err_;
};

template <class T>
std::shared_ptr<Promise<T>> NewPromise() {
  return std::make_shared<Promise<T>>();
}

template <class T>
std::shared_ptr<Promise<T>> NewPromiseWithResult(T val, Error err) {
  return std::make_shared<Promise<T>>(std::move(val), std::move(err));
}

}  // namespace util::promise
