#include "db/block/block.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"
#include "net/hash/hash.h"
#include "proto/testing/forms.h"

namespace db::block {
namespace {

namespace errors = base::errors;
namespace hash = net::hash;
using base::context::Background;
using proto::runtime::Owned;
using proto::testing::Hex;

BlockRef RefOf(std::string_view data) { return *BuildBlockRef(data, nullptr); }

TEST(BlockObject, EncodeAndDecode) {
  BlockRef r = RefOf("child");
  std::vector<Owned<BlockRef>> refs = {r};
  struct Case {
    const char* name;
    std::vector<Owned<BlockRef>> refs;
    bool known;
    std::string want_hex;
  } cases[] = {
      {"known, none", {}, true, "0A 02 68 69"},
      {"unknown drops refs", refs, false, "0A 02 68 69 18 01"},
      {"known", refs, true, "0A 02 68 69 12 26 " + Hex(MarshalKey(&r))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeBlockObject("hi", c.refs, c.known);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Hex(*enc), c.want_hex);
    auto dec = DecodeBlockObject(*enc);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(dec->Data, "hi");
    EXPECT_EQ(dec->RefsKnown, c.known);
    EXPECT_EQ(dec->Refs.size(), c.known ? c.refs.size() : 0u);
  }
  auto cut = DecodeBlockObject(std::string("\x0a\x05hi", 4));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("decode block object: ")) << cut.error().Message();
}

TEST(PutOpts, HashTypeAndSync) {
  EXPECT_EQ(SelectHashType(nullptr, hash::HashType_UNKNOWN), hash::HashType_SHA256);
  EXPECT_EQ(SelectHashType(nullptr, hash::HashType_BLAKE3), hash::HashType_BLAKE3);
  PutOpts o;
  o.hash_type = hash::HashType_BLAKE3;
  o.force_block_ref.emplace().hash.emplace().hash_type = hash::HashType_SHA1;
  EXPECT_EQ(SelectHashType(&o, hash::HashType_SHA256), hash::HashType_SHA1);

  PutOpts scratch;
  auto [same, had] = PutOptsWithoutSync(&o, scratch);
  EXPECT_EQ(same, &o);
  EXPECT_FALSE(had);
  o.sync = true;
  auto [copy, had_sync] = PutOptsWithoutSync(&o, scratch);
  EXPECT_NE(copy, &o);
  EXPECT_TRUE(had_sync);
  EXPECT_FALSE(copy->sync);
  EXPECT_TRUE(o.sync);

  PutOpts bad;
  bad.hash_type = HashType(4);
  EXPECT_TRUE(errors::Is(Validate(&bad), hash::ErrUnsupportedHashType));
  EXPECT_FALSE(Validate(nullptr));
  EXPECT_FALSE(Validate(&scratch));

  EXPECT_EQ(MarshalB58(nullptr), "");
  PutOpts back = o;
  ASSERT_FALSE(UnmarshalB58(&back, ""));
  EXPECT_TRUE(back.EqualVT(PutOpts()));
  ASSERT_FALSE(UnmarshalB58(&back, MarshalB58(&o)));
  EXPECT_TRUE(back.EqualVT(o));
}

TEST(StoreFeature, BitsAndNames) {
  auto f = StoreFeature(33);
  EXPECT_EQ(String(f), "33");
  EXPECT_TRUE(Has(f, STORE_FEATURE_NATIVE_BATCH_PUT));
  EXPECT_FALSE(Has(f, StoreFeature(3)));
  EXPECT_EQ(String(STORE_FEATURE_SELF_BUFFERED), "STORE_FEATURE_SELF_BUFFERED");
}

TEST(Errors, NotFoundAndDependency) {
  Error nf = NotFoundError(nullptr);
  EXPECT_EQ(nf.Message(), "block not found: ");
  EXPECT_TRUE(errors::Is(nf, ErrNotFound));
  EXPECT_TRUE(IsNotAvailable(nf));
  EXPECT_TRUE(IsNotAvailable(errors::Wrap(ErrUnavailable, "fetch")));
  EXPECT_FALSE(IsNotAvailable(ErrRefsUnknown));
  BlockRef r = RefOf("x");
  EXPECT_EQ(NotFoundError(&r).Message(), "block not found: " + MarshalString(&r));

  Error cause = errors::New("disk gone");
  Error dep = NewPublicationDependencyError(cause);
  EXPECT_EQ(dep.Message(), "publication predecessor did not succeed: disk gone");
  EXPECT_TRUE(errors::Is(dep, cause));
  EXPECT_TRUE(errors::Is(dep, ErrPublicationPredecessor));
}

TEST(CloneBlock, Order) {
  auto none = CloneBlock(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  RecordBlock<BlockRef> rec(RefOf("x"));
  auto copy = CloneBlock(&rec);
  ASSERT_TRUE(copy);
  auto* back = dynamic_cast<RecordBlock<BlockRef>*>(copy->get());
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, &rec);
  EXPECT_TRUE(back->rec.EqualVT(rec.rec));

  struct Plain : Object {};
  Plain p;
  EXPECT_TRUE(CloneBlock(&p).error() == ErrNotClonable);
}

TEST(MemStore, Contract) {
  auto ctx = Background();
  MemStore store;
  auto empty = store.PutBlock(ctx, "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error() == ErrNilBlockData);

  auto put = store.PutBlock(ctx, "abc", nullptr);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->existed);
  EXPECT_EQ(put->ref.GetHash().GetHashType(), hash::HashType_SHA256);
  auto again = store.PutBlock(ctx, "abc", nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);

  PutOpts wrong;
  wrong.force_block_ref = RefOf("abd");
  auto mismatch = store.PutBlock(ctx, "abc", &wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error() == ErrBlockRefMismatch);

  BlockRef missing = RefOf("nothing");
  EXPECT_FALSE(store.GetBlock(ctx, missing)->has_value());
  EXPECT_FALSE(store.StatBlock(ctx, missing)->has_value());
  EXPECT_FALSE(*store.GetBlockExists(ctx, missing));
  EXPECT_FALSE(GetBlockWithoutRefs(ctx, store, missing)->has_value());

  auto stat = store.StatBlock(ctx, put->ref);
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->Size, 3);

