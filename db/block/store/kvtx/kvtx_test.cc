#include "db/block/store/kvtx/kvtx.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace db::block::store::kvtx {
namespace {

using base::context::Background;

struct Fixture {
  std::shared_ptr<db::kvtx::inmem::Store> kv = std::make_shared<db::kvtx::inmem::Store>();
  std::shared_ptr<db::store::kvkey::KVKey> layout = std::make_shared<db::store::kvkey::KVKey>(
      std::make_shared<db::store::kvkey::Config>(db::store::kvkey::DefaultConfig()));
  std::shared_ptr<KVTxBlock> st =
      std::make_shared<KVTxBlock>(layout, kv, net::hash::HashType_SHA256, true);

  std::optional<std::string> Raw(const std::string& key) {
    std::optional<std::string> out;
    EXPECT_FALSE(db::kvtx::RunTransaction(Background(), *kv, false,
                                          [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                            out = *tx.Get(c, key);
                                            return nullptr;
                                          }));
    return out;
  }
  void SetRaw(const std::string& key, const std::string& value) {
    EXPECT_FALSE(db::kvtx::RunTransaction(
        Background(), *kv, true,
        [&](const Context& c, db::kvtx::Tx& tx) { return tx.Set(c, key, value); }));
  }
};

TEST(KVTxBlock, KeyLayoutAndPutTwice) {
  Fixture f;
  auto first = f.st->PutBlock(Background(), "hello", nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->existed);
  std::string key = f.st->BlockKey(first->ref);
  // "h/" "b/" then 0A 24 08 01 12 20 and the SHA-256 digest.
  ASSERT_EQ(key.size(), 4u + 38u);
  EXPECT_EQ(key.substr(0, 4), "h/b/");
  EXPECT_EQ(key.substr(4, 6), std::string("\x0a\x24\x08\x01\x12\x20", 6));
  EXPECT_EQ(f.Raw(key), "hello");

  auto second = f.st->PutBlock(Background(), "hello", nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->existed);
  EXPECT_TRUE(EqualsRef(&first->ref, &second->ref));
  EXPECT_EQ(static_cast<int>(f.st->GetSupportedFeatures()), 3);
}

TEST(KVTxBlock, ForcedRefsAndEmptyData) {
  Fixture f;
  BlockRef other = *BuildBlockRef("other", nullptr);
  PutOpts opts;
  opts.force_block_ref = other;
  auto put = f.st->PutBlock(Background(), "mine", &opts);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), ErrBlockRefMismatch);
  EXPECT_FALSE(*f.st->GetBlockExists(Background(), *BuildBlockRef("mine", nullptr)));
  // A forced reference without a digest is not compared.
  opts.force_block_ref = BlockRef();
  EXPECT_TRUE(f.st->PutBlock(Background(), "mine", &opts));

  // Empty data: refused when absent, reported stored when its key is already there.
  BlockRef empty = *BuildBlockRef("", nullptr);
  put = f.st->PutBlock(Background(), "", nullptr);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), ErrNilBlockData);
  f.SetRaw(f.st->BlockKey(empty), "");
  put = f.st->PutBlock(Background(), "", nullptr);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_TRUE(put->existed);
}

TEST(KVTxBlock, BatchesMixRemovalsAndPuts) {
  Fixture f;
  BlockRef a = f.st->PutBlock(Background(), "a", nullptr)->ref;
  BlockRef gone = f.st->PutBlock(Background(), "gone", nullptr)->ref;
  std::vector<PutBatchEntry> batch(4);
  batch[0].Data = "a";
  batch[1].Ref = gone;
  batch[1].Tombstone = true;
  batch[2].Data = "b";
  batch[3].Data = "c";
  batch[3].Ref = *BuildBlockRef("c", nullptr);
  auto got = f.st->PutBlockBatch(Background(), batch);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(*f.st->GetBlockExists(Background(), gone));

  std::vector<BlockRef> refs{a, gone, *BuildBlockRef("b", nullptr), batch[3].Ref};
  EXPECT_EQ(*f.st->GetBlockExistsBatch(Background(), refs),
            (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(f.st->GetBlockExistsBatch(Background(), {})->empty());
  EXPECT_TRUE(f.st->PutBlockBatch(Background(), {})->empty());

  // A batch with an empty entry fails as a whole, writing nothing.
  std::vector<PutBatchEntry> bad(2);
  bad[0].Data = "d";
  auto failed = f.st->PutBlockBatch(Background(), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrNilBlockData);
  EXPECT_FALSE(*f.st->GetBlockExists(Background(), *BuildBlockRef("d", nullptr)));
}

TEST(KVTxBlock, ReadsVerifyAndReadOperations) {
  Fixture f;
  BlockRef ref = f.st->PutBlock(Background(), "data", nullptr)->ref;
  auto got = f.st->GetBlock(Background(), ref);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "data");
  EXPECT_EQ(f.st->GetBlock(Background(), BlockRef()).error(), ErrEmptyBlockRef);

  f.SetRaw(f.st->BlockKey(ref), "tampered");
  got = f.st->GetBlock(Background(), ref);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("expected block "), std::string::npos);
  EXPECT_NE(got.error().Message().find("hash mismatch"), std::string::npos);
  EXPECT_TRUE(*f.st->GetBlockExists(Background(), ref));
  auto st = f.st->StatBlock(Background(), ref);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Size, 8);

  BlockRef ok = f.st->PutBlock(Background(), "ok", nullptr)->ref;
  auto op = f.st->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  EXPECT_EQ(**op->store->GetBlock(Background(), ok), "ok");
  EXPECT_EQ(op->store->PutBlock(Background(), "x", nullptr).error(), ErrReadOperationReadOnly);
  op->release();
  op->release();
  EXPECT_EQ(op->store->GetBlock(Background(), ok).error(), ErrReadOperationClosed);
  EXPECT_FALSE(*f.st->StatBlock(Background(), *BuildBlockRef("none", nullptr)));
}

}  // namespace
}  // namespace db::block::store::kvtx
