#include "util/csync/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "util/csync/internal/test_peer.h"

namespace util::csync {
namespace {

using base::context::Background;
using namespace internal;  // the test support

TEST(RWMutex, WaitingWriterHoldsBackNewReaders) {
  QueuedWatch queued;
  RWMutex m;
  Got got = Got::Make();
  auto r1 = m.Lock(Background(), false);
  auto r2 = m.Lock(Background(), false);
  ASSERT_TRUE(r1 && r2);
  Contender w("W", got, [&] { return m.Lock(Background(), true); });
  queued.Wait(&m);
  Contender r3("R3", got, [&] { return m.Lock(Background(), false); });
  queued.Wait(&m);
  EXPECT_FALSE(m.TryLock(false).second);
  EXPECT_FALSE(m.TryLock(true).second);
  EXPECT_EQ(TestPeer::State(m).write_waiting, 1);

  (*r1)();
  (*r2)();
  EXPECT_EQ(Next(got), "W");
  auto st = TestPeer::State(m);
  EXPECT_TRUE(st.writing);
  EXPECT_EQ(st.write_waiting, 0);
  EXPECT_EQ(st.nreaders, 0);
  w.Let();
  EXPECT_EQ(Next(got), "R3");
  EXPECT_EQ(TestPeer::State(m).nreaders, 1);
  r3.Let();
  EXPECT_FALSE(r3.Join());
  EXPECT_TRUE(m.TryLock(true).second);
}

TEST(RWMutex, WithdrawingWriterLetsHeldBackReadersIn) {
  QueuedWatch queued;
  RWMutex m;
  Got got = Got::Make();
  auto r1 = m.Lock(Background(), false);
  ASSERT_TRUE(r1);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  Contender w("W", got, [&, ctx = ctx] { return m.Lock(ctx, true); });
  queued.Wait(&m);
  Contender r2("R2", got, [&] { return m.Lock(Background(), false); });
  queued.Wait(&m);

  cancel();
  // W fails and R2 gets a read hold beside R1, in either order.
  std::set<std::string> seen{Next(got), Next(got)};
  EXPECT_EQ(seen, (std::set<std::string>{"W failed", "R2"}));
  EXPECT_EQ(w.Join(), base::context::Canceled());
  auto st = TestPeer::State(m);
  EXPECT_EQ(st.write_waiting, 0);
  EXPECT_EQ(st.nreaders, 2);
  r2.Let();
  EXPECT_FALSE(r2.Join());
  (*r1)();
  EXPECT_EQ(TestPeer::State(m).nreaders, 0);
}

TEST(RWMutex, TryLockRules) {
  RWMutex m;
  {
    auto [w, ok] = m.TryLock(true);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(m.TryLock(true).second);
    EXPECT_FALSE(m.TryLock(false).second);
    w();
    w();  // once only
  }
  EXPECT_EQ(TestPeer::State(m).nreaders, 0);
  auto [r, ok] = m.TryLock(false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(m.TryLock(false).second);  // released at once: dropped
  EXPECT_FALSE(m.TryLock(true).second);
  r();
  // Free, with a writer still counted as waiting (as just after a broadcast): a write TryLock
  // wins, a read TryLock is held back.
  TestPeer::SetWriteWaiting(m, 1);
  EXPECT_FALSE(m.TryLock(false).second);
  auto [w, wok] = m.TryLock(true);
  EXPECT_TRUE(wok);
  w();
  TestPeer::SetWriteWaiting(m, 0);
}

TEST(RWMutex, EndedContextTakesAFreeLockAndGivesUpOnABusyOne) {
  RWMutex m;
  auto [canceled, cancel] = base::context::WithCancel(Background());
  cancel();
  auto [expired, cancel2] = base::context::WithTimeout(Background(), std::chrono::seconds(-1));
  {
    auto r = m.Lock(canceled, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(m.Lock(expired, true).error(), base::context::Canceled());
    EXPECT_EQ(TestPeer::State(m).write_waiting, 0);
  }
  auto w = m.Lock(canceled, true);
  ASSERT_TRUE(w);
  EXPECT_EQ(m.Lock(expired, false).error(), base::context::Canceled());
  EXPECT_EQ(m.Lock(canceled, true).error(), base::context::Canceled());
  (*w)();
  auto st = TestPeer::State(m);
  EXPECT_FALSE(st.writing);
  EXPECT_EQ(st.write_waiting, 0);
}

// Readers share, writers exclude everybody, and contexts that end mid-wait leave no trace.
TEST(RWMutex, ExcludesUnderContention) {
  RWMutex m;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool write = (i + t) % 3 == 0;
        // Some calls give up soon.
        auto [ctx, cancel] = base::context::WithTimeout(
            Background(), i % 7 == 0 ? std::chrono::microseconds(50) : std::chrono::hours(1));
        auto rel = m.Lock(ctx, write);
        if (!rel) continue;
        if (write) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          ++value;
          writers.fetch_sub(1);
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  auto st = TestPeer::State(m);
  EXPECT_EQ(st.nreaders, 0);
  EXPECT_FALSE(st.writing);
  EXPECT_EQ(st.write_waiting, 0);
  EXPECT_GT(value, 0);
}

TEST(RWMutexLocker, SharedSideCarriesSeveralHolds) {
  RWMutex m;
  RWMutexLocker r = m.RLocker();
  r.Lock();
  r.Lock();
  EXPECT_EQ(TestPeer::State(m).nreaders, 2);
  EXPECT_EQ(TestPeer::Holds(r), 2u);
  r.Unlock();
  EXPECT_EQ(TestPeer::State(m).nreaders, 1);
  std::thread([&] { r.Unlock(); }).join();
  EXPECT_EQ(TestPeer::State(m).nreaders, 0);
  RWMutexLocker w = m.Locker();
  {
    std::lock_guard guard(w);
    EXPECT_TRUE(TestPeer::State(m).writing);
  }
  EXPECT_FALSE(TestPeer::State(m).writing);
}

TEST(RWMutexLockerDeathTest, UnlockOfUnlockedCrashes) {
  RWMutex m;
  RWMutexLocker r = m.RLocker();
  r.Lock();
  r.Lock();
  r.Unlock();
  r.Unlock();
  EXPECT_DEATH(r.Unlock(), "^csync: unlock of unlocked RWMutexLocker\n$");
  EXPECT_DEATH(m.Locker().Unlock(), "^csync: unlock of unlocked RWMutexLocker\n$");
}

}  // namespace
}  // namespace util::csync
