// PromiseContainer: the current promise of a value that may be produced, withdrawn and produced
// again.
//
// Waits follow the container rather than one promise: a task that waits while the held promise is
// replaced or cleared moves on to whatever the container holds next. The producer publishes with
// SetResult and withdraws with SetPromise(nullptr); consumers wait with Await. The container never
// settles or otherwise touches a promise it drops. It implements PromiseLike itself.
//
// A default-constructed container is empty and ready for use.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "util/broadcast/broadcast.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "util/promise/promise.h"
#include "base/wait/wait.h"

namespace util::promise {

template <class T>
class PromiseContainer final : public PromiseLike<T> {
 public:
  using PromisePtr = std::shared_ptr<PromiseLike<T>>;

  PromiseContainer() = default;
  PromiseContainer(const PromiseContainer&) = delete;
  PromiseContainer& operator=(const PromiseContainer&) = delete;

  // The held promise (null when empty) and a wait channel that the next change of it closes.
  std::pair<PromisePtr, base::wait::WaitCh> GetPromise() {
    std::pair<PromisePtr, base::wait::WaitCh> out;
    bcast_.HoldLock([&](broadcast::BroadcastFn, broadcast::WaitChFn get_wait_ch) {
      out = {promise_, get_wait_ch()};
    });
    return out;
  }

  // Holds p (null: empty) and wakes the waiters, unless p is the promise already held.
  void SetPromise(PromisePtr p) {
    bcast_.HoldLock([&](broadcast::BroadcastFn broadcast, broadcast::WaitChFn) {
      if (p == promise_) return;
      promise_ = std::move(p);
      broadcast();
    });
  }

  // Holds a new promise settled with (val, err) in place of whatever was held; always true.
  bool SetResult(T val, Error err) override {
    PromisePtr settled = NewPromiseWithResult<T>(std::move(val), std::move(err));
    bcast_.HoldLock([&](broadcast::BroadcastFn broadcast, broadcast::WaitChFn) {
      promise_ = std::move(settled);
      broadcast();
    });
    return true;
  }

  // Waits for the result of the promise held at the time, following every replacement. A held
  // promise's result is returned as settled, whatever its error (the cancellation error
  // included). An ended ctx gives the cancellation error.
  std::pair<T, Error> Await(const base::context::Context& ctx) override {
    return Loop(ctx, base::wait::Case{}, nullptr);
  }

  // As Await; while the container is empty, cancel_ch closing ends the wait with the zero value
  // and no error. While a promise is held, only that promise, a change of the container and ctx
  // end the wait.
  std::pair<T, Error> AwaitWithCancelCh(const base::context::Context& ctx,
                                        const base::wait::WaitCh& cancel_ch) override {
    return Loop(ctx, cancel_ch.OnClosed(), nullptr);
  }

  // As Await; while the container is empty, the error channel delivering an error ends the wait
  // with the zero value and that error (a null error: no error), and its closing with the
  // cancellation error. While a promise is held, it is not consulted.
  std::pair<T, Error> AwaitWithErrCh(const base::context::Context& ctx, const ErrCh& err_ch) override {
    std::optional<Error> received;
    return Loop(ctx, err_ch.OnRecv(received), &received);
  }

 private:
  // The wait shared by the three waits. extra is the caller's further signal, watched only while
  // the container is empty. When it fires: for an error channel (received given) its delivery
  // decides the result; for a cancel channel, the zero value and no error.
  std::pair<T, Error> Loop(const base::context::Context& ctx, base::wait::Case extra,
                           const std::optional<Error>* received) {
    for (;;) {
      auto [held, ch] = GetPromise();
      if (held) {
        auto [val, err] = held->AwaitWithCancelCh(ctx, ch);
        // The inner wait reports the cancellation error when ctx ended, when the container
        // changed (ch closed: look again), or when the promise settled with that very error,
        // which is its result like any other.
        if (err == base::context::Canceled() && !ctx.Err() && ch.Closed()) continue;
        return {std::move(val), std::move(err)};
      }
      switch (base::wait::Select({ch.OnClosed(), ctx.OnDone(), extra})) {
        case 0:
          continue;
        case 1:
          return {T{}, base::context::Canceled()};
        default:
          if (!received) return {T{}, nullptr};
          if (!*received) return {T{}, base::context::Canceled()};
          return {T{}, **received};
      }
    }
  }

  broadcast::Broadcast bcast_;
  PromisePtr promise_;
};

template <class T>
std::shared_ptr<PromiseContainer<T>> NewPromiseContainer() {
  return std::make_shared<PromiseContainer<T>>();
}

}  // namespace util::promise
