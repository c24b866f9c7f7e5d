// Collecting all values of a directive once its instance is idle, and following its values over
// time: as the whole list reported to a callback on a task of its own, or as one current value
// handed to a callback, a channel or a routine container.
//
// Values that are not a T are passed over silently. None of the calls has a time-out, retry or
// count limit of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/bus/exec.h"
#include "bus/directive/handlers.h"
#include "util/broadcast/broadcast.h"
#include "util/routine/state_routine.h"

namespace bus::bus {

// Same length and, index by index, both empty or both with the same text.
bool ErrorsEqual(const std::vector<Error>& a, const std::vector<Error>& b);

template <class T>
using CollectFilter = std::function<std::pair<bool, Error>(const T&)>;

template <class T>
struct Collected {
  // The values in order of arrival, except that a removal moves the last one into its place.
  std::vector<std::shared_ptr<T>> values;
  InstancePtr instance;
  // Held for the caller on success (also with no values); empty otherwise.
  ReferencePtr reference;
  // What ended the call: a filter or resolver error, "directive disposed unexpectedly", the
  // cancellation error, or the error of AddDirective. The values collected so far stay.
  Error err;
};

namespace internal {

// Removes the entry with id from both lists by moving the last entry into its place.
template <class T>
bool SwapRemove(std::vector<std::shared_ptr<T>>& vals, std::vector<uint32_t>& ids, uint32_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  size_t i = static_cast<size_t>(it - ids.begin());
  vals[i] = std::move(vals.back());
  ids[i] = ids.back();
  vals.pop_back();
  ids.pop_back();
  return true;
}

inline Error FirstError(const std::vector<Error>& errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return nullptr;
}

}  // namespace internal

// Adds the directive and collects its values until the instance is idle (and, with wait_one, has
// at least one value), a resolver or the filter fails, or ctx ends. value_disposed (may be empty)
// runs once when a collected value is removed or the instance is disposed after the call
// returned.
template <class T>
Collected<T> ExecCollectValuesWithFilter(const Context& ctx, DirectiveController& bus,
                                         DirectivePtr dir, bool wait_one,
                                         std::function<void()> value_disposed,
                                         CollectFilter<T> filter) {
  using util::broadcast::BroadcastFn;
  using util::broadcast::WaitChFn;
  struct State {
    util::broadcast::Broadcast b;
    std::vector<std::shared_ptr<T>> vals;
    std::vector<uint32_t> ids;
    Error err;
    bool idle = false;
    bool finished = false;
    std::atomic<bool> disposed_once{false};
    std::function<void()> value_disposed;
    void DisposedOnce() {
      if (!disposed_once.exchange(true) && value_disposed) value_disposed();
    }
  };
  auto st = std::make_shared<State>();
  st->value_disposed = std::move(value_disposed);

  auto handler = directive::NewCallbackHandler(
      [st, filter = std::move(filter)](const AttachedValuePtr& v) {
        auto t = directive::ValueAs<T>(v->GetValue());
        if (!t) return;
        if (filter) {
          auto [accept, err] = filter(*t);
          if (err) {
            st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
              if (!st->finished && !st->err) {
                st->err = err;
                broadcast();
              }
            });
            return;
          }
          if (!accept) return;
        }
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (st->finished) return;
          st->vals.push_back(std::move(t));
          st->ids.push_back(v->GetValueID());
          broadcast();
        });
      },
      [st](const AttachedValuePtr& v) {
        if (!directive::ValueAs<T>(v->GetValue())) return;
        bool once = false;
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (std::find(st->ids.begin(), st->ids.end(), v->GetValueID()) == st->ids.end()) return;
          if (st->finished) {
            once = true;
            return;
          }
          internal::SwapRemove(st->vals, st->ids, v->GetValueID());
          broadcast();
        });
        if (once) st->DisposedOnce();
      },
      [st] {
        bool once = false;
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (st->finished) {
            once = true;
          } else if (!st->err) {
            st->err = ErrDirectiveDisposed();
            broadcast();
          }
        });
        if (once) st->DisposedOnce();
      });

  auto added = bus.AddDirective(ctx, std::move(dir), handler);
  if (!added) return Collected<T>{{}, nullptr, nullptr, added.error()};
  auto [inst, ref] = std::move(*added);
  directive::ReleaseFn rel_idle =
      inst->AddIdleCallback([st](bool is_idle, const std::vector<Error>& errs) {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (is_idle != st->idle) {
            st->idle = is_idle;
            broadcast();
          }
          Error first = internal::FirstError(errs);
          if (first != st->err) {
            st->err = first;
            broadcast();
          }
        });
      });

  for (;;) {
    base::wait::WaitCh ch;
    std::vector<std::shared_ptr<T>> vals;
    Error err;
    bool success = false;
    st->b.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      ch = get_wait_ch();
      err = st->err;
      success = !err && st->idle && (!wait_one || !st->vals.empty());
      st->finished = err || success;
      if (st->finished) vals = st->vals;
    });
    if (err) {
      rel_idle();
      ref->Release();
      return Collected<T>{std::move(vals), std::move(inst), nullptr, std::move(err)};
    }
    if (success) {
      rel_idle();
      return Collected<T>{std::move(vals), std::move(inst), std::move(ref), nullptr};
    }
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      rel_idle();
      ref->Release();
      return Collected<T>{{}, nullptr, nullptr, base::context::Canceled()};
    }
  }
}

