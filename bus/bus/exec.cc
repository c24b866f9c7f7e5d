#include "bus/bus/exec.h"

#include "base/wait/wait.h"
#include "util/broadcast/broadcast.h"

namespace bus::bus {

using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

const Error& ErrDirectiveDisposed() {
  static const Error* err = new Error(base::errors::New("directive disposed unexpectedly"));
  return *err;
}

namespace {

Error FirstError(const std::vector<Error>& errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return nullptr;
}

}  // namespace

ExecIdleCallback WaitWhenIdle(bool ignore_errors) {
  return [ignore_errors](bool, const std::vector<Error>& errs) -> std::pair<bool, Error> {
    if (ignore_errors) return {true, nullptr};
    Error e = FirstError(errs);
    return {e == nullptr, e};
  };
}

ExecIdleCallback ReturnWhenIdle() {
  return [](bool is_idle, const std::vector<Error>& errs) -> std::pair<bool, Error> {
    if (!is_idle) return {true, nullptr};
    return {false, FirstError(errs)};
  };
}

ExecIdleCallback ReturnIfIdle(bool return_if_idle) {
  return return_if_idle ? ReturnWhenIdle() : WaitWhenIdle(false);
}

Result<OneOff> ExecOneOffWithFilter(const Context& ctx, DirectiveController& bus, DirectivePtr dir,
                                    ExecIdleCallback idle_cb, std::function<void()> value_disposed,
                                    ValueFilter filter) {
  struct State {
    util::broadcast::Broadcast b;
    AttachedValuePtr chosen;
    Error err;
    // err came from the idle policy; a filter's or the disposal's error is not replaced by it.
    bool policy_err = false;
    bool idle = false;
    bool wait = false;
  };
  auto st = std::make_shared<State>();
  if (!idle_cb) idle_cb = WaitWhenIdle(false);

  auto handler = directive::NewCallbackHandler(
      [st, filter = std::move(filter)](const AttachedValuePtr& v) {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (st->chosen || st->err) return;
          if (filter) {
            auto [accept, err] = filter(v);
            if (err) {
              st->err = err;
              broadcast();
            }
            if (!accept || err) return;
          }
          st->chosen = v;
          broadcast();
        });
      },
      [st, value_disposed](const AttachedValuePtr& v) {
        if (!value_disposed) return;
        bool match = false;
        st->b.HoldLock([&](BroadcastFn, WaitChFn) {
          match = st->chosen && st->chosen->GetValueID() == v->GetValueID();
        });
        if (match) value_disposed();
      },
      [st, value_disposed] {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          if (!st->err) {
            st->err = ErrDirectiveDisposed();
            broadcast();
          }
        });
        if (value_disposed) value_disposed();
      });

  auto added = bus.AddDirective(ctx, std::move(dir), handler);
  if (!added) return base::errors::Fail(added.error());
  auto [inst, ref] = std::move(*added);
  directive::ReleaseFn rel_idle = inst->AddIdleCallback(
      [st, idle_cb = std::move(idle_cb)](bool is_idle, const std::vector<Error>& errs) {
        st->b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
          st->idle = is_idle;
          auto [wait, err] = idle_cb(is_idle, errs);
          st->wait = wait;
          if (!st->err || st->policy_err) {
            st->err = err;
            st->policy_err = true;
          }
          broadcast();
        });
      });

  for (;;) {
    base::wait::WaitCh ch;
    AttachedValuePtr chosen;
    Error err;
    bool idle = false, wait = false;
    st->b.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      ch = get_wait_ch();
      chosen = st->chosen;
      err = st->err;
      idle = st->idle;
      wait = st->wait;
    });
    if (chosen) {
      rel_idle();
      return OneOff{std::move(chosen), std::move(inst), std::move(ref)};
    }
    if (err || (idle && !wait)) {
      rel_idle();
      ref->Release();
      if (err) return base::errors::Fail(err);
      return OneOff{};
    }
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      rel_idle();
      ref->Release();
      return base::errors::Fail(base::context::Canceled());
    }
  }
}

bool ErrorsEqual(const std::vector<Error>& a, const std::vector<Error>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i]) {
      if (a[i] || b[i]) return false;
    } else if (a[i].Message() != b[i].Message()) {
      return false;
    }
  }
  return true;
}

}  // namespace bus::bus
