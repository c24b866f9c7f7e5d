#include "base/wait/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task/task.h"

namespace base::wait {
namespace {

TEST(WaitCh, CloseWakesPresentAndFutureWaitersOnce) {
  WaitCh ch = WaitCh::Make();
  WaitCh all_woke = WaitCh::Make();
  constexpr int kWaiters = 32;
  std::atomic<int> woke{0};
  for (int i = 0; i < kWaiters; ++i) {
    task::Start([&] {
      ch.Wait();
      if (woke.fetch_add(1) + 1 == kWaiters) all_woke.Close();
    });
  }
  EXPECT_FALSE(ch.Closed());
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  all_woke.Wait();
  EXPECT_TRUE(ch.Closed());
  ch.Wait();  // a future waiter returns at once
  EXPECT_EQ(Select({WaitCh().OnClosed(), ch.OnClosed()}), 1);
}

TEST(WaitCh, NullNeverFiresAndTrySelectSeesNothingReady) {
  WaitCh null;
  WaitCh open = WaitCh::Make();
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(null.Close());
  EXPECT_EQ(TrySelect({null.OnClosed(), open.OnClosed()}), -1);
  EXPECT_EQ(TrySelect({null.OnClosed(), ClosedCh().OnClosed()}), 1);
}

TEST(Select, FirstReadyCaseIsTakenWhenSeveralAreReady) {
  WaitCh a = WaitCh::Make(), b = WaitCh::Make(), c = WaitCh::Make();
  b.Close();
  c.Close();
  EXPECT_EQ(Select({a.OnClosed(), b.OnClosed(), c.OnClosed()}), 1);
}

// Two sources fire at the same moment from two threads while a third waits on both: the wait
// must wake exactly once with one of them, and must never miss both.
TEST(Select, TwoSourcesFiringAtOnceWakeTheWaiter) {
  for (int round = 0; round < 500; ++round) {
    WaitCh a = WaitCh::Make(), b = WaitCh::Make(), never = WaitCh::Make();
    WaitCh go = WaitCh::Make();
    std::thread ta([&] {
      go.Wait();
      a.Close();
    });
    std::thread tb([&] {
      go.Wait();
      b.Close();
    });
    go.Close();
    int got = Select({never.OnClosed(), a.OnClosed(), b.OnClosed()});
    EXPECT_TRUE(got == 1 || got == 2);
    ta.join();
    tb.join();
  }
}

// Waiters leave through their own channel while the shared one closes and wakes the rest outside
// its lock: no waiter may be lost, woken after it is gone, or left sleeping.
TEST(Select, WaitersLeavingWhileASharedChannelCloses) {
  for (int round = 0; round < 50; ++round) {
    WaitCh shared = WaitCh::Make();
    constexpr int kWaiters = 24;
    std::vector<WaitCh> own(kWaiters);
    std::vector<std::thread> threads;
    std::atomic<int> woke_by_shared{0};
    for (int i = 0; i < kWaiters; ++i) {
      own[i] = WaitCh::Make();
      threads.emplace_back([&, i] {
        // Several rounds per thread reuse the thread's spare waiter.
        for (int k = 0; k < 3; ++k) {
          if (Select({own[i].OnClosed(), shared.OnClosed()}) == 1) woke_by_shared++;
        }
      });
    }
    for (int i = 0; i < kWaiters; i += 2) own[i].Close();
    shared.Close();
    for (auto& t : threads) t.join();
    EXPECT_GE(woke_by_shared.load(), kWaiters / 2);
  }
}

TEST(Select, ManyCasesBeyondTheInlineNodes) {
  std::vector<WaitCh> chans(40);
  std::vector<Case> cases;
  for (auto& ch : chans) {
    ch = WaitCh::Make();
    cases.push_back(ch.OnClosed());
  }
  std::thread closer([&] { chans[37].Close(); });
  EXPECT_EQ(Select(cases), 37);
  closer.join();
}

}  // namespace
}  // namespace base::wait

namespace base::wait {
namespace {

// The waiter that wakes may drop the last handle of the channel, the closing one included, while
// Close is still running.
TEST(WaitCh, CloseSurvivesTheWokenWaiterDroppingTheLastHandle) {
  for (int i = 0; i < 200; ++i) {
    auto* holder = new WaitCh(WaitCh::Make());
    std::thread waiter([holder] {
      holder->Wait();
      delete holder;
    });
    holder->Close();
    waiter.join();
  }
}

}  // namespace
}  // namespace base::wait