template <class T>
Collected<T> ExecCollectValues(const Context& ctx, DirectiveController& bus, DirectivePtr dir,
                               bool wait_one, std::function<void()> value_disposed) {
  return ExecCollectValuesWithFilter<T>(ctx, bus, std::move(dir), wait_one,
                                        std::move(value_disposed), nullptr);
}

struct CollectWatch {
  InstancePtr instance;
  // Removes the idle registration and releases the reference; the watcher task ends with ctx.
  directive::ReleaseFn release;
};

// Reports the error list and the value list to on_change, on a task of its own, whenever they
// change (with wait_idle, first when the instance is first idle), until ctx ends or on_change
// fails; its error then goes to on_error (may be empty).
template <class T>
Result<CollectWatch> ExecCollectValuesWatchWithFilter(
    const Context& ctx, DirectiveController& bus, DirectivePtr dir, bool wait_idle,
    std::function<Error(const std::vector<Error>&, const std::vector<std::shared_ptr<T>>&)>
        on_change,
    std::function<void(const Error&)> on_error, CollectFilter<T> filter) {
  using util::broadcast::BroadcastFn;
  using util::broadcast::WaitChFn;
  struct State {
    util::broadcast::Broadcast b;
    std::vector<std::shared_ptr<T>> vals;
    std::vector<uint32_t> ids;
    std::vector<Error> errs;
    bool idle = false;
    bool reported = false;
    bool dirty = false;
    bool wait_idle = false;
    // Called with the lock held.
    void MarkChange(const BroadcastFn& broadcast) {
      if (wait_idle && !reported) return;
      dirty = true;
      broadcast();
    }
  };
  auto st = std::make_shared<State>();
  st->wait_idle = wait_idle;

  auto handler = directive::NewCallbackHandler(
      [st, filter = std::move(filter)](const AttachedValuePtr& v) {
        auto t = directive::ValueAs<T>(v->GetValue());
        if (!t) return;
        if (filter) {
          auto [accept, err] = filter(*t);
          if (err) {
            st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
              if (st->errs.empty()) {
                st->errs = {err};
                st->dirty = true;
                broadcast();
              }
            });
            return;
          }
          if (!accept) return;
        }
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          st->vals.push_back(std::move(t));
          st->ids.push_back(v->GetValueID());
          st->MarkChange(broadcast);
        });
      },
      [st](const AttachedValuePtr& v) {
        if (!directive::ValueAs<T>(v->GetValue())) return;
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (internal::SwapRemove(st->vals, st->ids, v->GetValueID())) st->MarkChange(broadcast);
        });
      },
      [st] {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (st->errs.empty()) {
            st->errs = {ErrDirectiveDisposed()};
            st->dirty = true;
            broadcast();
          }
        });
      });

  auto added = bus.AddDirective(ctx, std::move(dir), handler);
  if (!added) return base::errors::Fail(added.error());
  auto [inst, ref] = std::move(*added);
  directive::ReleaseFn rel_idle =
      inst->AddIdleCallback([st](bool is_idle, const std::vector<Error>& errs) {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          const bool prev = st->idle;
          st->idle = is_idle;
          if (ErrorsEqual(st->errs, errs)) {
            if (!prev && is_idle && !st->reported) {
              st->dirty = true;
              broadcast();
            }
            return;
          }
          st->errs = errs;
          st->dirty = true;
          broadcast();
        });
      });

  base::task::Start(
      [st, ctx, rel_idle, on_change = std::move(on_change), on_error = std::move(on_error)] {
        for (;;) {
          base::wait::WaitCh ch;
          std::vector<Error> errs;
          std::vector<std::shared_ptr<T>> vals;
          bool dirty = false;
          st->b.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
            errs = st->errs;
            dirty = st->dirty;
            st->dirty = false;
            ch = get_wait_ch();
            if (dirty) {
              st->reported = true;
              vals = st->vals;
            }
          });
          if (dirty && on_change) {
            if (Error err = on_change(errs, vals)) {
              if (on_error) on_error(err);
              rel_idle();
              return;
            }
          }
          if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
            rel_idle();
            return;
          }
        }
      });
  return CollectWatch{inst, [rel_idle, ref] {
                        rel_idle();
                        ref->Release();
                      }};
}