  // Refs are kept when known; reading without them reports them unknown.
  PutOpts with_refs;
  with_refs.refs = {put->ref};
  with_refs.refs_known = true;
  auto parent = store.PutBlock(ctx, "parent", &with_refs);
  ASSERT_TRUE(parent);
  auto stored = ReadStoredBlock(ctx, store, parent->ref, true);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->RefsKnown);
  ASSERT_EQ((*stored)->Refs.size(), 1u);
  auto bare = ReadStoredBlock(ctx, store, parent->ref, false);
  EXPECT_FALSE((*bare)->RefsKnown);
  PutOpts rewrite = (*stored)->ToPutOpts(nullptr);
  EXPECT_FALSE(rewrite.force_block_ref);
  EXPECT_TRUE(rewrite.refs_known);

  PutBatchEntry entries[2];
  entries[0].Ref = RefOf("batch");
  entries[0].Data = "batch";
  entries[1].Ref = put->ref;
  entries[1].Tombstone = true;
  auto batch = store.PutBlockBatch(ctx, entries);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(*batch, (std::vector<bool>{false, false}));
  EXPECT_FALSE(*store.GetBlockExists(ctx, put->ref));
  EXPECT_TRUE(*store.GetBlockExists(ctx, entries[0].Ref));

  entries[0].Data = "other";
  auto bad = store.PutBlockBatch(ctx, std::span(entries, 1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error() == ErrBlockRefMismatch);
}

}  // namespace
}  // namespace db::block
