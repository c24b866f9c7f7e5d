#include "db/dex/dex.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"

namespace db::dex {
namespace {

using base::context::Background;

TEST(LookupBlockFromNetwork, ValidationEquivalenceAndDebugValues) {
  BlockRef ref = *db::block::BuildBlockRef("blk", nullptr);
  EXPECT_FALSE(NewLookupBlockFromNetwork("", ref)->Validate());
  BlockRef no_type = ref;
  no_type.hash->hash_type = net::hash::HashType_UNKNOWN;
  for (const BlockRef& bad : {no_type, BlockRef()}) {
    EXPECT_EQ(NewLookupBlockFromNetwork("b", bad)->Validate(), ErrEmptyRef);
  }
  EXPECT_EQ(NewLookupBlockFromNetwork(LookupBlockFromNetworkRequest())->Validate(), ErrEmptyRef);

  auto a = NewLookupBlockFromNetwork("b", ref);
  EXPECT_EQ(a->GetName(), "LookupBlockFromNetwork");
  EXPECT_TRUE(a->IsEquivalent(*NewLookupBlockFromNetwork("b", ref)));
  EXPECT_FALSE(a->IsEquivalent(*NewLookupBlockFromNetwork("c", ref)));
  EXPECT_FALSE(a->Superceeds(*NewLookupBlockFromNetwork("b", ref)));
  auto vals = a->GetDebugVals();
  EXPECT_EQ(vals.at("bucket-id"), std::vector<std::string>{"b"});
  EXPECT_EQ(vals.at("ref"), std::vector<std::string>{db::block::MarshalString(&ref)});
  EXPECT_TRUE(NewLookupBlockFromNetwork(LookupBlockFromNetworkRequest())->GetDebugVals().empty());
}

TEST(LookupBlockFromNetwork, ReadValueKinds) {
  db::block::MemStore mem;
  db::block::PutOpts known;
  known.refs_known = true;
  known.refs.emplace_back(*db::block::BuildBlockRef("child", nullptr));
  BlockRef with_refs = mem.PutBlock(Background(), "parent", &known)->ref;
  db::block::PutOpts unknown;
  unknown.refs.emplace_back(*db::block::BuildBlockRef("child", nullptr));
  BlockRef without = mem.PutBlock(Background(), "other", &unknown)->ref;

  auto v = ReadLookupBlockFromNetworkValue(Background(), mem, with_refs);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->GetData(), "parent");
  EXPECT_TRUE((*v)->GetRefsKnown());
  EXPECT_EQ((*v)->GetRefs().size(), 1u);
  v = ReadLookupBlockFromNetworkValue(Background(), mem, without);
  EXPECT_EQ((*v)->GetData(), "other");
  EXPECT_FALSE((*v)->GetRefsKnown());
  EXPECT_TRUE((*v)->GetRefs().empty());
  v = ReadLookupBlockFromNetworkValue(Background(), mem, *db::block::BuildBlockRef("x", nullptr));
  EXPECT_TRUE((*v)->GetData().empty());
  EXPECT_FALSE((*v)->GetError());
}

}  // namespace
}  // namespace db::dex
