#include "kiln/manifest/fetch/world/world.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "db/world/testing/memworld.h"
#include "kiln/manifest/release.h"
#include "kiln/manifest/world/worldtest.h"
#include "net/testing/keys.h"

namespace kiln::manifest::fetch::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
namespace wt = kiln::manifest::world::worldtest;

net::peer::ID PinOf(const net::crypto::KeyPair& k) { return *net::peer::IDFromPublicKey(*k.pub); }

TEST(WorldFetchConfig, ValidateAndPins) {
  Config c;
  EXPECT_EQ(WorldFetchConfig(c).Validate().Message(), "engine id cannot be empty");
  c.engine_id = "cindermoor-release-world";
  c.fetch_manifest_id_re = "(";
  EXPECT_TRUE(WorldFetchConfig(c).Validate());
  c.fetch_manifest_id_re = "^ostravine-core$";
  EXPECT_FALSE(WorldFetchConfig(c).Validate());

  // A remote world with neither pins nor a release authority cannot publish.
  EXPECT_TRUE(NeedsReleaseAuthorization(c));
  auto none = ConfiguredReleasePins(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "release authorization: missing release peer pins");
  c.release_peer_ids = {PinOf(net::testing::NumberedKey(1)).String()};
  auto one = ConfiguredReleasePins(c);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  c.release_peer_ids = {""};
  EXPECT_TRUE(WorldFetchConfig(c).Validate());

  Config local;
  local.engine_id = "dist";
  local.local_world = true;
  EXPECT_FALSE(NeedsReleaseAuthorization(local));
  EXPECT_TRUE(ConfiguredReleasePins(local));
}

TEST(WorldFetchMatch, AnchoredAndUnanchored) {
  re2::RE2 anchored("^ostravine-core$"), loose("core");
  EXPECT_TRUE(AcceptsManifestID(&anchored, "ostravine-core"));
  EXPECT_FALSE(AcceptsManifestID(&anchored, "ostravine-core-x"));
  EXPECT_TRUE(AcceptsManifestID(&loose, "ostravine-core-x"));
  EXPECT_TRUE(AcceptsManifestID(nullptr, "anything"));
}

TEST(WorldFetchNarrow, LatestRevisionAndMinimum) {
  kiln::manifest::world::CollectedList list;
  for (uint64_t rev : {3, 5}) {
    kiln::manifest::world::CollectedManifest c;
    c.manifest.meta = wt::Meta("core", "js", rev);
    list.push_back(c);
  }
  auto all = NarrowForDirective(list, *NewFetchManifest("core", {}, {"js"}, 0));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].GetMeta().rev, 5u);
  EXPECT_TRUE(NarrowForDirective(list, *NewFetchManifest("core", {}, {}, 6)).empty());
  EXPECT_TRUE(NarrowForDirective(list, *NewFetchManifest("core", {}, {"native"}, 0)).empty());
  EXPECT_TRUE(NarrowForDirective(list, *NewFetchManifest("core", {"dev"}, {}, 0)).empty());
}

TEST(WorldFetchRelease, PublishedRefsCarryAVerifiedAuthorization) {
  auto w = MemWorld::New();
  auto ctx = Background();
  auto release = net::testing::NumberedKey(1), stranger = net::testing::NumberedKey(2);
  std::vector<net::peer::ID> pins{PinOf(release)};
  auto meta = wt::Meta("ostravine-core", "native", 1);
  db::bucket::ObjectRef obj = wt::PutManifest(*w, meta);
  ManifestRef ref = wt::RefOf(meta, obj);

  ASSERT_TRUE(kiln::manifest::world::SetManifest(ctx, *w, "bare", &obj));
  auto bare = AuthorizedRef(ctx, *w, "bare", ref, pins);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "manifest bare: release authorization: missing authorization");

  ManifestRef good = ref.CloneVT();
  ASSERT_FALSE(SignReleaseAuthorization(&good, *release.priv));
  ASSERT_TRUE(kiln::manifest::world::SetManifestRef(ctx, *w, "signed", good));
  auto ok = AuthorizedRef(ctx, *w, "signed", ref, pins);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->release_authorization);

  ManifestRef bad = ref.CloneVT();
  ASSERT_FALSE(SignReleaseAuthorization(&bad, *stranger.priv));
  ASSERT_TRUE(kiln::manifest::world::SetManifestRef(ctx, *w, "stranger", bad));
  auto refused = AuthorizedRef(ctx, *w, "stranger", ref, pins);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("manifest stranger: release authorization: "))
      << refused.error().Message();
}

}  // namespace
}  // namespace kiln::manifest::fetch::world
