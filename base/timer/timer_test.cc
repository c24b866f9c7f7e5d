#include "base/timer/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wait/wait.h"

namespace base::timer {
namespace {

using namespace std::chrono_literals;

// Each function runs on a task of its own once its deadline has passed, so under load the tasks
// of close deadlines may run in any order: what holds is that none runs early.
TEST(Timer, FiresEachAtOrAfterItsDeadline) {
  std::mutex mu;
  std::vector<int> fired;
  wait::WaitCh done = wait::WaitCh::Make();
  auto now = Clock::now();
  auto record = [&](int i, Clock::time_point deadline) {
    EXPECT_GE(Clock::now(), deadline) << i;
    std::lock_guard lock(mu);
    fired.push_back(i);
    if (fired.size() == 3) done.Close();
  };
  for (int i : {3, 1, 2}) {
    auto deadline = now + i * 10ms;
    At(deadline, [=] { record(i, deadline); });
  }
  done.Wait();
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, StopBeforeFiringKeepsTheFunctionFromRunning) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(Timer().Stop());
  EXPECT_FALSE(ran);
}

// Stop racing with the firing: exactly one of "Stop returned true" and "the function ran" holds.
TEST(Timer, StopWhileFiringIsExclusive) {
  constexpr int kTimers = 300;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  int stopped = 0;
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(AfterFunc(std::chrono::microseconds(i * 3), [&] {
      std::lock_guard lock(mu);
      ++ran;
      cv.notify_all();
    }));
  }
  for (auto& t : timers) stopped += t.Stop() ? 1 : 0;
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ran + stopped >= kTimers; }));
  EXPECT_EQ(ran + stopped, kTimers);
}

}  // namespace
}  // namespace base::timer
