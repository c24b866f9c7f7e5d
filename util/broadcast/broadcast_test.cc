#include "util/broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace util::broadcast {
namespace {

using base::context::Background;
using namespace std::chrono_literals;

std::pair<bool, Error> NotYet() { return {false, nullptr}; }

TEST(Broadcast, WaitEndsOnDoneOrErrorAndChecksTheContextFirst) {
  Broadcast b;
  EXPECT_FALSE(b.Wait(Background(),
                      [](BroadcastFn, WaitChFn) { return std::pair<bool, Error>(true, nullptr); }));
  Error boom = base::errors::New("boom");
  EXPECT_EQ(b.Wait(Background(), [&](BroadcastFn, WaitChFn) { return std::pair(false, boom); }),
            boom);
  EXPECT_EQ(b.Wait(Background(), [&](BroadcastFn, WaitChFn) { return std::pair(true, boom); }),
            boom);

  std::function<std::pair<bool, Error>(BroadcastFn, WaitChFn)> null_cb;
  EXPECT_EQ(b.Wait(Background(), null_cb).Message(), "cb and ctx must be set");

  auto [ctx, cancel] = base::context::WithTimeout(Background(), -1s);
  bool called = false;
  EXPECT_EQ(b.Wait(ctx,
                   [&](BroadcastFn, WaitChFn) {
                     called = true;
                     return NotYet();
                   }),
            base::context::Canceled());
  EXPECT_FALSE(called);
}

// A change made and broadcast between a waiter's look and its sleep must wake it.
TEST(Broadcast, ChangeBetweenCheckAndWaitIsNotLost) {
  for (int round = 0; round < 200; ++round) {
    Broadcast b;
    int value = 0;
    std::thread setter([&] {
      b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
        value = 1;
        broadcast();
      });
    });
    Error err = b.Wait(Background(), [&](BroadcastFn, WaitChFn) {
      return std::pair<bool, Error>(value == 1, nullptr);
    });
    EXPECT_FALSE(err);
    setter.join();
  }
}

TEST(Broadcast, ChannelGenerations) {
  Broadcast b;
  base::wait::WaitCh first, second;
  b.HoldLock([&](BroadcastFn broadcast, WaitChFn get) {
    broadcast();  // nothing handed out: does nothing
    first = get();
    EXPECT_EQ(get(), first);
    broadcast();
    EXPECT_TRUE(first.Closed());
    second = get();
  });
  EXPECT_FALSE(second.Closed());
  EXPECT_NE(first, second);
  Locked l = b.Lock();
  EXPECT_EQ(l.WaitCh(), second);
  l.Broadcast();
  l.Unlock();
  EXPECT_TRUE(second.Closed());
}

TEST(Broadcast, TryAndMaybeAsyncWhileHeld) {
  Broadcast b;
  Locked held = b.Lock();
  EXPECT_FALSE(b.TryHoldLock([](BroadcastFn, WaitChFn) { ADD_FAILURE() << "called"; }));
  EXPECT_FALSE(b.TryLock().second);
  base::wait::WaitCh ran = base::wait::WaitCh::Make();
  std::atomic<bool> released{false};
  b.HoldLockMaybeAsync([&](BroadcastFn, WaitChFn) {
    EXPECT_TRUE(released.load());
    ran.Close();
  });
  released = true;
  held.Unlock();
  ran.Wait();
  // The callback's task may still be letting go of the lock: wait for it once.
  b.HoldLock([](BroadcastFn, WaitChFn) {});
  {
    auto [locked, ok] = b.TryLock();
    EXPECT_TRUE(ok);
  }
  // The handle released the lock when it went out of scope.
  EXPECT_TRUE(b.TryHoldLock([](BroadcastFn, WaitChFn) {}));
}

TEST(WaitAny, Cases) {
  base::wait::WaitCh open = base::wait::WaitCh::Make();
  EXPECT_FALSE(WaitAny(Background(), {base::wait::WaitCh(), base::wait::ClosedCh()}));
  EXPECT_FALSE(WaitAny(Background(), {open, base::wait::ClosedCh()}));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  Error reason = base::errors::New("stop");
  std::thread canceller([c = cancel, reason] { c(reason); });
  EXPECT_EQ(WaitAny(ctx, {base::wait::WaitCh(), open}), base::context::Canceled());
  canceller.join();
  EXPECT_EQ(WaitAny(ctx, {base::wait::ClosedCh()}), base::context::Canceled());
  auto [timed, c2] = base::context::WithTimeout(Background(), 1ms);
  EXPECT_EQ(WaitAny(timed, {}), base::context::DeadlineExceeded());
}

TEST(WatchBroadcastWithEqual, DeliversFirstAndEveryDistinctSnapshot) {
  Broadcast b;
  int value = 0;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::vector<int> seen;
  base::wait::WaitCh saw_first = base::wait::WaitCh::Make();
  Error stop = base::errors::New("enough");
  std::thread watcher([&, ctx = ctx] {
    Error err = WatchBroadcastWithEqual<int>(
        ctx, b, [&] { return value; },
        [&](int v) -> Error {
          seen.push_back(v);
          saw_first.Close();
          return v == 30 ? stop : nullptr;
        },
        // Odd values count as equal to anything.
        [](const int& next, const int&) { return next % 2 != 0; });
    EXPECT_EQ(err, stop);
  });
  saw_first.Wait();
  for (int v : {0, 10, 11, 20, 30}) {
    b.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      value = v;
      broadcast();
    });
  }
  watcher.join();
  // Changes may collapse into one wake-up, but the first and the last are always seen, unchanged
  // and "equal" values never are, and the order holds.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 30);
  for (int v : seen) EXPECT_EQ(v % 2, 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace util::broadcast
