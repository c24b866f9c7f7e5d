#include "util/keyed/keyed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "util/keyed/keyed_test_util.h"
#include "base/log/log.h"

namespace util::keyed {
namespace {

using namespace std::chrono_literals;
using base::context::Background;
using testutil::Events;
using testutil::FakeBackoff;

using Set = Keyed<std::string, int>;

std::pair<int64_t, int64_t> Counts(int64_t done, int64_t keys) { return {done, keys}; }

// A routine that reports "start <key>" and, when its context ends, "stop <key>", then returns the
// cancellation error.
Routine Blocking(Events ev, std::string key) {
  return [ev, key](const base::context::Context& ctx) -> Error {
    ev.Add("start " + key);
    ctx.Done().Wait();
    ev.Add("stop " + key);
    return base::context::Canceled();
  };
}

// A routine that reports "run <key>" and returns err at once.
Routine Returns(Events ev, std::string key, Error err) {
  return [ev, key, err](const base::context::Context&) -> Error {
    ev.Add("run " + key);
    return err;
  };
}

// An exit callback that reports "exit <key> <data> <error or ok>".
auto ExitTo(Events ev) {
  return WithExitCb(
      [ev](const std::string& key, const Routine&, const int& data, const Error& err) {
        ev.Add(fmt::format("exit {} {} {}", key, data, err ? err.Message() : "ok"));
      });
}

TEST(Keyed, KeysWaitForAContextAndKeepTheirRun) {
  Events ev;
  int built = 0;
  auto set = NewKeyed<std::string, int>([&](const std::string& key) {
    ++built;
    return std::pair(Blocking(ev, key), 10 + built);
  });
  EXPECT_EQ(set->SetKey("a", false), std::pair(11, false));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(set->GetKey("a"), std::pair(11, true));
  EXPECT_EQ(set->GetKey("b"), std::pair(0, false));
  EXPECT_FALSE(set->RemoveKey("b"));

  auto [ctx, cancel] = base::context::WithCancel(Background());
  set->SetContext(ctx, false);
  EXPECT_EQ(ev.Next(), "start a");

  // A present key keeps its data and its run, with or without restart.
  EXPECT_EQ(set->SetKey("a", false), std::pair(11, true));
  EXPECT_EQ(set->SetKey("a", true), std::pair(11, true));
  EXPECT_EQ(built, 1);
  set->ClearContext();
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_TRUE(ev.Empty());
  cancel();
}

TEST(Keyed, SetKeyWithRestartRunsAFailedKeyAgain) {
  Events ev;
  Error boom = base::errors::New("boom");
  auto set = NewKeyed<std::string, int>(
      [&](const std::string& key) { return std::pair(Returns(ev, key, boom), 1); }, ExitTo(ev));
  set->SetContext(Background(), false);
  set->SetKey("a", false);
  EXPECT_EQ(ev.Next(), "run a");
  EXPECT_EQ(ev.Next(), "exit a 1 boom");
  set->SetKey("a", false);  // no restart: stays failed
  set->SetKey("a", true);
  EXPECT_EQ(ev.Next(), "run a");
  EXPECT_EQ(ev.Next(), "exit a 1 boom");
  EXPECT_TRUE(ev.Empty());
}

TEST(Keyed, KeyWithoutRoutineNeverRuns) {
  auto set = NewKeyed<std::string, int>(nullptr);
  set->SetContext(Background(), false);
  EXPECT_EQ(set->SetKey("a", true), std::pair(0, false));
  EXPECT_EQ(set->RestartRoutine("a"), std::pair(true, true));
  EXPECT_EQ(set->GetKey("a"), std::pair(0, true));

  auto with_data =
      NewKeyed<std::string, int>([](const std::string&) { return std::pair(Routine(), 7); });
  with_data->SetContext(Background(), false);
  EXPECT_EQ(with_data->SetKey("a", true), std::pair(7, false));
  EXPECT_EQ(with_data->RestartRoutine("a"), std::pair(true, true));
}

TEST(Keyed, RestartAndResetWithoutALiveContext) {
  Events ev;
  int built = 0;
  auto set = NewKeyed<std::string, int>([&](const std::string& key) {
    ++built;
    return std::pair(Blocking(ev, key), built);
  });
  EXPECT_EQ(set->RestartAllRoutines(), Counts(0, 0));
  EXPECT_EQ(set->ResetAllRoutines(), Counts(0, 0));
  EXPECT_EQ(set->RestartRoutine("x"), std::pair(false, false));
  EXPECT_EQ(set->ResetRoutine("x"), std::pair(false, false));

  set->SetKey("a", false);
  set->SetKey("b", false);
  EXPECT_EQ(set->RestartRoutine("a"), std::pair(true, false));
  // A reset builds a fresh record even without a context; nothing runs.
  EXPECT_EQ(set->ResetRoutine("a"), std::pair(true, true));
  EXPECT_EQ(set->GetKey("a"), std::pair(3, true));

  // An ended context is dropped first: nothing restarts and nothing starts later.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  set->SetContext(ctx, false);
  EXPECT_EQ(set->RestartAllRoutines(), Counts(0, 2));
  EXPECT_EQ(set->ResetAllRoutines(), Counts(2, 2));
  EXPECT_EQ(built, 5);
  EXPECT_TRUE(ev.Empty());

  // The set has no context now.
  set->SetContext(Background(), false);
  EXPECT_EQ(ev.NextSorted(2), (std::vector<std::string>{"start a", "start b"}));
  set->ClearContext();
  EXPECT_EQ(ev.NextSorted(2), (std::vector<std::string>{"stop a", "stop b"}));
}

TEST(Keyed, RestartConditions) {
  auto set = NewKeyed<std::string, int>([](const std::string&) { return std::pair(Routine(), 5); });
  set->SetContext(Background(), false);
  set->SetKey("a", false);

  std::vector<std::string> called;
  auto cond = [&](std::string name, bool answer) {
    return Set::Cond([&called, name, answer](const std::string&, int& data) {
      called.push_back(name);
      ++data;
      return answer;
    });
  };
  struct Case {
    std::string name;
    std::vector<Set::Cond> conds;
    bool acts;
    std::vector<std::string> called;
  };
  std::vector<Case> cases = {
      {"none", {}, true, {}},
      {"all false or empty", {cond("f1", false), nullptr, cond("f2", false)}, false, {"f1", "f2"}},
      {"only empty", {nullptr}, false, {}},
      {"stops at the first true",
       {cond("f", false), cond("t", true), cond("u", true)},
       true,
       {"f", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    called.clear();
    EXPECT_EQ(set->RestartRoutine("a", c.conds), std::pair(true, c.acts));
    EXPECT_EQ(called, c.called);
    called.clear();
    EXPECT_EQ(set->RestartAllRoutines(c.conds), Counts(c.acts ? 1 : 0, 1));
    EXPECT_EQ(called, c.called);
  }
  // Conditions may change the data they are handed: 2 × (2 + 2) calls above.
  EXPECT_EQ(set->GetKey("a").first, 5 + 8);

  called.clear();
  EXPECT_EQ(set->ResetRoutine("a", {cond("f", false)}), std::pair(true, false));
  EXPECT_EQ(set->ResetRoutine("a", {cond("t", true)}), std::pair(true, true));
  EXPECT_EQ(set->GetKey("a").first, 5);  // fresh data
}

TEST(Keyed, ExitCallbacksRunInOrderWithoutTheLock) {
  Events ev;
  Error boom = base::errors::New("boom");
  std::shared_ptr<Set> set;
  set = NewKeyed<std::string, int>(
      [&](const std::string& key) { return std::pair(Returns(ev, key, boom), 4); },
      WithExitCb(
          [ev, &set](const std::string& key, const Routine& r, const int& data, const Error& err) {
            // Calling into the set proves the lock is not held.
            ev.Add(fmt::format("A {} {} {} {} {}", key, data, err.Message(), bool(r),
                               set->GetKey(key).second));
          }),
      WithExitCb([ev](const std::string& key, const Routine&, const int&, const Error&) {
        ev.Add("B " + key);
      }));
  set->SetContext(Background(), false);
  set->SetKey("k", false);
  EXPECT_EQ(ev.Next(), "run k");
  EXPECT_EQ(ev.Next(), "A k 4 boom true true");
  EXPECT_EQ(ev.Next(), "B k");
}

TEST(Keyed, RestartChainsTheNewRunOnTheOld) {
  Events ev;
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto first_returned = std::make_shared<std::atomic<bool>>(false);
  Routine routine = [=](const base::context::Context& ctx) -> Error {
    int n = ++*runs;
    if (n == 1) {
      ev.Add("start 1");
      ctx.Done().Wait();
      ev.Add("cancelled 1");
      gate.Wait();  // returns slowly
      *first_returned = true;
      return base::context::Canceled();
    }
    ev.Add(fmt::format("start {} after first returned: {}", n, first_returned->load()));
    ctx.Done().Wait();
    return nullptr;
  };
  auto set = NewKeyed<std::string, int>([&](const std::string&) { return std::pair(routine, 0); },
                                        ExitTo(ev));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  set->SetContext(ctx, false);
  set->SetKey("k", false);
  EXPECT_EQ(ev.Next(), "start 1");
  EXPECT_EQ(set->RestartRoutine("k"), std::pair(true, true));
  EXPECT_EQ(ev.Next(), "cancelled 1");
  gate.Close();
  // The cancelled run reports nothing; the new run starts only once the old routine returned.
  EXPECT_EQ(ev.Next(), "start 2 after first returned: true");
  cancel();
  // Cancelling the set's context records the run's end.
  EXPECT_EQ(ev.Next(), "exit k 0 ok");
  EXPECT_TRUE(ev.Empty());
}

TEST(Keyed, RunWaitingForItsPredecessorEndsWithCancellation) {
  Events ev;
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  auto runs = std::make_shared<std::atomic<int>>(0);
  Routine routine = [=](const base::context::Context& ctx) -> Error {
    ++*runs;
    ev.Add("start");
    ctx.Done().Wait();
    gate.Wait();
    ev.Add("returned");
    return nullptr;
  };
  auto set = NewKeyed<std::string, int>([&](const std::string&) { return std::pair(routine, 0); },
                                        ExitTo(ev));
  set->SetContext(Background(), false);
  set->SetKey("k", false);
  EXPECT_EQ(ev.Next(), "start");
  set->RestartRoutine("k");
  // The new run still waits for the old one; removing the key ends it without calling the routine.
  EXPECT_TRUE(set->RemoveKey("k"));
  EXPECT_EQ(ev.Next(), "exit k 0 context canceled");
  gate.Close();
  EXPECT_EQ(ev.Next(), "returned");
  EXPECT_EQ(runs->load(), 1);
}

TEST(Keyed, RemovalAndReleaseDelay) {
  Events ev;
  Error boom = base::errors::New("boom");
  auto ctor = [&](const std::string& key) {
    if (key.starts_with("fail")) return std::pair(Returns(ev, key, boom), 0);
    return std::pair(Blocking(ev, key), 0);
  };
  // No delay: a running key is cancelled at once and its end still reported.
  {
    auto set = NewKeyed<std::string, int>(ctor, ExitTo(ev));
    set->SetContext(Background(), false);
    set->SetKey("a", false);
    EXPECT_EQ(ev.Next(), "start a");
    EXPECT_TRUE(set->RemoveKey("a"));
    EXPECT_EQ(set->GetKey("a").second, false);
    EXPECT_EQ(ev.Next(), "stop a");
    EXPECT_EQ(ev.Next(), "exit a 0 context canceled");
    EXPECT_FALSE(set->RemoveKey("a"));
  }
  // With a delay (a negative one counts as its magnitude): a failed key goes at once, a running
  // key stays until the delay ends, and SetKey before then keeps it.
  for (auto delay : {-100ms, 100ms}) {
    auto set = NewKeyed<std::string, int>(ctor, ExitTo(ev), WithReleaseDelay(delay));
    set->SetContext(Background(), false);
    set->SetKey("fail", false);
    EXPECT_EQ(ev.Next(), "run fail");
    EXPECT_EQ(ev.Next(), "exit fail 0 boom");
    EXPECT_TRUE(set->RemoveKey("fail"));
    EXPECT_FALSE(set->GetKey("fail").second);

    set->SetKey("a", false);
    EXPECT_EQ(ev.Next(), "start a");
    EXPECT_TRUE(set->RemoveKey("a"));
    EXPECT_TRUE(set->GetKey("a").second);
    EXPECT_EQ(set->SetKey("a", false), std::pair(0, true));  // cancels the removal

    auto started = base::timer::Clock::now();
    EXPECT_TRUE(set->RemoveKey("a"));
    EXPECT_TRUE(set->RemoveKey("a"));  // already pending: not armed again
    EXPECT_EQ(set->GetKeys(), std::vector<std::string>{"a"});
    EXPECT_EQ(ev.Next(), "stop a");
    EXPECT_GE(base::timer::Clock::now() - started, 100ms);
    EXPECT_EQ(ev.Next(), "exit a 0 context canceled");
    EXPECT_FALSE(set->GetKey("a").second);
    EXPECT_TRUE(ev.Empty());
  }
}

TEST(Keyed, ResetDropsAPendingDelayedRemoval) {
  Events ev;
  int built = 0;
  auto set = NewKeyed<std::string, int>(
      [&](const std::string& key) {
        ++built;
        return std::pair(Blocking(ev, key), built);
      },
      WithReleaseDelay(50ms), ExitTo(ev));
  set->SetContext(Background(), false);
  set->SetKey("a", false);
  EXPECT_EQ(ev.Next(), "start a");
  set->RemoveKey("a");
  EXPECT_EQ(set->ResetRoutine("a"), std::pair(true, true));
  EXPECT_EQ(ev.Next(), "stop a");
  // The old record's end, and the new record's start once the old run has ended.
  EXPECT_EQ(ev.NextSorted(2), (std::vector<std::string>{"exit a 1 context canceled", "start a"}));
  EXPECT_EQ(set->GetKey("a"), std::pair(2, true));
  // The new record is removed only by a removal of its own.
  set->RemoveKey("a");
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_EQ(ev.Next(), "exit a 2 context canceled");
  EXPECT_FALSE(set->GetKey("a").second);
}

TEST(Keyed, SyncKeys) {
  Events ev;
  auto set = NewKeyed<std::string, int>(
      [&](const std::string& key) { return std::pair(Blocking(ev, key), 0); },
      WithReleaseDelay(80ms), ExitTo(ev));
  set->SetContext(Background(), false);
  auto [added, removed] = set->SyncKeys({"a", "b", "a"}, false);
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(ev.NextSorted(2), (std::vector<std::string>{"start a", "start b"}));

  // "b" leaves with a delay; listing it again before the delay does not keep it.
  std::tie(added, removed) = set->SyncKeys({"a"}, true);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(removed, std::vector<std::string>{"b"});
  std::tie(added, removed) = set->SyncKeys({"a", "b"}, true);
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(ev.Next(), "stop b");
  EXPECT_EQ(ev.Next(), "exit b 0 context canceled");
  EXPECT_EQ(set->GetKeys(), std::vector<std::string>{"a"});

  // An ended context is dropped: keys are still added and removed, nothing starts.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  set->SetContext(ctx, false);
  EXPECT_EQ(ev.Next(), "stop a");  // the run under the old context is cancelled, not recorded
  EXPECT_EQ(ev.Next(), "start a");
  cancel();
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_EQ(ev.Next(), "exit a 0 context canceled");
  // "a" failed (with the cancellation error), so it goes at once despite the delay.
  std::tie(added, removed) = set->SyncKeys({"c"}, true);
  EXPECT_EQ(added, std::vector<std::string>{"c"});
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  EXPECT_EQ(set->GetKeys(), std::vector<std::string>{"c"});
  set->SetContext(Background(), false);
  EXPECT_EQ(ev.Next(), "start c");
  set->ClearContext();
  EXPECT_EQ(ev.Next(), "stop c");
  EXPECT_TRUE(ev.Empty());
}

TEST(Keyed, SetContext) {
  Events ev;
  Error boom = base::errors::New("boom");
  auto ok_runs = std::make_shared<std::atomic<int>>(0);
  auto set = NewKeyed<std::string, int>(
      [&](const std::string& key) -> std::pair<Routine, int> {
        if (key == "fail") return {Returns(ev, key, boom), 0};
        if (key == "done") {
          return {[ev, ok_runs](const base::context::Context&) -> Error {
                    ++*ok_runs;
                    ev.Add("run done");
                    return nullptr;
                  },
                  0};
        }
        return {Blocking(ev, key), 0};
      },
      ExitTo(ev));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  set->SetContext(ctx, false);
  set->SetKey("fail", false);
  EXPECT_EQ(ev.Next(), "run fail");
  EXPECT_EQ(ev.Next(), "exit fail 0 boom");
  set->SetKey("done", false);
  EXPECT_EQ(ev.Next(), "run done");
  EXPECT_EQ(ev.Next(), "exit done 0 ok");
  set->SetKey("run", false);
  EXPECT_EQ(ev.Next(), "start run");

  set->SetContext(ctx, false);  // nothing at all
  set->SetContext(ctx, true);   // only the failed key runs again
  EXPECT_EQ(ev.Next(), "run fail");
  EXPECT_EQ(ev.Next(), "exit fail 0 boom");

  // A new context without restart: the running key moves over, the failed and the finished
  // ones stay as they are.
  auto [ctx2, cancel2] = base::context::WithCancel(Background());
  set->SetContext(ctx2, false);
  EXPECT_EQ(ev.Next(), "stop run");
  EXPECT_EQ(ev.Next(), "start run");
  // Cancelling the set's context ends the run, and its end is recorded and reported.
  cancel2();
  EXPECT_EQ(ev.Next(), "stop run");
  EXPECT_EQ(ev.Next(), "exit run 0 context canceled");
  EXPECT_EQ(ok_runs->load(), 1);
  EXPECT_TRUE(ev.Empty());
  cancel();
}

TEST(Keyed, RetryFollowsTheBackoff) {
  Events ev;
  Error boom = base::errors::New("boom");
  // When each run began. Fails twice, succeeds once, then fails for ever.
  auto times = std::make_shared<std::vector<base::timer::Clock::time_point>>();
  Routine routine = [ev, boom, times](const base::context::Context&) -> Error {
    times->push_back(base::timer::Clock::now());  // runs of one key never overlap
    int n = static_cast<int>(times->size());
    ev.Add(fmt::format("run {}", n));
    return n == 3 ? nullptr : boom;
  };
  auto bo = std::make_shared<FakeBackoff::State>(
      std::vector<std::chrono::nanoseconds>{30ms, 60ms, backoff::kStop});
  auto set = NewKeyed<std::string, int>(
      [&](const std::string&) { return std::pair(routine, 0); },
      WithBackoff([bo](const std::string&) { return RetryBackoff(new FakeBackoff(bo)); }),
      ExitTo(ev));
  set->SetContext(Background(), false);
  set->SetKey("k", false);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ev.Next(), fmt::format("run {}", i));
    EXPECT_EQ(ev.Next(), i < 3 ? "exit k 0 boom" : "exit k 0 ok");
  }
  // The success reset the backoff; the next failure waits the first delay again.
  EXPECT_EQ(set->RestartRoutine("k"), std::pair(true, true));
  for (int i = 4; i <= 6; ++i) {
    EXPECT_EQ(ev.Next(), fmt::format("run {}", i));
    EXPECT_EQ(ev.Next(), "exit k 0 boom");
  }
  // The third answer of this sequence is the stop value: no more retries.
  bo->WaitCalls(5);
  EXPECT_EQ(bo->Resets(), 1);
  ASSERT_EQ(times->size(), 6u);
  auto& t = *times;
  EXPECT_GE(t[1] - t[0], 30ms);
  EXPECT_GE(t[2] - t[1], 60ms);
  EXPECT_GE(t[4] - t[3], 30ms);
  EXPECT_GE(t[5] - t[4], 60ms);
}

TEST(Keyed, RetryIsCancelledBySetKeyAndNotArmedWithoutALiveContext) {
  Events ev;
  Error boom = base::errors::New("boom");
  auto bo = std::make_shared<FakeBackoff::State>(std::vector<std::chrono::nanoseconds>{1h});
  auto set = NewKeyed<std::string, int>(
      [&](const std::string& key) { return std::pair(Returns(ev, key, boom), 0); },
      WithBackoff([bo](const std::string&) { return RetryBackoff(new FakeBackoff(bo)); }),
      ExitTo(ev));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  set->SetContext(ctx, false);
  set->SetKey("k", false);
  EXPECT_EQ(ev.Next(), "run k");
  EXPECT_EQ(ev.Next(), "exit k 0 boom");
  EXPECT_EQ(bo->Calls(), 1);
  // The pending hour-long retry is cancelled and the key runs again at once.
  set->SetKey("k", true);
  EXPECT_EQ(ev.Next(), "run k");
  EXPECT_EQ(ev.Next(), "exit k 0 boom");
  EXPECT_EQ(bo->Calls(), 2);
  cancel();
  set->RestartRoutine("k");  // the ended context is dropped: nothing runs
  set->SetContext(ctx, true);
  // No context is live, so nothing ran and no backoff was asked.
  EXPECT_TRUE(ev.Empty());
  EXPECT_EQ(bo->Calls(), 2);
}

TEST(Keyed, WithRetryBuildsABackoffPerKey) {
  Events ev;
  auto fails = std::make_shared<std::atomic<int>>(2);
  Routine routine = [ev, fails](const base::context::Context&) -> Error {
    ev.Add("run");
    return fails->fetch_sub(1) > 0 ? base::errors::New("boom") : nullptr;
  };
  backoff::Backoff conf;
  conf.backoff_kind = backoff::BackoffKind_CONSTANT;
  conf.constant = backoff::Constant();
  conf.constant->interval = 10;
  auto set = NewKeyed<std::string, int>([&](const std::string&) { return std::pair(routine, 0); },
                                        WithRetry(&conf), ExitTo(ev));
  set->SetContext(Background(), false);
  set->SetKey("k", false);
  for (const char* exit : {"exit k 0 boom", "exit k 0 boom", "exit k 0 ok"}) {
    EXPECT_EQ(ev.Next(), "run");
    EXPECT_EQ(ev.Next(), exit);
  }

  // An absent configuration clears an earlier backoff factory.
  int made = 0;
  auto plain = NewKeyed<std::string, int>(nullptr, WithBackoff([&](const std::string&) {
                                            ++made;
                                            return RetryBackoff();
                                          }),
                                          WithRetry(nullptr));
  plain->SetKey("k", false);
  EXPECT_EQ(made, 0);
}

TEST(Keyed, LogExitedCallback) {
  auto sink = std::make_shared<base::log::MemorySink>();
  auto cb = NewLogExitedCallback(base::log::Logger(sink).WithField("tracker", "t"));
  Error boom = base::errors::New("boom");
  struct Case {
    Error err;
    base::log::Level level;
    const char* error_field;
  };
  std::vector<Case> cases = {
      {boom, base::log::Level::kWarn, "boom"},
      {nullptr, base::log::Level::kDebug, nullptr},
      {base::context::Canceled(), base::log::Level::kDebug, nullptr},
      {base::errors::Wrap(base::context::Canceled(), "stopped"), base::log::Level::kWarn,
       "stopped: context canceled"},
  };
  for (const Case& c : cases) cb(std::string("k1"), Routine(), 0, c.err);
  cb(uint64_t{42}, Routine(), 0, Error());
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].message, "keyed: routine exited: k1");
    EXPECT_EQ(entries[i].level, cases[i].level);
    ASSERT_NE(entries[i].Get("tracker"), nullptr);
    const std::string* field = entries[i].Get("error");
    if (cases[i].error_field) {
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(*field, cases[i].error_field);
    } else {
      EXPECT_EQ(field, nullptr);
    }
  }
  EXPECT_EQ(entries.back().message, "keyed: routine exited: 42");

  // Built with a logger, the set logs ahead of its own exit callbacks.
  Events ev;
  auto set = NewKeyedWithLogger<std::string, int>(
      [&](const std::string& key) { return std::pair(Returns(ev, key, boom), 0); },
      base::log::Logger(sink),
      WithExitCb([&](const std::string&, const Routine&, const int&, const Error&) {
        ev.Add(fmt::format("cb after {}", sink->Entries().size()));
      }));
  set->SetContext(Background(), false);
  set->SetKey("z", false);
  EXPECT_EQ(ev.Next(), "run z");
  EXPECT_EQ(ev.Next(), fmt::format("cb after {}", cases.size() + 2));
}

}  // namespace
}  // namespace util::keyed
