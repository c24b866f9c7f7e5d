// RoutineContainer: keeps at most one task running a routine under a context that its owner sets
// and clears.
//
// The owner hands the container a routine and a context, in either order. The container starts
// the routine on a task of its own as soon as it has both, stops it when the context is replaced
// or cleared, starts it again on request, retries it after a failure when a retry timer is
// configured, reports the exit of every run that it did not stop itself to its exit callbacks, and
// lets callers wait for that exit. The routine functions of two runs never execute at the same
// time: a new run calls its routine only after the run before it has returned.
//
// Typical use by a controller:
//
//   rc_(routine::NewRoutineContainerWithLogger(le, {routine::WithBackoff(bo)}))
//   rc_.SetRoutine([this](const base::context::Context& ctx) { return Run(ctx); });   // constructor
//   rc_.SetContext(ctx, true);                                                   // Execute
//   rc_.ClearContext();                                                          // Close
//
// Exit callbacks run with the container's lock held, on the task of the run that ended; they must
// not call the same container. Destroying the container cancels the run under way and a pending
// retry (it does not wait for the run to return).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/backoff/backoff.h"
#include "util/broadcast/broadcast.h"
#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace util::routine {

using base::errors::Error;

// What a container runs: returns null on success. It must return once its context ends.
using Routine = std::function<Error(const base::context::Context&)>;

// Called with the outcome of every recorded exit.
using ExitedCb = std::function<void(const Error&)>;

// An optional queue of errors that ends WaitExited; a null queue never fires.
using ErrCh = base::chan::Chan<Error>;

// The retry timer: NextBackOff gives the delay before the next attempt, or kStop to give up;
// Reset starts the sequence again. The container calls both under its lock.
using backoff::BackOff;
using backoff::kStop;

class RoutineContainer;

// Configures a container at construction. A default-constructed option does nothing.
class Option {
 public:
  Option() = default;
  void ApplyToRoutineContainer(RoutineContainer& r) const {
    if (cb_) cb_(r);
  }

 private:
  friend Option newOption(std::function<void(RoutineContainer&)> cb);
  explicit Option(std::function<void(RoutineContainer&)> cb) : cb_(std::move(cb)) {}
  std::function<void(RoutineContainer&)> cb_;
};

// Appends an exit callback; callbacks are called in the order their options were applied.
Option WithExitCb(ExitedCb cb);
// Retries failed runs with a fresh timer built from the record (Construct); a null record means
// no retry (not the default timer).
Option WithRetry(const backoff::Backoff* b);
// Retries failed runs on the schedule of bo, that very timer (it may be kept and shared). Null:
// no retry.
Option WithBackoff(std::shared_ptr<BackOff> bo);

// An exit callback that logs "routine exited": at warning level with the error for a failure, at
// debug level for success and for the cancellation error itself (an error wrapping it is a
// failure).
ExitedCb NewLogExitedCallback(base::log::Logger le);

template <class S>
class StateRoutineContainer;

class RoutineContainer {
 public:
  // An empty container, configured by opts in order.
  explicit RoutineContainer(const std::vector<Option>& opts = {});
  // As above, with the exit callback of NewLogExitedCallback(le) ahead of every other.
  RoutineContainer(base::log::Logger le, const std::vector<Option>& opts);
  ~RoutineContainer();

  RoutineContainer(const RoutineContainer&) = delete;
  RoutineContainer& operator=(const RoutineContainer&) = delete;

  // Stores ctx (nullopt: none). Replacing the context cancels the run under way and starts a new
  // run under the new one, unless the last run succeeded, or failed and restart is off. Setting
  // the same context again with restart starts a failed routine again at once. Returns whether
  // the routine was stopped (and perhaps started again).
  bool SetContext(std::optional<base::context::Context> ctx, bool restart);
  // SetContext(nullopt, false): cancels the run under way and a pending retry, keeping the
  // routine's last outcome.
  bool ClearContext() { return SetContext(std::nullopt, false); }

  // Replaces the routine (null: none), stopping the current run. Returns the exit channel of the
  // run that was replaced (null when there is nothing to wait for) and whether it was running.
  // The new routine does not start before that channel has closed.
  std::pair<base::wait::WaitCh, bool> SetRoutine(Routine routine);

  // Cancels the run under way and, with a context set, starts a fresh run whatever the last
  // outcome. Returns whether a run was started.
  bool RestartRoutine();

  // Waits until the exit of the latest run under the current context is recorded and returns its
  // error (null on success). With return_if_not_running, returns null at once when no routine or
  // no live context is set. Ends with an error delivered on err_ch (even a null one), or the
  // cancellation error when err_ch closes or ctx ends.
  Error WaitExited(const base::context::Context& ctx, bool return_if_not_running,
                   const ErrCh& err_ch = {});

 private:
  friend Option WithExitCb(ExitedCb cb);
  friend Option WithRetry(const backoff::Backoff* b);
  friend Option WithBackoff(std::shared_ptr<BackOff> bo);
  template <class S>
  friend class StateRoutineContainer;

  struct Impl;
  struct RunningRoutine;

  // For StateRoutineContainer, which keeps its fields under this container's lock.
  void HoldLock(const std::function<void(broadcast::BroadcastFn, broadcast::WaitChFn)>& cb);
  std::pair<base::wait::WaitCh, bool> setRoutineLocked(Routine routine,
                                                 const broadcast::BroadcastFn& broadcast);
  bool getRunningLocked() const;

  std::shared_ptr<Impl> impl_;
};

inline RoutineContainer NewRoutineContainer(const std::vector<Option>& opts = {}) {
  return RoutineContainer(opts);
}

inline RoutineContainer NewRoutineContainerWithLogger(base::log::Logger le,
                                                      const std::vector<Option>& opts = {}) {
  return RoutineContainer(std::move(le), opts);
}

}  // namespace util::routine
