#include "kiln/manifest/world/ops.h"

#include <gtest/gtest.h>

#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/worldtest.h"
#include "net/peer/id.h"

namespace kiln::manifest::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using namespace worldtest;  // NOLINT

class StoreOpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateManifestStore(ctx, *w, "store")); }
  Error Store(std::string_view key, const ManifestRef& ref,
              std::vector<std::string> links = {"store"}) {
    return ExStoreManifestOp(ctx, *w, PeerID(), key, ref, std::move(links));
  }
  base::context::Context ctx = Background();
  std::shared_ptr<MemWorld> w = MemWorld::New();
};

TEST_F(StoreOpTest, ValidationComesFirst) {
  StoreManifestOperation op;
  EXPECT_EQ(op.Validate(), db::world::ErrEmptyObjectKey());
  op.rec.object_key = "k";
  EXPECT_TRUE(op.Validate());  // no manifest id
  auto out = w->ApplyWorldOp(ctx, &op, PeerID());
  EXPECT_TRUE(out.err);
  ASSERT_EQ(op.GetPayloadRefs().size(), 1u);
}

TEST_F(StoreOpTest, StoresLinksAndBumpsOnlyWhenSomethingChanges) {
  auto meta = Meta("core", "native", 1);
  ManifestRef ref = RefOf(meta, PutManifest(*w, meta));
  uint64_t rev0 = RevOf(*w, "store");
  ASSERT_FALSE(Store("m", ref));
  EXPECT_EQ(TypeOf(*w, "m"), kManifestTypeID);
  EXPECT_EQ(RevOf(*w, "store"), rev0 + 1);
  auto quads = w->LookupGraphQuads(ctx, NewManifestQuad("store", "m", "core"), 0);
  ASSERT_TRUE(quads);
  EXPECT_EQ(quads->size(), 1u);

  uint64_t seq = *w->GetSeqno(ctx);
  auto op = NewStoreManifestOp("m", ref, {"store"});
  auto ch = op->ChangesWorld(ctx, *w);
  ASSERT_TRUE(ch);
  EXPECT_FALSE(*ch);
  ASSERT_FALSE(Store("m", ref));
  EXPECT_EQ(*w->GetSeqno(ctx), seq) << "an unchanged world is not written";

  // A missing link alone changes the world, and bumps only that holder.
  ASSERT_TRUE(CreateManifestStore(ctx, *w, "store2"));
  uint64_t r1 = RevOf(*w, "store"), r2 = RevOf(*w, "store2");
  ASSERT_FALSE(Store("m", ref, {"store", "store2"}));
  EXPECT_EQ(RevOf(*w, "store"), r1);
  EXPECT_EQ(RevOf(*w, "store2"), r2 + 1);
}

TEST_F(StoreOpTest, LinkKeyListedTwiceGivesOneQuadAndTwoBumps) {
  auto meta = Meta("core", "native", 1);
  ManifestRef ref = RefOf(meta, PutManifest(*w, meta));
  uint64_t rev0 = RevOf(*w, "store");
  ASSERT_FALSE(Store("m", ref, {"store", "store"}));
  EXPECT_EQ(RevOf(*w, "store"), rev0 + 2);
  auto quads = w->LookupGraphQuads(ctx, NewManifestQuad("store", "m", ""), 0);
  ASSERT_TRUE(quads);
  EXPECT_EQ(quads->size(), 1u);
}

TEST_F(StoreOpTest, MissingLinkObjectNamesTheKey) {
  auto meta = Meta("core", "native", 1);
  ManifestRef ref = RefOf(meta, PutManifest(*w, meta));
  Error err = Store("m", ref, {"gone"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "gone: object not found");
}

TEST_F(StoreOpTest, UnsignedStoreKeepsTheStoredSignature) {
  auto meta = Meta("core", "native", 1);
  ObjectRef obj = PutManifest(*w, meta);
  ManifestRef signed_ref = RefOf(meta, obj);
  signed_ref.release_authorization = FakeSignature("sig");
  ASSERT_FALSE(Store("m", signed_ref));

  // Same build, same meta, unsigned: nothing changes.
  uint64_t seq = *w->GetSeqno(ctx);
  ASSERT_FALSE(Store("m", RefOf(meta, obj)));
  EXPECT_EQ(*w->GetSeqno(ctx), seq);

  // Same build, another meta: rewritten with the new meta and the old signature.
  auto meta2 = Meta("core", "native", 7);
  ASSERT_FALSE(Store("m", RefOf(meta2, obj)));
  auto back = LookupManifestRef(ctx, *w, "m");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rec.GetMeta().rev, 7u);
  ASSERT_TRUE(back->rec.release_authorization);
  EXPECT_EQ(back->rec.release_authorization->data, "sig");

  // Another build, unsigned: the reference object becomes a manifest object.
  ObjectRef other = PutManifest(*w, Meta("core", "native", 8));
  ASSERT_FALSE(Store("m", RefOf(Meta("core", "native", 8), other)));
  EXPECT_EQ(TypeOf(*w, "m"), kManifestTypeID);
}

TEST_F(StoreOpTest, BundleExtractsEachManifestBelowItsKey) {
  auto m1 = Meta("core", "native", 1);
  auto m2 = Meta("tools", "js", 2);
  ManifestBundle bundle;
  bundle.manifest_refs.emplace_back(RefOf(m1, PutManifest(*w, m1)));
  bundle.manifest_refs.emplace_back(RefOf(m2, PutManifest(*w, m2)));
  auto put = w->store->PutBlock(ctx, bundle.MarshalVT(), nullptr);
  ASSERT_TRUE(put);
  ExtractManifestBundleOp rec;
  rec.object_key = "b";
  rec.link_object_keys = {"store"};
  rec.manifest_bundle = ObjectRef();
  rec.manifest_bundle->root_ref = put->ref;
  ExtractManifestBundleOperation op(rec);
  auto out = w->ApplyWorldOp(ctx, &op, PeerID());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(TypeOf(*w, "b"), kManifestBundleTypeID);
  std::string k1 = "b/" + MarshalB58(&m1);
  EXPECT_EQ(TypeOf(*w, k1), kManifestTypeID);
  auto q1 = w->LookupGraphQuads(ctx, NewManifestQuad("b", k1, "core"), 0);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->size(), 1u);
  auto ql = w->LookupGraphQuads(ctx, NewManifestQuad("store", "b", ""), 0);
  ASSERT_TRUE(ql);
  ASSERT_EQ(ql->size(), 1u);
  EXPECT_EQ((*ql)[0].label, "");

  // A bundle whose second entry is invalid fails as a whole.
  bundle.manifest_refs[1]->meta->manifest_id = "";
  put = w->store->PutBlock(ctx, bundle.MarshalVT(), nullptr);
  ASSERT_TRUE(put);
  op.rec.object_key = "b2";
  op.rec.manifest_bundle->root_ref = put->ref;
  EXPECT_TRUE(w->ApplyWorldOp(ctx, &op, PeerID()).err);
}

TEST(ManifestOps, TypesInOrder) {
  const auto& t = ManifestOpTypes();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, "kiln/manifest/store");
  EXPECT_EQ(t[1].id, "kiln/manifest/bundle/extract");
  EXPECT_EQ(t[0].as_op(t[0].make())->TypeID(), "kiln/manifest/store");
}

}  // namespace
}  // namespace kiln::manifest::world
