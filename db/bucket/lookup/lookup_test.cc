#include "db/bucket/lookup/lookup.h"

#include <gtest/gtest.h>

#include "db/bucket/lookup/lookup_test_util.h"

namespace db::bucket::lookup {
namespace {

using base::context::Background;
using testing::FakeHandle;
using testing::FakeLookup;
using testing::MemBucket;
using testing::TestBus;
using testing::TestConfig;

TEST(BuildBucketLookup, Directive) {
  auto d = NewBuildBucketLookup("b");
  EXPECT_EQ(d->GetName(), "BuildBucketLookup");
  EXPECT_FALSE(d->Validate());
  EXPECT_EQ(NewBuildBucketLookup("")->Validate(), ErrBucketIDEmpty);
  EXPECT_TRUE(d->IsEquivalent(*NewBuildBucketLookup("b")));
  EXPECT_FALSE(d->IsEquivalent(*NewBuildBucketLookup("c")));
  auto o = d->GetValueOptions();
  EXPECT_EQ(o.UnrefDisposeDur, std::chrono::milliseconds(500));
  EXPECT_TRUE(o.UnrefDisposeEmptyImmediate);

  bus::directive::testing::Harness h;
  auto idle = ExBuildBucketLookup(Background(), *h.c, true, "b", nullptr);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->handle);
}

TEST(LookupBucket, Operations) {
  auto mem = std::make_shared<MemBucket>(TestConfig("b"));
  auto fake = std::make_shared<FakeLookup>(mem);
  BucketPtr bkt = NewLookupBucket(std::make_shared<FakeHandle>(fake), nullptr, false);
  EXPECT_EQ(bkt->GetBucketConfig()->id, "b");
  EXPECT_EQ(bkt->GetHashType(), net::hash::HashType_UNKNOWN);

  auto put = bkt->PutBlock(Background(), "data", nullptr);
  ASSERT_TRUE(put.has_value());
  BlockRef ref = put->ref;
  EXPECT_FALSE(block::GetEmpty(&ref));  // the first set root of the answer

  EXPECT_TRUE(**bkt->GetBlock(Background(), ref) == "data");
  EXPECT_FALSE(fake->last_local);
  EXPECT_TRUE(*bkt->GetBlockExists(Background(), ref));
  EXPECT_TRUE(fake->last_local);  // existence is always local
  auto stat = bkt->StatBlock(Background(), ref);
  EXPECT_EQ((*stat)->Size, -1);

  std::vector<block::PutBatchEntry> entries(3);
  entries[0].Ref = *block::BuildBlockRef("one", nullptr);
  entries[0].Data = "one";
  entries[1].Ref = *block::BuildBlockRef("two", nullptr);
  entries[1].Data = "two";
  entries[2].Tombstone = true;
  EXPECT_EQ(bkt->PutBlockBatch(Background(), entries).error(), ErrLookupNotImplemented);
  EXPECT_TRUE(*mem->GetBlockExists(Background(), entries[1].Ref));
  EXPECT_EQ(bkt->RmBlock(Background(), ref), ErrLookupNotImplemented);
  EXPECT_TRUE(*bkt->Sync(Background()));

  auto op = bkt->BeginReadOperation(Background());
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(fake->read_ops, 1);
  auto again = op->store->BeginReadOperation(Background());
  EXPECT_EQ(again->store, op->store);  // bound already: itself
  EXPECT_EQ(fake->read_ops, 1);

  auto local = NewLookupBucket(std::make_shared<FakeHandle>(fake), nullptr, true);
  local->GetBlock(Background(), ref);
  EXPECT_TRUE(fake->last_local);

  auto none = NewLookupBucket(std::make_shared<FakeHandle>(nullptr), nullptr, false);
  EXPECT_EQ(none->GetBlock(Background(), ref).error(), ErrBucketNotFound);
}

TEST(StartBucketRWOperation, WritesWhereTheArgumentsSay) {
  TestBus tb;
  auto& b = tb.Add("b");
  BucketOpArgs args;
  EXPECT_EQ(StartBucketRWOperation(Background(), *tb.h.c, &args).error(), ErrBucketIDEmpty);

  args.bucket_id = "b";
  auto op = StartBucketRWOperation(Background(), *tb.h.c, &args);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_EQ(op->bucket->GetBucketConfig()->id, "b");
  auto put = op->bucket->PutBlock(Background(), "through the lookup", nullptr);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(*b.all->GetBlockExists(Background(), put->ref));
  op->release();

  args.volume_id = "v1";
  auto vol = StartBucketRWOperation(Background(), *tb.h.c, &args);
  ASSERT_TRUE(vol.has_value()) << vol.error().Message();
  auto vput = vol->bucket->PutBlock(Background(), "to the volume", nullptr);
  ASSERT_TRUE(vput.has_value());
  EXPECT_TRUE(*b.v1->GetBlockExists(Background(), vput->ref));
  EXPECT_FALSE(*b.all->GetBlockExists(Background(), vput->ref));
  // Reads still go across all volumes.
  EXPECT_TRUE(**vol->bucket->GetBlock(Background(), put->ref) == "through the lookup");
  vol->release();

  args.volume_id = "v2";
  EXPECT_EQ(StartBucketRWOperation(Background(), *tb.h.c, &args).error(), ErrNotInVolume);
}

}  // namespace
}  // namespace db::bucket::lookup
