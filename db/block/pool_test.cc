#include "db/block/pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace db::block {
namespace {

ObjectPtr Obj() { return std::make_shared<RefBlock>(); }

// One shard of exactly cap cost units.
DecodedBlockPool OneShard(int64_t cap) { return DecodedBlockPool({cap, false}); }

TEST(DecodedBlockPool, ShardsFollowTheCostBudget) {
  DecodedBlockPool shared({0, false});
  EXPECT_EQ(shared.MaxCost(), kDecodedBlockPoolCost);
  EXPECT_EQ(shared.ShardCount(), 64u);
  EXPECT_EQ(shared.ShardBudget(), 4194304);
  EXPECT_FALSE(shared.Put("big", "", 4194305, Obj(), nullptr, 0, 0, 0));
  EXPECT_EQ(shared.Stats().rejections, 1u);
  EXPECT_TRUE(shared.Put("fits", "", 4194304, Obj(), nullptr, 0, 0, 0));

  EXPECT_EQ(DecodedBlockPool({1000, false}).ShardCount(), 1u);
  EXPECT_EQ(DecodedBlockPool({int64_t{1} << 30, false}).ShardCount(), 64u);
  DecodedBlockPool off({1000, true});
  EXPECT_FALSE(off.Usable());
  EXPECT_FALSE(off.Put("k", "", 1, Obj(), nullptr, 0, 0, 0));
  EXPECT_FALSE(off.Get("k"));
}

TEST(DecodedBlockPool, UsedEntriesOutliveOneTimeEntries) {
  // Capacity of ten entries of cost 10; the probation share is 10.
  auto pool = OneShard(100);
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(pool.Put("k" + std::to_string(i), "", 10, Obj(), nullptr, 0, 0, 0));
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.Get("k" + std::to_string(i)));
  }
  // A scan of new keys pushes out the unused ones, never the three in use.
  for (int i = 0; i < 30; i++)
    pool.Put("scan" + std::to_string(i), "", 10, Obj(), nullptr, 0, 0, 0);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(pool.Get("k" + std::to_string(i))) << i;
  for (int i = 3; i < 10; i++) EXPECT_FALSE(pool.Get("k" + std::to_string(i))) << i;
  auto st = pool.Stats();
  EXPECT_LE(st.retained, 100);
  EXPECT_EQ(st.count * 10, st.retained);
  EXPECT_EQ(st.cost_added - st.cost_evicted, st.retained);
}

TEST(DecodedBlockPool, ReplacingAnEntryKeepsItsPlaceAndRetiresItsReadData) {
  auto pool = OneShard(1000);
  auto slot = std::make_shared<DecodedBlockReadSlot>();
  ASSERT_TRUE(pool.Put("k", "", 100, Obj(), slot, 0, 0, 0));
  auto data = std::make_shared<DecodedBlockReadData>();
  data->cost = 50;
  ASSERT_TRUE(pool.AttachReadData("k", slot, data));
  EXPECT_EQ(pool.Stats().read_slots, 1);
  EXPECT_EQ(pool.Stats().retained, 150);

  ASSERT_TRUE(pool.Put("k", "", 30, Obj(), nullptr, 0, 0, 0));
  auto st = pool.Stats();
  EXPECT_EQ(st.retained, 30);  // changed by the difference only
  EXPECT_EQ(st.cost_added, 100 + 50 + 30);
  EXPECT_EQ(st.read_slots, 0);
  EXPECT_EQ(slot->data.load(), nullptr);
  EXPECT_EQ(st.count, 1);
}

TEST(DecodedBlockPool, DeleteOnlyTheVersionSeen) {
  auto pool = OneShard(1000);
  ASSERT_TRUE(pool.Put("k", "", 10, Obj(), nullptr, 0, 0, 0));
  uint64_t first = pool.Get("k")->version;
  ASSERT_TRUE(pool.Put("k", "", 10, Obj(), nullptr, 0, 0, 0));
  pool.DelIfCurrent("k", first);
  auto now = pool.Get("k");
  ASSERT_TRUE(now);
  pool.DelIfCurrent("k", now->version);
  EXPECT_FALSE(pool.Get("k"));
  EXPECT_EQ(pool.Stats().retained, 0);
}

TEST(DecodedBlockPool, ReadDataMustFitBesideItsEntry) {
  auto pool = OneShard(100);
  auto slot = std::make_shared<DecodedBlockReadSlot>();
  ASSERT_TRUE(pool.Put("k", "", 80, Obj(), slot, 0, 0, 0));
  auto data = std::make_shared<DecodedBlockReadData>();
  data->cost = 21;
  EXPECT_FALSE(pool.AttachReadData("k", slot, data));
  EXPECT_EQ(slot->data.load(), nullptr);
  // Another slot than the entry's is refused too.
  data->cost = 1;
  EXPECT_FALSE(pool.AttachReadData("k", std::make_shared<DecodedBlockReadSlot>(), data));
  EXPECT_TRUE(pool.AttachReadData("k", slot, data));
}

TEST(RemovalGenerations, StoresReadBeforeARemovalAreRefusedAndStale) {
  BlockRef ref = *BuildBlockRef("removed block", nullptr);
  std::string key = MarshalKey(&ref);
  EXPECT_EQ(BlockRefDigestKey(key), ref.hash->MarshalVT());
  EXPECT_EQ(BlockRefDigestKey("\x0A\x05zz"), "\x0A\x05zz");  // too short for its length

  uint64_t gen = DurableReadGeneration();
  EXPECT_FALSE(RemovedSince(key, gen));
  auto pool = OneShard(1000);
  InvalidateRemovedBlock(ref);
  EXPECT_TRUE(RemovedSince(key, gen));
  EXPECT_FALSE(pool.Put("k", key, 10, Obj(), nullptr, 0, 0, gen));
  EXPECT_EQ(pool.Stats().rejections, 1u);
  EXPECT_TRUE(pool.Put("k", key, 10, Obj(), nullptr, 0, 0, DurableReadGeneration()));

  // Another block in another stripe is untouched; removing everything reaches it.
  BlockRef other = *BuildBlockRef("other block", nullptr);
  std::string other_key = MarshalKey(&other);
  ASSERT_NE(BlockRemovalStripeForDigest(BlockRefDigestKey(key)),
            BlockRemovalStripeForDigest(BlockRefDigestKey(other_key)));
  EXPECT_FALSE(RemovedSince(other_key, gen));
  uint64_t g2 = DurableReadGeneration();
  InvalidateAllRemovedBlocks();
  EXPECT_TRUE(RemovedSince(other_key, g2));
}

// Members of a budget: the pool gives back cost when the budget asks, starting at another shard
// each time.
TEST(DecodedBlockPool, BudgetEvictionsAndConcurrentUse) {
  ReadCacheBudget budget(0);
  DecodedBlockPool pool({8 * kDecodedBlockShardCost, false});
  pool.JoinBudget(&budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; i++) {
        std::string k = std::to_string(t) + "/" + std::to_string(i % 300);
        if (!pool.Get(k)) pool.Put(k, "", 1000, Obj(), nullptr, 0, 0, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t before = pool.ReadCacheUsed();
  ASSERT_GT(before, 0);
  budget.SetLimit(before / 2);
  EXPECT_LE(pool.ReadCacheUsed(), before / 2);
  EXPECT_GT(budget.Evicted(0), 0);
}

}  // namespace
}  // namespace db::block
