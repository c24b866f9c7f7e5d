#include "util/routine/routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/routine/routine_testing.h"

namespace util::routine {
namespace {

using base::context::Background;
using testing_probe::Probe;
using namespace std::chrono_literals;

base::context::Context Expired() { return base::context::WithTimeout(Background(), -1s).first; }

// Returns the given delays in turn, then kStop (and closes `stopped`).
class ScriptedBackOff final : public BackOff {
 public:
  explicit ScriptedBackOff(std::vector<std::chrono::nanoseconds> delays)
      : delays_(std::move(delays)) {}
  std::chrono::nanoseconds NextBackOff() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (next_ < delays_.size()) return delays_[next_++];
    stopped.Close();
    return kStop;
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    next_ = 0;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  const base::wait::WaitCh stopped = base::wait::WaitCh::Make();

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> delays_;
  size_t next_ = 0;
  int calls_ = 0;
  int resets_ = 0;
};

TEST(RoutineContainer, RoutineAndContextInEitherOrder) {
  Probe probe;
  RoutineContainer rc;
  EXPECT_FALSE(rc.ClearContext());
  auto [ch, was_running] = rc.SetRoutine(probe.Fn());
  EXPECT_TRUE(ch.IsNull());
  EXPECT_FALSE(was_running);
  EXPECT_FALSE(rc.RestartRoutine());
  EXPECT_FALSE(rc.WaitExited(Background(), true));  // no context: not running
  EXPECT_EQ(probe.calls, 0);

  auto [ctx, cancel] = base::context::WithCancel(Background());
  EXPECT_TRUE(rc.SetContext(ctx, false));
  base::context::Context first_run = probe.NextStart().ctx;
  EXPECT_FALSE(rc.SetContext(ctx, false));  // the same context: nothing
  // A new context cancels the run under way and starts one under the new context.
  auto [ctx2, cancel2] = base::context::WithCancel(Background());
  EXPECT_TRUE(rc.SetContext(ctx2, false));
  EXPECT_TRUE(first_run.IsDone());
  base::context::Context second_run = probe.NextStart().ctx;
  cancel2();
  EXPECT_TRUE(second_run.IsDone());
  EXPECT_TRUE(rc.SetContext(ctx, true));  // the cancelled run may count as failed: restart
  probe.NextStart();
  probe.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));

  // The other order: a routine set later starts at once under the stored context.
  Probe other;
  RoutineContainer rc2;
  EXPECT_FALSE(rc2.SetContext(ctx, false));
  rc2.SetRoutine(other.Fn());
  other.NextStart();
  Error boom = base::errors::New("boom");
  other.Finish(boom);
  EXPECT_EQ(rc2.WaitExited(Background(), false), boom);
}

TEST(RoutineContainer, OutcomesDecideWhatANewContextDoes) {
  Probe probe;
  RoutineContainer rc;
  rc.SetRoutine(probe.Fn());
  rc.SetContext(Background(), false);
  probe.NextStart();
  probe.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));

  // Succeeded: a new context, with or without restart, does not run it again.
  auto [ctx2, cancel2] = base::context::WithCancel(Background());
  EXPECT_TRUE(rc.SetContext(ctx2, true));
  EXPECT_FALSE(rc.WaitExited(Background(), false));
  EXPECT_EQ(probe.calls, 1);
  // RestartRoutine does.
  EXPECT_TRUE(rc.RestartRoutine());
  probe.NextStart();
  Error boom = base::errors::New("boom");
  probe.Finish(boom);
  EXPECT_EQ(rc.WaitExited(Background(), false), boom);

  // Failed: a new context without restart keeps the failure; with restart it runs again.
  auto [ctx3, cancel3] = base::context::WithCancel(Background());
  EXPECT_TRUE(rc.SetContext(ctx3, false));
  EXPECT_EQ(rc.WaitExited(Background(), false), boom);
  EXPECT_EQ(probe.calls, 2);
  EXPECT_TRUE(rc.SetContext(ctx3, true));  // the same context with restart: a failed one reruns
  probe.NextStart();
  probe.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));
  EXPECT_FALSE(rc.SetContext(ctx3, true));  // not failed: nothing
  EXPECT_EQ(probe.calls, 3);
}

