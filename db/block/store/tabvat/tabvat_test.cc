#include "db/block/store/tabvat/tabvat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "db/block/store/store.h"
#include "tabvat/testing/testing.h"

namespace db::block::store::tabvat {
namespace {

using base::context::Background;
namespace conn = base::conn;

struct Fixture {
  explicit Fixture(const std::vector<std::pair<std::string, std::string>>& kvs)
      : bytes(::tabvat::testing::BuildFile(kvs)) {
    auto rd = ::tabvat::BuildReader(std::make_shared<::tabvat::BytesReaderAt>(bytes), bytes.size());
    EXPECT_TRUE(rd) << rd.error().Message();
    auto conf = std::make_shared<db::store::kvkey::Config>();
    conf->prefix = "h/";
    conf->block_prefix = "b/";
    st =
        std::make_shared<TabvatBlock>(Background(), std::make_shared<db::store::kvkey::KVKey>(conf),
                                      std::make_shared<::tabvat::TabvatReader>(std::move(*rd)));
  }
  std::string bytes;
  std::shared_ptr<TabvatBlock> st;
};

std::string KeyOf(const BlockRef& ref) { return "h/b/" + MarshalKey(&ref); }

TEST(TabvatBlock, ReadsUnderTheStaticLayout) {
  BlockRef a = *BuildBlockRef("alpha", nullptr);
  BlockRef empty = *BuildBlockRef("e", nullptr);
  BlockRef unprefixed = *BuildBlockRef("beta", nullptr);
  BlockRef missing = *BuildBlockRef("none", nullptr);
  Fixture f({{KeyOf(a), "alpha"}, {KeyOf(empty), ""}, {MarshalKey(&unprefixed), "beta"}});

  auto got = f.st->GetBlock(Background(), a);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "alpha");
  auto sb = f.st->GetStoredBlock(Background(), a);
  ASSERT_TRUE(sb && *sb);
  EXPECT_FALSE((*sb)->RefsKnown);
  // A key without the layout's prefix is not a block of this store.
  EXPECT_FALSE(f.st->GetBlock(Background(), unprefixed)->has_value());
  EXPECT_FALSE(*f.st->GetBlockExists(Background(), missing));
  EXPECT_FALSE(*f.st->StatBlock(Background(), missing));

  // An empty value is a present block of size 0.
  EXPECT_TRUE(*f.st->GetBlockExists(Background(), empty));
  auto st = f.st->StatBlock(Background(), empty);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Size, 0);
  EXPECT_TRUE(EqualsRef(&(*st)->Ref, &empty));

  std::vector<BlockRef> refs{missing, a, empty};
  EXPECT_EQ(*f.st->GetBlockExistsBatch(Background(), refs), (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(f.st->GetBlockExistsBatch(Background(), {})->empty());
}

TEST(TabvatBlock, RefusesWrites) {
  Fixture f({});
  EXPECT_EQ(f.st->PutBlock(Background(), "x", nullptr).error(), ErrReadOnly);
  EXPECT_EQ(f.st->RmBlock(Background(), *BuildBlockRef("x", nullptr)), ErrReadOnly);
  EXPECT_TRUE(f.st->PutBlockBatch(Background(), {})->empty());
  std::vector<PutBatchEntry> one(1);
  one[0].Data = "x";
  EXPECT_EQ(f.st->PutBlockBatch(Background(), one).error(), ErrReadOnly);
  EXPECT_TRUE(*f.st->Sync(Background()));
  EXPECT_EQ(f.st->GetHashType(), net::hash::HashType_UNKNOWN);
}

}  // namespace
}  // namespace db::block::store::tabvat
