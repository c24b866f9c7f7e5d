#include "kiln/manifest/world/store.h"

#include <gtest/gtest.h>

#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/worldtest.h"

namespace kiln::manifest::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using namespace worldtest;  // NOLINT

TEST(ManifestStore, QuadPartsAreIrisOrEmpty) {
  auto q = NewManifestQuad("store", "m1", "core");
  EXPECT_EQ(q.subject, "<store>");
  EXPECT_EQ(q.predicate, "<kiln/manifest>");
  EXPECT_EQ(q.obj, "<m1>");
  EXPECT_EQ(q.label, "<core>");
  auto e = NewManifestQuad("store", "", "");
  EXPECT_EQ(e.obj, "");
  EXPECT_EQ(e.label, "");
}

TEST(ManifestStore, CreateIsIdempotentAndLeavesOtherObjects) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto made = CreateManifestStore(ctx, *w, "plugin-host/x");
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(TypeOf(*w, "plugin-host/x"), kManifestStoreTypeID);
  auto again = CreateManifestStore(ctx, *w, "plugin-host/x");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  ASSERT_TRUE(w->CreateObject(ctx, "other", nullptr));
  auto over = CreateManifestStore(ctx, *w, "other");
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  EXPECT_EQ(TypeOf(*w, "other"), "");

  auto ro = MemWorld::New(true);
  auto fail = CreateManifestStore(ctx, *ro, "s");
  ASSERT_FALSE(fail);
  EXPECT_TRUE(base::errors::Is(fail.error(), db::world::ErrReadOnly()));
}

TEST(ManifestStore, SetManifestReplacementRule) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto meta = Meta("core", "native", 1);
  ObjectRef local = PutManifest(*w, meta);
  ObjectRef elsewhere = local;
  elsewhere.bucket_id = "bucket-b";
  ObjectRef other_build = PutManifest(*w, Meta("core", "native", 2));

  struct Step {
    const char* what;
    const ObjectRef* ref;
    bool changed;
    const ObjectRef* stored;
  };
  const Step steps[] = {
      {"missing object is created", &elsewhere, true, &elsewhere},
      {"exactly the stored ref", &elsewhere, false, &elsewhere},
      {"same build into the world bucket supersedes", &local, true, &local},
      {"same build in another bucket never goes back", &elsewhere, false, &local},
      {"another build replaces", &other_build, true, &other_build},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto ch = SetManifest(ctx, *w, "m", s.ref);
    ASSERT_TRUE(ch) << ch.error().Message();
    EXPECT_EQ(*ch, s.changed);
    auto got = LookupManifest(ctx, *w, "m");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ref, *s.stored);
    EXPECT_EQ(TypeOf(*w, "m"), kManifestTypeID);
  }
}

TEST(ManifestStore, SetManifestOverwritesAReferenceObject) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto meta = Meta("core", "native", 1);
  ObjectRef obj = PutManifest(*w, meta);
  ManifestRef signed_ref = RefOf(meta, obj);
  signed_ref.release_authorization = FakeSignature("sig");
  ASSERT_TRUE(SetManifestRef(ctx, *w, "k", signed_ref));
  EXPECT_EQ(TypeOf(*w, "k"), kManifestRefTypeID);
  auto ch = SetManifest(ctx, *w, "k", &obj);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(*ch);
  EXPECT_EQ(TypeOf(*w, "k"), kManifestTypeID);
  auto m = LookupManifest(ctx, *w, "k");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rec.GetMeta().manifest_id, "core");
}

TEST(ManifestStore, SetManifestRefRewritesOnlyOnAnyDifference) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto meta = Meta("core", "native", 1);
  ManifestRef ref = RefOf(meta, PutManifest(*w, meta));
  ref.release_authorization = FakeSignature("a");
  auto first = SetManifestRef(ctx, *w, "r", ref);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = SetManifestRef(ctx, *w, "r", ref);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ref.release_authorization = FakeSignature("b");
  auto third = SetManifestRef(ctx, *w, "r", ref);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  auto back = LookupManifestRef(ctx, *w, "r");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rec, ref);
}

TEST(ManifestStore, LookupsFailOnMissingAndOnForeignBlocks) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto missing = LookupManifest(ctx, *w, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::errors::Is(missing.error(), db::world::ErrObjectNotFound()));

  // A block that is not a manifest record: a stray length-delimited field 1 of junk bytes.
  auto put = w->store->PutBlock(ctx, std::string("\x0a\x03\xff\xff\xff", 5), nullptr);
  ASSERT_TRUE(put);
  ObjectRef junk;
  junk.root_ref = put->ref;
  ASSERT_TRUE(w->CreateObject(ctx, "junk", &junk));
  EXPECT_FALSE(LookupManifest(ctx, *w, "junk"));
}

TEST(ManifestStore, BucketRewriteAndSameExecutable) {
  auto meta = Meta("core", "native", 1);
  auto w = MemWorld::New();
  ObjectRef a = PutManifest(*w, meta);
  ManifestRef r = RefOf(meta, a);
  r.manifest_ref->bucket_id = "W";
  EXPECT_EQ(ReplaceManifestBucketID(r, "W", "").manifest_ref->bucket_id, "");
  EXPECT_EQ(ReplaceManifestBucketID(r, "X", "").manifest_ref->bucket_id, "W");
  ManifestRef no_root = RefOf(meta, ObjectRef());
  no_root.manifest_ref->bucket_id = "W";
  EXPECT_EQ(ReplaceManifestBucketID(no_root, "W", "").manifest_ref->bucket_id, "W");

  ObjectRef b = a;
  b.bucket_id = "other";
  EXPECT_TRUE(ManifestObjectRefsSameExecutable(&a, &b));
  EXPECT_TRUE(ManifestObjectRefsSameExecutable(nullptr, nullptr));
  EXPECT_FALSE(ManifestObjectRefsSameExecutable(&a, nullptr));
  ObjectRef bare1, bare2;
  bare1.bucket_id = "x";
  bare2.bucket_id = "x";
  EXPECT_TRUE(ManifestObjectRefsSameExecutable(&bare1, &bare2));
  bare2.bucket_id = "y";
  EXPECT_FALSE(ManifestObjectRefsSameExecutable(&bare1, &bare2));
}

TEST(ManifestStore, CanonicalRefCarriesInlineConfiguration) {
  auto w = MemWorld::New();
  ObjectRef in = PutManifest(*w, Meta("core", "native", 1));
  in.transform_conf_ref = in.root_ref;  // any hashed ref stands for a configuration block
  auto none = CanonicalizeManifestObjectRef(Background(), nullptr, &in);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "manifest object ref transform config requires world access");

  db::block::transform::Config conf;
  conf.steps.emplace_back();
  in.transform_conf = conf;
  auto inline_first = CanonicalizeManifestObjectRef(Background(), nullptr, &in);
  ASSERT_TRUE(inline_first);
  EXPECT_FALSE((*inline_first)->transform_conf_ref);
  EXPECT_EQ((*inline_first)->transform_conf->steps.size(), 1u);

  auto absent = CanonicalizeManifestObjectRef(Background(), nullptr, nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace kiln::manifest::world