TEST(RoutineContainer, StoppedRunIsNotRecorded) {
  Probe probe;
  std::vector<Error> exits;
  std::mutex mu;
  RoutineContainer rc({WithExitCb([&](const Error& err) {
    std::lock_guard lock(mu);
    exits.push_back(err);
  })});
  rc.SetRoutine(probe.Fn());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  rc.SetContext(ctx, false);
  base::context::Context run_ctx = probe.NextStart().ctx;
  EXPECT_TRUE(rc.ClearContext());
  EXPECT_TRUE(run_ctx.IsDone());
  EXPECT_FALSE(rc.WaitExited(Background(), true));  // cleared: returns at once

  // A fresh run under a new context waits for the stopped one and is the only exit recorded.
  Error boom = base::errors::New("boom");
  rc.SetContext(Background(), true);
  probe.NextStart();
  probe.Finish(boom);
  EXPECT_EQ(rc.WaitExited(Background(), false), boom);
  std::lock_guard lock(mu);
  EXPECT_EQ(exits, std::vector<Error>{boom});
  EXPECT_FALSE(probe.overlapped);
}

TEST(RoutineContainer, ReplacedRoutineWaitsForThePreviousRun) {
  Probe first(/*stubborn=*/true);
  Probe second;
  RoutineContainer rc;
  rc.SetContext(Background(), false);
  rc.SetRoutine(first.Fn());
  first.NextStart();
  auto [ch, was_running] = rc.SetRoutine(nullptr);
  EXPECT_TRUE(was_running);
  ASSERT_FALSE(ch.IsNull());
  // The stubborn run ignores its context: the next routine must not start before it returns.
  rc.SetRoutine([&](const base::context::Context& ctx) {
    EXPECT_EQ(first.active.GetValue(), 0);
    EXPECT_TRUE(ch.Closed());
    return second.Fn()(ctx);
  });
  EXPECT_FALSE(ch.Closed());
  first.Finish(nullptr);
  second.NextStart();
  second.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));
}

TEST(RoutineContainer, RetriesOnTheBackoffSchedule) {
  Probe probe;
  auto bo = std::make_shared<ScriptedBackOff>(std::vector<std::chrono::nanoseconds>{2ms, 4ms});
  // A later retry option replaces an earlier one.
  backoff::Backoff hour;
  hour.backoff_kind = backoff::BackoffKind_CONSTANT;
  hour.constant.emplace().interval = 3600 * 1000;
  RoutineContainer rc({WithRetry(&hour), WithBackoff(bo)});
  Error boom = base::errors::New("boom");
  rc.SetRoutine(probe.Fn());
  const auto began = base::timer::Clock::now();
  rc.SetContext(Background(), false);
  for (int i = 0; i < 3; ++i) {
    probe.NextStart();
    probe.Finish(boom);
  }
  bo->stopped.Wait();  // the third failure got kStop: no more retries
  EXPECT_GE(base::timer::Clock::now() - began, 6ms);
  EXPECT_EQ(rc.WaitExited(Background(), false), boom);
  EXPECT_EQ(probe.calls, 3);

  // A restart after giving up runs again; success resets the timer.
  EXPECT_TRUE(rc.RestartRoutine());
  probe.NextStart();
  probe.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));
  EXPECT_EQ(bo->resets(), 1);
  EXPECT_EQ(bo->calls(), 3);
}

TEST(RoutineContainer, RetryTimerFromARecord) {
  Probe probe;
  backoff::Backoff quick;
  quick.backoff_kind = backoff::BackoffKind_CONSTANT;
  quick.constant.emplace().interval = 1;
  RoutineContainer rc({WithRetry(&quick)});
  rc.SetRoutine(probe.Fn());
  rc.SetContext(Background(), false);
  probe.NextStart();
  probe.Finish(base::errors::New("boom"));
  probe.NextStart();
  probe.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));
  EXPECT_EQ(probe.calls, 2);
}

TEST(RoutineContainer, FailureAfterReplacementArmsNoRetry) {
  Probe first(/*stubborn=*/true);
  auto bo = std::make_shared<ScriptedBackOff>(std::vector<std::chrono::nanoseconds>{1ms});
  RoutineContainer rc({WithBackoff(bo)});
  rc.SetContext(Background(), false);
  rc.SetRoutine(first.Fn());
  first.NextStart();
  auto [ch, was_running] = rc.SetRoutine(nullptr);
  first.Finish(base::errors::New("late failure"));
  ch.Wait();
  // The late exit is not recorded, so nothing asks the timer; a new routine's run proves the
  // container moved on.
  Probe second;
  rc.SetRoutine(second.Fn());
  second.NextStart();
  second.Finish(nullptr);
  EXPECT_FALSE(rc.WaitExited(Background(), false));
  EXPECT_EQ(bo->calls(), 0);
  EXPECT_EQ(first.calls, 1);
}