template <class T>
Result<CollectWatch> ExecCollectValuesWatch(
    const Context& ctx, DirectiveController& bus, DirectivePtr dir, bool wait_idle,
    std::function<Error(const std::vector<Error>&, const std::vector<std::shared_ptr<T>>&)>
        on_change,
    std::function<void(const Error&)> on_error) {
  return ExecCollectValuesWatchWithFilter<T>(ctx, bus, std::move(dir), wait_idle,
                                             std::move(on_change), std::move(on_error), nullptr);
}

// Hands on_value (may be empty) each new current value of type T, and an empty value when the
// current one is gone without a replacement; returning false rejects a value for good. Watching
// goes on until the caller releases the returned reference.
template <class T>
Result<directive::AddedDirective> ExecOneOffWatchCb(
    const Context& ctx, std::function<bool(const TypedAttachedValue<T>&)> on_value,
    DirectiveController& bus, DirectivePtr dir) {
  // Only the handler's callbacks touch this, and the instance delivers them one at a time.
  struct State {
    std::map<uint32_t, TypedAttachedValue<T>> candidates;
    uint32_t current = 0;
  };
  auto st = std::make_shared<State>();
  auto handler = directive::NewCallbackHandler(
      [st, on_value](const AttachedValuePtr& v) {
        auto t = directive::ValueAs<T>(v->GetValue());
        if (!t) return;
        const uint32_t id = v->GetValueID();
        auto tv = directive::NewTypedAttachedValue(id, std::move(t));
        st->candidates[id] = tv;
        if (st->current != 0) return;
        st->current = id;
        if (on_value && !on_value(tv)) {
          st->candidates.erase(id);
          st->current = 0;
        }
      },
      [st, on_value](const AttachedValuePtr& v) {
        if (!directive::ValueAs<T>(v->GetValue())) return;
        const uint32_t id = v->GetValueID();
        st->candidates.erase(id);
        if (id != st->current) return;
        st->current = 0;
        for (auto it = st->candidates.begin(); it != st->candidates.end();) {
          st->current = it->first;
          if (!on_value || on_value(it->second)) return;
          st->current = 0;
          it = st->candidates.erase(it);
        }
        if (on_value) on_value(TypedAttachedValue<T>());
      },
      [st, on_value] {
        if (st->current == 0) return;
        st->current = 0;
        if (on_value) on_value(TypedAttachedValue<T>());
      });
  return bus.AddDirective(ctx, std::move(dir), handler);
}

template <class T>
struct WatchCh {
  // Always holds the latest state: a value, or an empty value when there is none.
  base::chan::Chan<TypedAttachedValue<T>> ch;
  InstancePtr instance;
  ReferencePtr reference;
};

template <class T>
Result<WatchCh<T>> ExecOneOffWatchCh(const Context& ctx, DirectiveController& bus,
                                     DirectivePtr dir) {
  auto ch = base::chan::Chan<TypedAttachedValue<T>>::Make(1);
  auto added = ExecOneOffWatchCb<T>(
      ctx,
      [ch](const TypedAttachedValue<T>& v) {
        while (!ch.TrySend(v)) ch.TryRecv();
        return true;
      },
      bus, std::move(dir));
  if (!added) return base::errors::Fail(added.error());
  return WatchCh<T>{ch, std::move(added->instance), std::move(added->reference)};
}

// Runs the container's routine with the current value, and stops it while there is none.
template <class T>
Result<directive::AddedDirective> ExecOneOffWatchRoutine(
    const Context& ctx,
    std::shared_ptr<util::routine::StateRoutineContainer<std::shared_ptr<T>>> rc,
    DirectiveController& bus, DirectivePtr dir) {
  return ExecOneOffWatchCb<T>(
      ctx,
      [rc](const TypedAttachedValue<T>& v) {
        rc->SetState(v.GetValue());
        return true;
      },
      bus, std::move(dir));
}

}  // namespace bus::bus
