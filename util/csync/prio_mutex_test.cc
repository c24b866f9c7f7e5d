#include "util/csync/prio_mutex.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "util/csync/internal/test_peer.h"

namespace util::csync {
namespace {

using base::context::Background;
using namespace internal;  // the test support
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();

TEST(PrioMutex, ServesHighestPriorityFirstThenOldest) {
  QueuedWatch queued;
  PrioMutex m;
  Got got = Got::Make();
  auto first = m.Lock(Background(), 0);
  ASSERT_TRUE(first);
  std::map<std::string, std::unique_ptr<Contender>> cs;
  auto add = [&](const char* name, int64_t prio) {
    cs[name] =
        std::make_unique<Contender>(name, got, [&m, prio] { return m.Lock(Background(), prio); });
    queued.Wait(&m);
  };
  add("A", 1);
  add("B", 5);
  add("C", 1);
  add("D", 5);
  EXPECT_EQ(TestPeer::Classes(m).first, (std::vector<int64_t>{1, 5}));
  (*first)();
  std::vector<std::string> served = {Next(got)};
  // Late arrivals of a higher priority overtake everybody of a lower one.
  add("E", 5);
  add("F", 3);
  while (served.size() < cs.size()) {
    cs.at(served.back())->Let();
    served.push_back(Next(got));
  }
  cs.at(served.back())->Let();
  EXPECT_EQ(served, (std::vector<std::string>{"B", "D", "E", "F", "A", "C"}));
  for (auto& [name, c] : cs) EXPECT_FALSE(c->Join()) << name;
  EXPECT_FALSE(TestPeer::Locked(m));
  auto [prios, capacity] = TestPeer::Classes(m);
  EXPECT_TRUE(prios.empty());
  EXPECT_EQ(capacity, 0u);
  EXPECT_FALSE(m.Waiting(kLowest));
}

TEST(PrioMutex, WaitingLooksAtTheHighestQueuedPriority) {
  QueuedWatch queued;
  PrioMutex m;
  Got got = Got::Make();
  auto first = m.Lock(Background(), 9);
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.Waiting(kLowest));  // the holder does not count
  EXPECT_FALSE(m.Waiting(0));
  Contender neg("neg", got, [&] { return m.Lock(Background(), -1); });
  queued.Wait(&m);
  EXPECT_FALSE(m.Waiting(0));
  EXPECT_TRUE(m.Waiting(-1));
  EXPECT_TRUE(m.Waiting(kLowest));
  Contender zero("zero", got, [&] { return m.Lock(Background(), 0); });
  queued.Wait(&m);
  EXPECT_TRUE(m.Waiting(0));
  EXPECT_FALSE(m.Waiting(1));
  Contender lowest("lowest", got, [&] { return m.Lock(Background(), kLowest); });
  queued.Wait(&m);
  (*first)();
  EXPECT_EQ(Next(got), "zero");
  EXPECT_FALSE(m.Waiting(0));
  zero.Let();
  EXPECT_EQ(Next(got), "neg");
  EXPECT_TRUE(m.Waiting(kLowest));
  EXPECT_FALSE(m.Waiting(kLowest + 1));
  neg.Let();
  EXPECT_EQ(Next(got), "lowest");
  EXPECT_FALSE(m.Waiting(kLowest));
  lowest.Let();
  EXPECT_FALSE(lowest.Join());
}

TEST(PrioMutex, OnlyWaiterOfTheTopClassWithdraws) {
  QueuedWatch queued;
  PrioMutex m;
  Got got = Got::Make();
  auto first = m.TryLock();
  ASSERT_TRUE(first.second);
  Contender low("low", got, [&] { return m.Lock(Background(), 1); });
  queued.Wait(&m);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  Contender high("high", got, [&, ctx = ctx] { return m.Lock(ctx, 7); });
  queued.Wait(&m);
  EXPECT_TRUE(m.Waiting(7));
  cancel();
  EXPECT_EQ(Next(got), "high failed");
  EXPECT_EQ(high.Join(), base::context::Canceled());
  EXPECT_FALSE(m.Waiting(7));
  EXPECT_TRUE(m.Waiting(1));
  EXPECT_EQ(TestPeer::Classes(m).first, (std::vector<int64_t>{1}));
  first.first();
  first.first();  // once only
  EXPECT_EQ(Next(got), "low");
  EXPECT_FALSE(m.TryLock().second);
  low.Let();
  EXPECT_FALSE(low.Join());
  EXPECT_TRUE(m.TryLock().second);
}

TEST(PrioMutex, ReportsTheContextsOwnError) {
  PrioMutex m;
  auto [canceled, cancel] = base::context::WithCancel(Background());
  cancel(base::errors::New("cause"));
  auto [expired, cancel2] = base::context::WithTimeout(Background(), std::chrono::seconds(-1));
  auto rel = m.Lock(expired, 3);  // free: taken without looking at the context
  ASSERT_TRUE(rel);
  EXPECT_EQ(m.Lock(expired, 3).error(), base::context::DeadlineExceeded());
  EXPECT_EQ(m.Lock(canceled, 3).error(), base::context::Canceled());
  EXPECT_FALSE(m.Waiting(kLowest));
  EXPECT_TRUE(TestPeer::Classes(m).first.empty());
  (*rel)();
  EXPECT_FALSE(TestPeer::Locked(m));
}

TEST(PrioMutex, HandOverRacingAnEndingContextIsNeverLost) {
  ExpectHandOverNeverLost<PrioMutex>(
      [](PrioMutex& m, const base::context::Context& ctx, int64_t prio) { return m.Lock(ctx, prio); });
}

}  // namespace
}  // namespace util::csync
