#include "util/csync/mutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "util/csync/internal/test_peer.h"

namespace util::csync {
namespace {

using base::context::Background;
using namespace internal;  // the test support

TEST(Mutex, ServesWaitersFirstInFirstOutAndNewcomersQueueBehind) {
  QueuedWatch queued;
  Mutex m;
  Got got = Got::Make();
  auto first = m.Lock(Background());
  ASSERT_TRUE(first);
  auto lock = [&] { return m.Lock(Background()); };
  std::vector<std::unique_ptr<Contender>> cs;
  for (const char* name : {"A", "B", "C"}) {
    cs.push_back(std::make_unique<Contender>(name, got, lock));
    queued.Wait(&m);
  }
  EXPECT_EQ(TestPeer::Queued(m), 3u);
  EXPECT_FALSE(m.TryLock().second);

  (*first)();
  EXPECT_EQ(Next(got), "A");
  // Right after each release a newcomer finds the lock taken and lines up behind.
  EXPECT_FALSE(m.TryLock().second);
  cs.push_back(std::make_unique<Contender>("N", got, lock));
  queued.Wait(&m);
  for (size_t i = 0; i < 3; ++i) {
    cs[i]->Let();
    EXPECT_EQ(Next(got), std::string(1, "BCN"[i]));
    EXPECT_FALSE(m.TryLock().second);
  }
  cs[3]->Let();
  for (auto& c : cs) EXPECT_FALSE(c->Join());
  EXPECT_FALSE(TestPeer::Locked(m));
  EXPECT_TRUE(m.TryLock().second);
}

TEST(Mutex, WithdrawnMiddleWaiterLeavesTheOthersInOrder) {
  QueuedWatch queued;
  Mutex m;
  Got got = Got::Make();
  auto first = m.Lock(Background());
  ASSERT_TRUE(first);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  Contender a("A", got, [&] { return m.Lock(Background()); });
  queued.Wait(&m);
  Contender b("B", got, [&, ctx = ctx] { return m.Lock(ctx); });
  queued.Wait(&m);
  Contender c("C", got, [&] { return m.Lock(Background()); });
  queued.Wait(&m);

  cancel(base::errors::New("not needed"));
  EXPECT_EQ(Next(got), "B failed");
  EXPECT_EQ(b.Join(), base::context::Canceled());  // the cause is not reported
  EXPECT_EQ(TestPeer::Queued(m), 2u);
  (*first)();
  EXPECT_EQ(Next(got), "A");
  a.Let();
  EXPECT_EQ(Next(got), "C");
  c.Let();
  EXPECT_FALSE(c.Join());
  EXPECT_FALSE(TestPeer::Locked(m));
}

TEST(Mutex, EndedContextTakesAFreeLockAndGivesUpOnABusyOne) {
  Mutex m;
  auto [canceled, cancel] = base::context::WithCancel(Background());
  cancel();
  auto [expired, cancel2] = base::context::WithTimeout(Background(), std::chrono::seconds(-1));
  auto rel = m.Lock(canceled);
  ASSERT_TRUE(rel);
  EXPECT_EQ(m.Lock(canceled).error(), base::context::Canceled());
  // A passed deadline gives the cancellation error too.
  EXPECT_EQ(m.Lock(expired).error(), base::context::Canceled());
  EXPECT_EQ(TestPeer::Queued(m), 0u);
  (*rel)();
  EXPECT_FALSE(TestPeer::Locked(m));
}

TEST(Mutex, ReleaseActsOnceAndTryLockNeverQueues) {
  QueuedWatch queued;
  Mutex m;
  Got got = Got::Make();
  auto [rel, ok] = m.TryLock();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(m.TryLock().second);
  Contender a("A", got, [&] { return m.Lock(Background()); });
  queued.Wait(&m);
  Contender b("B", got, [&] { return m.Lock(Background()); });
  queued.Wait(&m);
  rel();
  rel();  // must not hand the lock on a second time
  EXPECT_EQ(Next(got), "A");
  EXPECT_EQ(TestPeer::Queued(m), 1u);
  a.Let();
  EXPECT_EQ(Next(got), "B");
  b.Let();
  EXPECT_FALSE(b.Join());
  EXPECT_FALSE(TestPeer::Locked(m));
}

TEST(Mutex, DroppingAHoldReleasesIt) {
  Mutex m;
  {
    auto rel = m.Lock(Background());
    ASSERT_TRUE(rel);
    EXPECT_FALSE(m.TryLock().second);
  }
  auto [rel, ok] = m.TryLock();
  EXPECT_TRUE(ok);
  Release moved = std::move(rel);
  EXPECT_FALSE(m.TryLock().second);
  moved();
  EXPECT_TRUE(m.TryLock().second);
}

// A waiter whose context ends while a release hands it the lock either takes the lock or passes
// it on; the next waiter always gets it and the mutex ends up free.
TEST(Mutex, HandOverRacingAnEndingContextIsNeverLost) {
  ExpectHandOverNeverLost<Mutex>(
      [](Mutex& m, const base::context::Context& ctx, int64_t) { return m.Lock(ctx); });
}

TEST(Mutex, ExcludesUnderContention) {
  Mutex m;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto rel = m.Lock(Background());
        ASSERT_TRUE(rel);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 16000);
}

TEST(MutexLocker, IsAPlainLock) {
  Mutex m;
  MutexLocker l = m.Locker();
  {
    std::lock_guard guard(l);
    EXPECT_FALSE(m.TryLock().second);
  }
  l.Lock();
  // Any task may give the hold back.
  std::thread([&] { l.Unlock(); }).join();
  EXPECT_TRUE(m.TryLock().second);
}

TEST(MutexLockerDeathTest, UnlockOfUnlockedCrashes) {
  Mutex m;
  EXPECT_DEATH(m.Locker().Unlock(), "^csync: unlock of unlocked MutexLocker\n$");
  MutexLocker l = m.Locker();
  l.Lock();
  l.Unlock();
  EXPECT_DEATH(l.Unlock(), "csync: unlock of unlocked MutexLocker");
}

}  // namespace
}  // namespace util::csync
