#include "util/routine/routine.h"

#include <cstdint>
#include <exception>

#include "base/task/task.h"

namespace util::routine {

using broadcast::BroadcastFn;
using broadcast::WaitChFn;

// One routine set on the container, with the state of its latest run. Guarded by the container's
// lock, except `routine`, which never changes.
struct RoutineContainer::RunningRoutine {
  explicit RunningRoutine(Routine routine) : routine(std::move(routine)) {}

  // The current run's own context, derived from the container's; null before the first start and
  // after the run was stopped. A run's exit counts only while this is still that run's context.
  std::optional<base::context::Context> ctx;
  base::context::CancelFunc ctx_cancel;
  // While a run is under way: its exit channel, closed once its routine has returned; null once
  // the exit is recorded. Before the first start: the exit channel of the run to wait for.
  base::wait::WaitCh exited_ch;
  const Routine routine;
  // Outcome of the last recorded exit; success implies exited.
  Error err;
  bool success = false;
  bool exited = false;
  // Pending retry of a failed run, and its number: a timer that fires after it was cancelled (or
  // replaced) finds another number and does nothing.
  base::timer::Timer defer_retry;
  uint64_t retry_seq = 0;
};

struct RoutineContainer::Impl {
  using Ptr = std::shared_ptr<RunningRoutine>;

  void dropEndedContextLocked() {
    if (ctx && ctx->Err()) ctx.reset();
  }

  void start(const std::shared_ptr<Impl>& self, const Ptr& rr, const base::context::Context& parent,
             base::wait::WaitCh wait_for, bool forced);
  static void stop(RunningRoutine& rr);
  void recordExitLocked(const std::shared_ptr<Impl>& self, const Ptr& rr,
                        const base::context::Context& run_ctx, Error outcome, const BroadcastFn& wake);
  void retryFired(const std::shared_ptr<Impl>& self, const Ptr& rr, uint64_t seq);

