#include "kiln/manifest/world/reset.h"

#include <gtest/gtest.h>

#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/report.h"
#include "kiln/manifest/world/worldtest.h"

namespace kiln::manifest::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using namespace worldtest;  // NOLINT

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateManifestStore(ctx, *w, "s"));
    ASSERT_TRUE(CreateManifestStore(ctx, *w, "t"));
    auto meta = Meta("core", "native", 1);
    ObjectRef good = PutManifest(*w, meta);
    ASSERT_TRUE(SetManifest(ctx, *w, "good", &good));
    Link(*w, "s", "good", "core");
    // Shared with store t, and a link back to s: each deleted once.
    Link(*w, "t", "good", "core");
    Link(*w, "good", "s", "");
    ASSERT_TRUE(w->CreateObject(ctx, "outside", nullptr));
  }
  void AddUnknownHash() {
    ObjectRef odd;
    odd.root_ref = db::block::BlockRef();
    odd.root_ref->hash = net::hash::Hash();
    odd.root_ref->hash->hash_type = static_cast<net::hash::HashType>(77);
    odd.root_ref->hash->hash = std::string(32, 'x');
    // A persisted reference naming a hash type this build does not know.
    ManifestRef r = RefOf(Meta("core", "native", 1), odd);
    r.release_authorization = FakeSignature("x");
    ASSERT_TRUE(SetManifestRef(ctx, *w, "odd", r));
    Link(*w, "s", "odd", "core");
  }
  base::context::Context ctx = Background();
  std::shared_ptr<MemWorld> w = MemWorld::New();
};

TEST_F(ResetTest, UnsupportedHashInOneCandidateResetsEveryNamedStore) {
  AddUnknownHash();
  auto plain = CollectStartupManifestsForManifestIDs(ctx, *w, {"core"}, {}, {"s"});
  ASSERT_FALSE(plain.err) << plain.err.Message();
  ASSERT_TRUE(HasUnsupportedHashError(nullptr, plain.skipped))
      << plain.skipped.size() << " " << (plain.skipped.empty() ? "" : plain.skipped[0].Message());

  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le(sink);
  auto res = CollectStartupManifestsForManifestIDsResettingUnsupportedHash(ctx, &le, *w, {"core"},
                                                                          {}, {"s", "t"});
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(res.manifests.empty());
  EXPECT_TRUE(res.skipped.empty());
  for (auto key : {"good", "odd"}) EXPECT_FALSE(*w->HasObject(ctx, key)) << key;
  EXPECT_TRUE(*w->HasObject(ctx, "outside"));
  for (auto store : {"s", "t"}) {
    EXPECT_EQ(TypeOf(*w, store), kManifestStoreTypeID);
    auto left = ListManifestCandidates(ctx, *w, {store});
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << store;
  }
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "unsupported hash in persisted manifest state; resetting");
  ASSERT_TRUE(entries[0].Get("object-keys"));
  EXPECT_EQ(*entries[0].Get("object-keys"), "s,t");
}

TEST_F(ResetTest, NoUnsupportedHashLeavesTheStoresAlone) {
  auto res =
      CollectStartupManifestsForManifestIDsResettingUnsupportedHash(ctx, nullptr, *w, {"core"}, {},
                                                                    {"s"});
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.manifests["core"].size(), 1u);
  EXPECT_TRUE(*w->HasObject(ctx, "good"));
}

TEST_F(ResetTest, KeysTwiceAndEmptyKey) {
  EXPECT_FALSE(ResetManifestStores(ctx, *w, {"s", "s"}));
  EXPECT_EQ(TypeOf(*w, "s"), kManifestStoreTypeID);
  Error err = ResetManifestStores(ctx, *w, {"t", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "object key cannot be empty");

  auto ro = MemWorld::New(true);
  Error ro_err = ResetManifestStore(ctx, *ro, "s");
  ASSERT_TRUE(ro_err);
  EXPECT_TRUE(ro_err.Message().starts_with("delete manifest store s: ")) << ro_err.Message();
}

TEST_F(ResetTest, GraphReportLines) {
  auto text = DumpStartupManifestGraphForManifestID(ctx, *w, "core", {}, {"s"});
  ASSERT_TRUE(text) << text.error().Message();
  std::vector<std::string> lines;
  size_t at = 0;
  while (true) {
    size_t nl = text->find('\n', at);
    lines.push_back(text->substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 5u) << *text;
  EXPECT_EQ(lines[0], "startup manifest graph manifest_id=core platform_ids=");
  EXPECT_TRUE(lines[1].starts_with("root s type=kiln/manifest-store object_ref=<empty>"))
      << lines[1];
  EXPECT_EQ(lines[2], "edge s -> good label=<core>");
  EXPECT_EQ(lines[3], "edge good -> s label=<empty>");
  EXPECT_TRUE(lines[4].starts_with("candidate good type=kiln/manifest object_ref=")) << lines[4];
  EXPECT_NE(lines[4].find("provenance=unknown derived=false protected=true manifest_meta="
                          "manifest_id=core,build_type=release,platform_id=native,rev=1"),
            std::string::npos)
      << lines[4];
  EXPECT_NE(lines[5].find("intermediate=true"), std::string::npos) << lines[5];

  auto empty = DumpStartupManifestGraphForManifestID(ctx, *w, "core", {"a", "b"}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "startup manifest graph manifest_id=core platform_ids=a,b");
}

TEST(ManifestGraphProvenance, ByKey) {
  auto w = MemWorld::New();
  struct Case {
    const char* key;
    std::string_view cls;
    bool derived;
  };
  for (const Case& c : {Case{"release/manifests/x", "global-release", true},
                        Case{"cindermoor/release/manifests/x", "global-release", true},
                        Case{"spaces/a/m", "space-local-or-ephemeral", false},
                        Case{"a/ephemeral/m", "space-local-or-ephemeral", false},
                        Case{"kiln/manifest/abc", "unknown", false}}) {
    auto p = ClassifyStartupManifestGraphProvenance(Background(), *w, c.key);
    EXPECT_EQ(p.cls, c.cls) << c.key;
    EXPECT_EQ(p.derived, c.derived) << c.key;
    EXPECT_EQ(p.protected_, !c.derived) << c.key;
  }
}

}  // namespace
}  // namespace kiln::manifest::world
