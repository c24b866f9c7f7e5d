// StateRoutineContainer: runs a routine with an input state and runs it again whenever the state
// changes.
//
// It wraps a RoutineContainer, which supplies the task, the context handling, the retry and the
// exit reporting. While the state is not empty (not equal to S{}) and a state routine is set, one
// run of the state routine goes on with that state under the container's context. A new state
// that the equality function calls equal to the stored one changes nothing; a different one stops
// the run under way and starts a new run with the new state once the stopped run has returned; an
// empty state stops the routine. Each run works on the state that started it.
//
// The equality function and the SwapValue callback run with the container's lock held and must
// not call the same container.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/ccontainer/ccontainer.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "util/routine/routine.h"
#include "base/wait/wait.h"

namespace util::routine {

template <class S>
using StateRoutine = std::function<Error(const base::context::Context&, const S&)>;

// What a change of the state routine did.
struct RoutineUpdate {
  // The exit channel of the run that was replaced; null when there is nothing to wait for.
  base::wait::WaitCh exited_ch;
  // That run was running.
  bool was_running = false;
  // After the change: a live context and a routine are set and its latest run has not exited.
  bool running = false;
};

// What a change of the state did; as RoutineUpdate, and whether the state was replaced.
struct StateUpdate {
  base::wait::WaitCh exited_ch;
  bool changed = false;
  bool was_running = false;
  bool running = false;
};

template <class S>
class StateRoutineContainer {
 public:
  using EqualFn = std::function<bool(const S&, const S&)>;

  // compare (may be null) tells equal states apart from changes; opts configure the inner
  // routine container.
  explicit StateRoutineContainer(EqualFn compare, const std::vector<Option>& opts = {})
      : rc_(opts), compare_(std::move(compare)) {}
  // As above; every recorded exit is logged ("routine exited") first.
  StateRoutineContainer(EqualFn compare, base::log::Logger le, const std::vector<Option>& opts = {})
      : rc_(std::move(le), opts), compare_(std::move(compare)) {}

  StateRoutineContainer(const StateRoutineContainer&) = delete;
  StateRoutineContainer& operator=(const StateRoutineContainer&) = delete;

  S GetState() {
    S out;
    rc_.HoldLock([&](broadcast::BroadcastFn, broadcast::WaitChFn) { out = s_; });
    return out;
  }

  // Sets the state routine (null: none) and restarts the run with the current state.
  RoutineUpdate SetStateRoutine(StateRoutine<S> sr) {
    RoutineUpdate out;
    rc_.HoldLock([&](broadcast::BroadcastFn wake, broadcast::WaitChFn) {
      state_routine_ = std::move(sr);
      out = updateStateRoutineLocked(wake);
    });
    return out;
  }

  // Stores s and restarts the run with it, unless the equality function calls it equal to the
  // stored state (without one, every call is a change).
  StateUpdate SetState(S s) {
    StateUpdate out;
    rc_.HoldLock([&](broadcast::BroadcastFn wake, broadcast::WaitChFn) {
      out = setStateLocked(std::move(s), wake);
    });
    return out;
  }

  // Replaces the state by cb(state) as SetState does, when the result differs from the stored
  // state by the type's own equality. Returns the resulting state and what changed; a null cb
  // changes nothing.
  std::pair<S, StateUpdate> SwapValue(const std::function<S(const S&)>& cb) {
    std::pair<S, StateUpdate> out;
    rc_.HoldLock([&](broadcast::BroadcastFn wake, broadcast::WaitChFn) {
      out.first = s_;
      if (cb) {
        S next = cb(s_);
        if (!ccontainer::BuiltinEqual(s_, next)) {
          out.second = setStateLocked(std::move(next), wake);
          out.first = s_;
          return;
        }
      }
      out.second.running = rc_.getRunningLocked();
    });
    return out;
  }

  bool SetContext(std::optional<base::context::Context> ctx, bool restart) {
    return rc_.SetContext(std::move(ctx), restart);
  }
  bool ClearContext() { return rc_.ClearContext(); }
  bool RestartRoutine() { return rc_.RestartRoutine(); }
  Error WaitExited(const base::context::Context& ctx, bool return_if_not_running,
                   const ErrCh& err_ch = {}) {
    return rc_.WaitExited(ctx, return_if_not_running, err_ch);
  }

 private:
  RoutineUpdate updateStateRoutineLocked(const broadcast::BroadcastFn& wake) {
    Routine r;
    if (state_routine_ && !ccontainer::BuiltinEqual(s_, S{})) {
      r = [sr = state_routine_, s = s_](const base::context::Context& ctx) { return sr(ctx, s); };
    }
    auto [exited_ch, was_running] = rc_.setRoutineLocked(std::move(r), wake);
    return RoutineUpdate{exited_ch, was_running, rc_.getRunningLocked()};
  }

  StateUpdate setStateLocked(S s, const broadcast::BroadcastFn& wake) {
    if (compare_ && compare_(s_, s)) return StateUpdate{};
    s_ = std::move(s);
    RoutineUpdate u = updateStateRoutineLocked(wake);
    wake();
    return StateUpdate{u.exited_ch, true, u.was_running, u.running};
  }

  RoutineContainer rc_;
  // Guarded by rc_'s lock.
  const EqualFn compare_;
  StateRoutine<S> state_routine_;
  S s_{};
};

template <class S>
StateRoutineContainer<S> NewStateRoutineContainer(
    typename StateRoutineContainer<S>::EqualFn compare, const std::vector<Option>& opts = {}) {
  return StateRoutineContainer<S>(std::move(compare), opts);
}

template <class S>
StateRoutineContainer<S> NewStateRoutineContainerWithLogger(
    typename StateRoutineContainer<S>::EqualFn compare, base::log::Logger le,
    const std::vector<Option>& opts = {}) {
  return StateRoutineContainer<S>(std::move(compare), std::move(le), opts);
}

// For states that are pointers to generated records: two nulls are equal, a null and a non-null
// differ, two records compare with EqualVT.
template <class P>
StateRoutineContainer<P> NewStateRoutineContainerWithLoggerVT(
    base::log::Logger le, const std::vector<Option>& opts = {}) {
  return StateRoutineContainer<P>(&ccontainer::EqualVT<P>, std::move(le), opts);
}

}  // namespace util::routine