TEST(RoutineContainer, WaitExitedEnds) {
  Probe probe;
  RoutineContainer rc;
  rc.SetRoutine(probe.Fn());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  rc.SetContext(ctx, false);
  probe.NextStart();

  ErrCh errs = ErrCh::Make();
  errs.TrySend(nullptr);
  EXPECT_EQ(rc.WaitExited(Background(), false, errs), nullptr);
  Error boom = base::errors::New("boom");
  errs.TrySend(boom);
  EXPECT_EQ(rc.WaitExited(Background(), false, errs), boom);
  errs.Close();
  EXPECT_EQ(rc.WaitExited(Background(), false, errs), base::context::Canceled());
  EXPECT_EQ(rc.WaitExited(Expired(), false), base::context::Canceled());

  // The run's exit is recorded under the live context; waiting for it ends the run, so nothing
  // is left inside the probe when the test ends.
  Error late = base::errors::New("late");
  probe.Finish(late);
  EXPECT_EQ(rc.WaitExited(Background(), false), late);
  // The container's context ends: the recorded exit belongs to a context that is dropped, so a
  // waiter without return_if_not_running goes on waiting (here until its own context ends), and
  // one with it returns at once.
  cancel();
  EXPECT_EQ(rc.WaitExited(Expired(), false), base::context::Canceled());
  EXPECT_FALSE(rc.WaitExited(Background(), true));
  EXPECT_FALSE(rc.RestartRoutine());  // the ended context was dropped
}

TEST(RoutineContainer, StartUnderAnEndedContextReportsCancellation) {
  Probe probe;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  std::vector<Error> exits;
  base::wait::WaitCh exited = base::wait::WaitCh::Make();
  // The channel is captured by value: the callback may still be closing it when the test, woken
  // by the close, lets go of its own handle.
  RoutineContainer rc2({WithExitCb([&exits, exited](const Error& err) {
    exits.push_back(err);
    exited.Close();
  })});
  rc2.SetRoutine(probe.Fn());
  rc2.SetContext(ctx, false);
  exited.Wait();
  EXPECT_EQ(exits, std::vector<Error>{base::context::Canceled()});
  EXPECT_EQ(probe.calls, 0);
}

TEST(RoutineContainer, DestroyingCancelsTheRun) {
  Probe probe;
  base::context::Context run_ctx;
  {
    RoutineContainer rc;
    rc.SetRoutine(probe.Fn());
    rc.SetContext(Background(), false);
    run_ctx = probe.NextStart().ctx;
  }
  EXPECT_TRUE(run_ctx.IsDone());
  probe.WaitIdle();
}

// Records log lines and exit callbacks in one sequence.
class SequenceSink final : public base::log::Sink {
 public:
  explicit SequenceSink(std::vector<std::string>* seq, std::mutex* mu) : seq_(seq), mu_(mu) {
    SetLevel(base::log::Level::kDebug);
  }
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    std::lock_guard lock(*mu_);
    std::string line = std::string(base::log::LevelName(level)) + " " + std::string(message);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    seq_->push_back(line);
  }

 private:
  std::vector<std::string>* seq_;
  std::mutex* mu_;
};

TEST(RoutineContainer, ExitCallbacksInOrderWithTheLoggerFirst) {
  std::vector<std::string> seq;
  std::mutex mu;
  auto push = [&](std::string s) {
    return WithExitCb([&, s](const Error&) {
      std::lock_guard lock(mu);
      seq.push_back(s);
    });
  };
  Probe probe;
  RoutineContainer rc =
      NewRoutineContainerWithLogger(base::log::Logger(std::make_shared<SequenceSink>(&seq, &mu)),
                                    {push("a"), Option(), push("b")});
  rc.SetRoutine(probe.Fn());
  rc.SetContext(Background(), false);
  probe.NextStart();
  probe.Finish(base::errors::New("boom"));
  rc.WaitExited(Background(), false);
  std::lock_guard lock(mu);
  EXPECT_EQ(seq, (std::vector<std::string>{"warn routine exited error=boom", "a", "b"}));
}

TEST(NewLogExitedCallback, Levels) {
  struct Case {
    Error err;
    base::log::Level level;
    bool with_error;
  };
  Error boom = base::errors::New("boom");
  const Case cases[] = {
      {nullptr, base::log::Level::kDebug, false},
      {base::context::Canceled(), base::log::Level::kDebug, false},
      {base::errors::Wrap(base::context::Canceled(), "fetch"), base::log::Level::kWarn, true},
      {boom, base::log::Level::kWarn, true},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<base::log::MemorySink>();
    NewLogExitedCallback(base::log::Logger(sink))(c.err);
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "routine exited");
    EXPECT_EQ(entries[0].level, c.level) << c.err.Message();
    EXPECT_EQ(entries[0].Get("error") != nullptr, c.with_error) << c.err.Message();
  }
}

}  // namespace
}  // namespace util::routine
