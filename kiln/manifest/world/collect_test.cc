#include "kiln/manifest/world/collect.h"

#include <gtest/gtest.h>

#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/worldtest.h"

namespace kiln::manifest::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using namespace worldtest;  // NOLINT

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateManifestStore(ctx, *w, "s")); }
  // A manifest object at key linked from "s" with label.
  void AddManifest(std::string key, const ManifestMeta& meta, std::string label) {
    ObjectRef ref = PutManifest(*w, meta);
    ASSERT_TRUE(SetManifest(ctx, *w, key, &ref));
    Link(*w, "s", key, label);
  }
  std::vector<std::string> Keys(const std::vector<CollectedManifest>& l) {
    std::vector<std::string> out;
    for (const auto& c : l) out.push_back(c.manifest_key);
    return out;
  }
  base::context::Context ctx = Background();
  std::shared_ptr<MemWorld> w = MemWorld::New();
};

TEST_F(CollectTest, NoStoresGiveNothing) {
  auto all = CollectStartupManifests(ctx, *w, {}, {});
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.manifests.empty());
  auto keys = ListManifestCandidates(ctx, *w, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_F(CollectTest, LabelsDecideWhatIsCollectedForAnID) {
  AddManifest("a3", Meta("core", "native", 3), "core");
  AddManifest("a5", Meta("core", "native", 5), "core");
  AddManifest("legacy", Meta("core", "native", 4), "");
  AddManifest("b-under-a", Meta("tools", "native", 1), "core");  // labelled for another id
  AddManifest("js", Meta("core", "js", 9), "core");

  auto got = CollectStartupManifestsForManifestIDs(ctx, *w, {"core", "", "core"}, {"native"},
                                                   {"s"});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(got.skipped.empty());
  ASSERT_EQ(got.manifests.size(), 1u);
  EXPECT_EQ(Keys(got.manifests["core"]), (std::vector<std::string>{"a5", "legacy", "a3"}));

  // Collecting everything: each under its own id, whatever the label.
  auto all = CollectStartupManifests(ctx, *w, {}, {"s"});
  ASSERT_FALSE(all.err);
  EXPECT_EQ(Keys(all.manifests["tools"]), (std::vector<std::string>{"b-under-a"}));
  EXPECT_EQ(all.manifests["core"].size(), 4u);

  // Only empty ids: the same as collecting everything.
  auto empty_ids = CollectStartupManifestsForManifestIDs(ctx, *w, {""}, {}, {"s"});
  EXPECT_EQ(empty_ids.manifests.size(), all.manifests.size());
}

TEST_F(CollectTest, ReferenceWithOtherMetaIsSkippedWithItsRef) {
  auto meta = Meta("core", "native", 1);
  ObjectRef obj = PutManifest(*w, meta);
  ManifestRef ref = RefOf(Meta("core", "native", 2), obj);
  ref.release_authorization = FakeSignature("x");
  ASSERT_TRUE(SetManifestRef(ctx, *w, "r", ref));
  Link(*w, "s", "r", "core");
  auto got = CollectStartupManifestsForManifestIDs(ctx, *w, {"core"}, {}, {"s"});
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.manifests.empty());
  ASSERT_EQ(got.skipped.size(), 1u);
  std::string text = got.skipped[0].Message();
  EXPECT_EQ(text.rfind("startup manifest candidate[r] ref=", 0), 0u) << text;
  EXPECT_NE(text.find(" root="), std::string::npos);
  EXPECT_TRUE(text.ends_with(": manifest ref meta does not match manifest meta")) << text;
  EXPECT_EQ(NewStartupManifestSkipError("k", nullptr, nullptr).Message(),
            "startup manifest candidate[k] unavailable");
}

TEST_F(CollectTest, StoreWithMoreLinksThanOneLookupPage) {
  auto meta = Meta("core", "native", 1);
  ObjectRef obj = PutManifest(*w, meta);
  for (int i = 0; i < 65; ++i) {
    std::string key = "m" + std::to_string(100 + i);
    ASSERT_TRUE(SetManifest(ctx, *w, key, &obj));
    Link(*w, "s", key, "core");
  }
  auto keys = ListManifestCandidates(ctx, *w, {"s"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 65u);
}

CollectedManifest CM(std::string id, std::string platform, uint64_t rev, std::string key,
                     std::string build = "release") {
  CollectedManifest c;
  c.manifest.meta = Meta(std::move(id), std::move(platform), rev, std::move(build));
  c.manifest_key = std::move(key);
  return c;
}

TEST(CollectFilters, LatestRevisionPerIdAndPlatform) {
  CollectedList in{CM("a", "p1", 2, "first"), CM("a", "p1", 2, "second"), CM("a", "p2", 1, "p2"),
                   CM("b", "p1", 7, "b")};
  auto out = FilterCollectedManifestsByLatestRev(in);
  std::vector<std::string> keys;
  for (const auto& c : out) keys.push_back(c.manifest_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "p2", "b"}));
}

TEST(CollectFilters, EmptyArgumentsAndInPlaceFilters) {
  CollectedList in{CM("a", "p1", 1, "x", "dev"), CM("a", "p2", 5, "y")};
  CollectedList copy = in;
  EXPECT_EQ(FilterCollectedManifestsByMinRev(copy, 0).size(), 2u);
  EXPECT_EQ(FilterCollectedManifestsByBuildTypes(copy, {}).size(), 2u);
  EXPECT_EQ(FilterCollectedManifestsByMinRev(copy, 2).size(), 1u);
  copy = in;
  EXPECT_EQ(FilterCollectedManifestsByBuildTypes(copy, {"dev"}).size(), 1u);
  copy = in;
  EXPECT_TRUE(FilterCollectedManifestsByPlatformID(copy, {}).empty());
  copy = in;
  EXPECT_EQ(FilterCollectedManifestsByPlatformID(copy, {"p2"}).at(0).manifest_key, "y");
}

TEST(CollectReads, EmptyRefAndNilCursor) {
  auto w = MemWorld::New();
  auto m = LookupStartupManifestObjectRef(Background(), *w, nullptr, true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "manifest object ref is empty");
  ObjectRef some;
  EXPECT_EQ(FollowObjectRefReadOnly(Background(), nullptr, &some).error().Message(),
            "root cursor is nil");
}

}  // namespace
}  // namespace kiln::manifest::world
