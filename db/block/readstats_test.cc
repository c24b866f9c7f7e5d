#include "db/block/readstats.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/hash/hash.h"

namespace db::block {
namespace {

using base::context::Background;

BlockRef RefOf(std::string_view data) { return *BuildBlockRef(data, nullptr); }

TEST(ReadClass, ClassesRaisesAndForeground) {
  Context bg = Background();
  EXPECT_EQ(ReadClassOf(bg), kReadClassForeground);
  Context back = WithBackground(bg);
  EXPECT_TRUE(IsBackground(back));

  auto raise = base::wait::WaitCh::Make();
  Context raised = WithRaise(back, raise);
  EXPECT_EQ(ReadClassOf(raised), kReadClassBackground);
  raise.Close();
  EXPECT_EQ(ReadClassOf(raised), kReadClassForeground);
  // The raise lifts only classes above foreground.
  auto closed = base::wait::WaitCh::Make();
  closed.Close();
  EXPECT_EQ(ReadClassOf(WithRaise(WithReadClass(bg, 0), closed)), 0);

  EXPECT_TRUE(Foreground(0));
  EXPECT_TRUE(Foreground(1));
  EXPECT_FALSE(Foreground(3));
}

TEST(ReadClass, DemandRaiseWakesWaiters) {
  Demand d(kReadClassBackground);
  auto [cls, ch] = d.State();
  EXPECT_EQ(cls, kReadClassBackground);
  ASSERT_FALSE(ch.IsNull());
  std::thread waiter([ch = ch] { ch.Wait(); });
  d.Raise(kReadClassForeground);
  waiter.join();
  d.Raise(kReadClassBackground);  // less urgent: ignored
  auto [now, ch2] = d.State();
  EXPECT_EQ(now, kReadClassForeground);
  d.Raise(0);
  auto [urgent, none] = d.State();
  EXPECT_EQ(urgent, 0);
  EXPECT_TRUE(none.IsNull());
}

TEST(AccessLog, RecordsEachBlockOnce) {
  auto logger = std::make_shared<AccessLogger>();
  Context ctx = WithAccessLogger(Background(), logger);
  BlockRef a = RefOf("a"), b = RefOf("b");
  RecordAccessLog(ctx, a, 10);
  RecordAccessLog(ctx, b, -5);
  RecordAccessLog(ctx, a, 99);
  RecordAccessLog(Background(), b, 1);  // no logger: nothing
  auto got = logger->Accesses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(EqualsRef(got[0].ref.get(), &a));
  EXPECT_EQ(got[0].size, 10u);
  EXPECT_EQ(got[1].size, 0u);
}

TEST(ReadCounter, CountsOnlyWhereCarried) {
  Context bg = Background();
  RecordDecodedBlockCacheHit(bg, true);
  EXPECT_EQ(ContextReadCounter(bg), nullptr);

  auto [ctx, c] = WithReadCounter(bg);
  c->RecordRead(std::chrono::nanoseconds(5), true, -3);
  c->RecordRead(std::chrono::nanoseconds(7), false, 100);
  RecordDecodedBlockUnmarshal(ctx, 0);
  RecordDecodedBlockCacheHit(ctx, true);
  RecordDecodedBlockCacheMiss(ctx);
  RecordDecodedBlockCacheStore(ctx, false, -1);
  RecordDecodedBlockCacheStore(ctx, true, 40);
  auto s = c->Snapshot();
  EXPECT_EQ(s.BlockReadCount, 2u);
  EXPECT_EQ(s.BlockReadBytes, 0u);
  EXPECT_EQ(s.BlockReadMissCount, 1u);
  EXPECT_EQ(s.BlockReadTime.count(), 12);
  EXPECT_EQ(s.DecodedBlockUnmarshalCount, 1u);
  EXPECT_EQ(s.DecodedBlockUnmarshalBytes, 0u);
  EXPECT_EQ(s.DecodedBlockCacheAttemptCount, 2u);
  EXPECT_EQ(s.DecodedBlockCloneCount, 1u);
  EXPECT_EQ(s.DecodedBlockStoreAttemptCount, 2u);
  EXPECT_EQ(s.DecodedBlockStoreAcceptedCount, 1u);
  EXPECT_EQ(s.DecodedBlockStoreCost, 40u);
}

// A member holding a plain cost that evicts down to nothing.
class FakeMember final : public ReadCacheMember {
 public:
  explicit FakeMember(int64_t used) : used_(used) {}
  int64_t ReadCacheEvict(int64_t target) override {
    int64_t got = std::min(target, used_.load());
    used_ -= got;
    return got;
  }
  int64_t ReadCacheUsed() override { return used_.load(); }
  std::atomic<int64_t> used_;
};

TEST(ReadCacheBudget, FloorsAndReclaim) {
  ReadCacheBudget shared(kSharedReadCacheLimit);
  EXPECT_EQ(shared.Floor(0), 167772160);
  EXPECT_EQ(shared.Floor(1), 83886080);

  ReadCacheBudget b(0);
  FakeMember decoded(700), spans(300);
  auto leave0 = b.Join(0, &decoded);
  auto leave1 = b.Join(1, &spans);
  b.Reclaim();  // no limit: nothing
  EXPECT_EQ(b.Total(), 1000);

  // Limit 800: floors 200 and 100; surplus 500 and 200; the excess 200 comes from class 0.
  b.SetLimit(800);
  EXPECT_EQ(decoded.ReadCacheUsed(), 500);
  EXPECT_EQ(spans.ReadCacheUsed(), 300);
  EXPECT_EQ(b.Evicted(0), 200);

  // Limit 400: floors 100 and 50; the total comes down to the limit without touching a floor.
  b.SetLimit(400);
  EXPECT_LE(b.Total(), 400);
  EXPECT_GE(decoded.ReadCacheUsed(), b.Floor(0));
  EXPECT_GE(spans.ReadCacheUsed(), b.Floor(1));

  leave1();
  leave1();  // twice: nothing
  EXPECT_EQ(b.Used(1), 0);
}

// A member that never gives anything back.
class StuckMember final : public ReadCacheMember {
 public:
  int64_t ReadCacheEvict(int64_t) override {
    calls++;
    return 0;
  }
  int64_t ReadCacheUsed() override { return 1000; }
  int calls = 0;
};

TEST(ReadCacheBudget, ClassWithTheLargerSurplusGivesFirstAndStuckClassesEndTheReclaim) {
  ReadCacheBudget f(400);
  FakeMember f0(100), f1(50);
  auto l0 = f.Join(0, &f0);
  auto l1 = f.Join(1, &f1);
  // Total 150 under a limit of 140 (floors 35 and 17): class 0 has the larger surplus.
  f.SetLimit(140);
  EXPECT_EQ(f0.ReadCacheUsed(), 90);
  EXPECT_EQ(f1.ReadCacheUsed(), 50);

  ReadCacheBudget g(100);
  StuckMember stuck;
  auto l2 = g.Join(0, &stuck);
  g.Reclaim();  // returns although the class stays over the limit
  EXPECT_EQ(stuck.calls, 1);
  EXPECT_EQ(g.Evicted(0), 0);
}

TEST(RefHold, CountsAtEachChangeOfHolder) {
  EnableRefHolds();
  auto h1 = std::make_shared<RefHold>(1), h2 = std::make_shared<RefHold>(2);
  Context c1 = WithRefHold(Background(), h1), c2 = WithRefHold(Background(), h2);
  BlockRef r = RefOf("held block");
  HoldRead(c1, r);
  HoldRead(c1, r);
  EXPECT_EQ(RefHoldCount(r), 1);
  HoldRead(c2, r);
  HoldRead(c1, r);
  EXPECT_EQ(RefHoldCount(r), 3);

  // A short digest is zero-filled; one without digest is not counted.
  BlockRef short_ref;
  short_ref.hash = net::hash::NewHash(net::hash::HashType_SHA1, std::string("\x07\x08", 2));
  HoldRead(c1, short_ref);
  EXPECT_EQ(RefHoldCount(short_ref), 1);
  BlockRef empty;
  empty.hash = net::hash::NewHash(net::hash::HashType_SHA256, "");
  HoldRead(c1, empty);
  EXPECT_EQ(RefHoldCount(empty), 0);
}

}  // namespace
}  // namespace db::block