  std::vector<ExitedCb> exited_cbs;
  broadcast::Broadcast bcast;
  std::optional<base::context::Context> ctx;
  Ptr routine;
  // Exit channel of a run stopped when the routine was cleared; the next routine waits for it.
  base::wait::WaitCh stopped_exited_ch;
  std::shared_ptr<BackOff> retry_bo;
};

void RoutineContainer::Impl::start(const std::shared_ptr<Impl>& self, const Ptr& rr,
                                   const base::context::Context& parent, base::wait::WaitCh wait_for,
                                   bool forced) {
  // A routine whose last run succeeded runs again only when forced.
  if (!forced && rr->success) return;
  if (!rr->routine) return;
  // A run is already under way.
  if (!forced && rr->ctx && !rr->exited && !rr->ctx->Err()) return;
  stop(*rr);

  base::wait::WaitCh exited_ch = base::wait::WaitCh::Make();
  rr->err = nullptr;
  rr->success = false;
  rr->exited = false;
  rr->exited_ch = exited_ch;
  auto [run_ctx, cancel] = base::context::WithCancel(parent);
  rr->ctx = run_ctx;
  rr->ctx_cancel = cancel;

  base::task::Start([self, rr, run_ctx = run_ctx, exited_ch, wait_for = std::move(wait_for)] {
    // The run before this one must have returned from its routine first.
    if (!wait_for.IsNull()) wait_for.Wait();
    Error outcome = run_ctx.Err() ? base::context::Canceled() : rr->routine(run_ctx);
    exited_ch.Close();
    self->bcast.HoldLock([&](BroadcastFn wake, WaitChFn) {
      self->recordExitLocked(self, rr, run_ctx, std::move(outcome), wake);
    });
  });
}

void RoutineContainer::Impl::stop(RunningRoutine& rr) {
  rr.ctx.reset();
  rr.ctx_cancel();
  rr.ctx_cancel = base::context::CancelFunc();
  rr.defer_retry.Stop();
  rr.defer_retry = base::timer::Timer();
  ++rr.retry_seq;
}

void RoutineContainer::Impl::recordExitLocked(const std::shared_ptr<Impl>& self, const Ptr& rr,
                                              const base::context::Context& run_ctx, Error outcome,
                                              const BroadcastFn& wake) {
  // Stopped or replaced by a newer run: this exit is nobody's business.
  if (!rr->ctx || !(*rr->ctx == run_ctx)) return;
  rr->err = outcome;
  rr->success = !outcome;
  rr->exited = true;
  rr->exited_ch = base::wait::WaitCh();

  if (retry_bo) {
    rr->defer_retry.Stop();
    rr->defer_retry = base::timer::Timer();
    const uint64_t seq = ++rr->retry_seq;
    if (rr->success) {
      retry_bo->Reset();
    } else if (routine == rr) {
      std::chrono::nanoseconds delay = retry_bo->NextBackOff();
      if (delay != kStop) {
        rr->defer_retry =
            base::timer::AfterFunc(delay, [self, rr, seq] { self->retryFired(self, rr, seq); });
      }
    }
  }

  wake();

  // Every callback is called even when one throws; the first exception then goes on.
  std::exception_ptr thrown;
  for (const ExitedCb& cb : exited_cbs) {
    try {
      cb(outcome);
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

void RoutineContainer::Impl::retryFired(const std::shared_ptr<Impl>& self, const Ptr& rr,
                                        uint64_t seq) {
  bcast.HoldLock([&](BroadcastFn wake, WaitChFn) {
    if (ctx && routine == rr && rr->exited && rr->retry_seq == seq) {
      rr->defer_retry = base::timer::Timer();
      start(self, rr, *ctx, rr->exited_ch, true);
    }
    wake();
  });
}

Option newOption(std::function<void(RoutineContainer&)> cb) { return Option(std::move(cb)); }

Option WithExitCb(ExitedCb cb) {
  return newOption(
      [cb = std::move(cb)](RoutineContainer& r) { r.impl_->exited_cbs.push_back(cb); });
}

Option WithRetry(const backoff::Backoff* b) {
  std::optional<backoff::Backoff> record;
  if (b) record = *b;
  return newOption([record = std::move(record)](RoutineContainer& r) {
    r.impl_->retry_bo = record ? std::shared_ptr<BackOff>(backoff::Construct(&*record)) : nullptr;
  });
}

Option WithBackoff(std::shared_ptr<BackOff> bo) {
  return newOption([bo = std::move(bo)](RoutineContainer& r) { r.impl_->retry_bo = bo; });
}

ExitedCb NewLogExitedCallback(base::log::Logger le) {
  return [le = std::move(le)](const Error& err) {
    if (err && err != base::context::Canceled()) {
      le.WithError(err).Warn("routine exited");
    } else {
      le.Debug("routine exited");
    }
  };
}

RoutineContainer::RoutineContainer(const std::vector<Option>& opts)
    : impl_(std::make_shared<Impl>()) {
  for (const Option& opt : opts) opt.ApplyToRoutineContainer(*this);
}

RoutineContainer::RoutineContainer(base::log::Logger le, const std::vector<Option>& opts)
    : impl_(std::make_shared<Impl>()) {
  WithExitCb(NewLogExitedCallback(std::move(le))).ApplyToRoutineContainer(*this);
  for (const Option& opt : opts) opt.ApplyToRoutineContainer(*this);
}

RoutineContainer::~RoutineContainer() {
  // A run that outlived its container could never be stopped: cancel it, and a pending retry.
  impl_->bcast.HoldLock([&](BroadcastFn, WaitChFn) {
    impl_->ctx.reset();
    if (impl_->routine) Impl::stop(*impl_->routine);
    impl_->routine.reset();
  });
}

void RoutineContainer::HoldLock(const std::function<void(BroadcastFn, WaitChFn)>& cb) {
  impl_->bcast.HoldLock(cb);
}

bool RoutineContainer::SetContext(std::optional<base::context::Context> ctx, bool restart) {
  Impl& s = *impl_;
  bool stopped = false;
  s.bcast.HoldLock([&](BroadcastFn wake, WaitChFn) {
    const bool same = ctx.has_value() == s.ctx.has_value() && (!ctx || *ctx == *s.ctx);
    if (same && !restart) return;
    s.ctx = ctx;
    const Impl::Ptr& rr = s.routine;
    if (!rr) return;
    if (same && !rr->err) return;
    Impl::stop(*rr);
    if (ctx && (!rr->err || restart)) s.start(impl_, rr, *ctx, rr->exited_ch, false);
    wake();
    stopped = true;
  });
  return stopped;
}

std::pair<base::wait::WaitCh, bool> RoutineContainer::setRoutineLocked(Routine routine,
                                                                 const BroadcastFn& wake) {
  Impl& s = *impl_;
  s.dropEndedContextLocked();
  base::wait::WaitCh wait_for = std::exchange(s.stopped_exited_ch, base::wait::WaitCh());
  bool was_running = false;
  if (Impl::Ptr old = std::exchange(s.routine, nullptr)) {
    was_running = s.ctx.has_value() && !old->exited;
    wait_for = old->exited_ch;
    Impl::stop(*old);
  }
  if (!routine) {
    s.stopped_exited_ch = wait_for;
    if (was_running) wake();
  } else {
    auto rr = std::make_shared<RunningRoutine>(std::move(routine));
    rr->exited_ch = wait_for;
    s.routine = rr;
    if (s.ctx) s.start(impl_, rr, *s.ctx, wait_for, false);
    wake();
  }
  return {wait_for, was_running};
}

std::pair<base::wait::WaitCh, bool> RoutineContainer::SetRoutine(Routine routine) {
  std::pair<base::wait::WaitCh, bool> out;
  impl_->bcast.HoldLock(
      [&](BroadcastFn wake, WaitChFn) { out = setRoutineLocked(std::move(routine), wake); });
  return out;
}

bool RoutineContainer::getRunningLocked() const {
  const Impl& s = *impl_;
  return s.ctx && !s.ctx->Err() && s.routine && !s.routine->exited;
}

bool RoutineContainer::RestartRoutine() {
  Impl& s = *impl_;
  bool started = false;
  s.bcast.HoldLock([&](BroadcastFn wake, WaitChFn) {
    s.dropEndedContextLocked();
    const Impl::Ptr& rr = s.routine;
    if (!rr) return;
    rr->ctx_cancel();
    if (!s.ctx) return;
    s.start(impl_, rr, *s.ctx, std::exchange(rr->exited_ch, base::wait::WaitCh()), true);
    wake();
    started = true;
  });
  return started;
}

Error RoutineContainer::WaitExited(const base::context::Context& ctx, bool return_if_not_running,
                                   const ErrCh& err_ch) {
  Impl& s = *impl_;
  for (;;) {
    bool done = false;
    Error result;
    base::wait::WaitCh ch;
    s.bcast.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      s.dropEndedContextLocked();
      if (s.routine && s.ctx && s.routine->exited) {
        done = true;
        result = s.routine->err;
      } else if ((!s.routine || !s.ctx) && return_if_not_running) {
        done = true;
      } else {
        ch = get_wait_ch();
      }
    });
    if (done) return result;
    std::optional<Error> received;
    switch (base::wait::Select({ch.OnClosed(), err_ch.OnRecv(received), ctx.OnDone()})) {
      case 0:
        continue;
      case 1:
        return received ? *received : base::context::Canceled();
      default:
        return base::context::Canceled();
    }
  }
}

}  // namespace util::routine
