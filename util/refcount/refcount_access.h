// The waiting operations of RefCount, built on AddRef and Release. Included by refcount.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "util/broadcast/broadcast.h"
#include "util/refcount/refcount.h"

namespace util::refcount {

template <class T>
std::pair<std::shared_ptr<promise::PromiseLike<T>>, RefPtr<T>> RefCount<T>::AddRefPromise() {
  auto container = std::make_shared<promise::PromiseContainer<T>>();
  RefPtr<T> ref = AddRef([container](bool resolved, const T& value, const Error& err) {
    if (resolved) {
      container->SetResult(value, err);
    } else {
      container->SetPromise(nullptr);
    }
  });
  return {std::move(container), std::move(ref)};
}

template <class T>
std::tuple<T, RefPtr<T>, Error> RefCount<T>::Wait(const base::context::Context& ctx) {
  auto [container, ref] = AddRefPromise();
  auto [value, err] = container->Await(ctx);
  if (err) {
    ref->Release();
    return {std::move(value), nullptr, std::move(err)};
  }
  return {std::move(value), std::move(ref), nullptr};
}

template <class T>
std::tuple<T, ReleaseFn, Error> RefCount<T>::Resolve(const base::context::Context& ctx) {
  auto [value, ref, err] = Wait(ctx);
  if (err) return {std::move(value), nullptr, std::move(err)};
  return {std::move(value), [ref = std::move(ref)] { ref->Release(); }, nullptr};
}

template <class T>
std::pair<std::shared_ptr<promise::PromiseLike<T>>, RefPtr<T>> RefCount<T>::WaitWithReleased(
    const base::context::Context& /*ctx*/, ReleaseFn released) {
  // The callback runs under the shared value's lock; the rest under the state's own lock.
  struct State {
    std::shared_ptr<promise::Promise<T>> result = std::make_shared<promise::Promise<T>>();
    bool seen = false;
    uint32_t nonce = 0;
    bool fired = false;
    std::mutex mu;
    std::weak_ptr<Ref<T>> ref;
    bool ref_set = false;
    bool release_when_set = false;
    ReleaseFn released;
  };
  auto st = std::make_shared<State>();
  st->released = std::move(released);

  // Gives the reference back and tells the caller; once, from a task of its own.
  auto give_back = [](const std::shared_ptr<State>& st) {
    RefPtr<T> ref;
    {
      std::lock_guard lock(st->mu);
      if (!st->ref_set) {
        st->release_when_set = true;
        return;
      }
      ref = st->ref.lock();
    }
    if (ref) ref->Release();
    if (st->released) st->released();
  };

  RefPtr<T> ref = AddRef([this, st, give_back](bool resolved, const T& value, const Error& err) {
    if (!st->seen) {
      if (!resolved && !err) return;
      st->seen = true;
      st->nonce = NonceLocked();
      st->result->SetResult(value, err);
      return;
    }
    if (resolved && NonceLocked() == st->nonce) return;
    if (st->fired) return;
    st->fired = true;
    base::task::Start([st, give_back] { give_back(st); });
  });

  bool release_now = false;
  {
    std::lock_guard lock(st->mu);
    st->ref = ref;
    st->ref_set = true;
    release_now = st->release_when_set;
  }
  if (release_now) {
    ref->Release();
    if (st->released) st->released();
  }
  return {st->result, std::move(ref)};
}

template <class T>
std::tuple<T, ReleaseFn, Error> RefCount<T>::ResolveWithReleased(const base::context::Context& ctx,
                                                                 ReleaseFn released) {
  auto [result, ref] = WaitWithReleased(ctx, std::move(released));
  auto [value, err] = result->Await(ctx);
  if (err) {
    ref->Release();
    return {std::move(value), nullptr, std::move(err)};
  }
  return {std::move(value), [ref = std::move(ref)] { ref->Release(); }, nullptr};
}

template <class T>
Error RefCount<T>::Access(const base::context::Context& ctx,
                          const std::function<Error(const base::context::Context&, const T&)>& cb) {
  // The latest notice, as the callback last saw it.
  struct State {
    broadcast::Broadcast b;
    bool resolved = false;
    T value{};
    Error err;
    uint32_t changes = 0;
  };
  auto st = std::make_shared<State>();
  RefPtr<T> ref = AddRef([st](bool resolved, const T& value, const Error& err) {
    st->b.HoldLock([&](broadcast::BroadcastFn broadcast, broadcast::WaitChFn) {
      if (resolved == st->resolved && ccontainer::BuiltinEqual(value, st->value) &&
          err == st->err) {
        return;
      }
      st->resolved = resolved;
      st->value = value;
      st->err = err;
      ++st->changes;
      broadcast();
    });
  });

  for (;;) {
    bool resolved = false;
    T value{};
    Error err;
    uint32_t changes = 0;
    base::wait::WaitCh changed;
    st->b.HoldLock([&](broadcast::BroadcastFn, broadcast::WaitChFn get_wait_ch) {
      resolved = st->resolved;
      value = st->value;
      err = st->err;
      changes = st->changes;
      changed = get_wait_ch();
    });
    if (err) {
      ref->Release();
      return err;
    }
    if (resolved) {
      auto [cb_ctx, cancel] = base::context::WithCancel(ctx);
      // Ends the callback's context when the value changes under it.
      base::task::Start([ctx, cb_ctx, cancel, changed] {
        if (base::wait::Select({ctx.OnDone(), cb_ctx.OnDone(), changed.OnClosed()}) == 2) cancel();
      });
      Error cb_err = cb(cb_ctx, value);
      cancel();
      if (ctx.Err()) {
        ref->Release();
        return ctx.Err();
      }
      bool same = false;
      st->b.HoldLock(
          [&](broadcast::BroadcastFn, broadcast::WaitChFn) { same = st->changes == changes; });
      if (same) {
        ref->Release();
        return cb_err;
      }
      // Withdrawn or replaced while the callback ran: its result is dropped.
    }
    if (base::wait::Select({ctx.OnDone(), changed.OnClosed()}) == 0) {
      ref->Release();
      return ctx.Err();
    }
  }
}

}  // namespace util::refcount
