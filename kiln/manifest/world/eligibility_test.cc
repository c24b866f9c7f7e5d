#include "kiln/manifest/world/eligibility.h"

#include <gtest/gtest.h>

#include "db/block/blockref.h"
#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/worldtest.h"
#include "net/hash/hash.h"

namespace kiln::manifest::world {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using namespace worldtest;  // NOLINT

class EligibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateManifestStore(ctx, *w, "s")); }
  ObjectRef AddManifest(std::string key, const ManifestMeta& meta) {
    ObjectRef ref = PutManifest(*w, meta);
    EXPECT_TRUE(SetManifest(ctx, *w, key, &ref));
    return ref;
  }
  void AddRef(std::string key, const ManifestMeta& ref_meta, const ObjectRef& obj) {
    ManifestRef r = RefOf(ref_meta, obj);
    r.release_authorization = FakeSignature(key);
    EXPECT_TRUE(SetManifestRef(ctx, *w, key, r));
  }
  // A manifest object whose root block was never stored.
  void AddMissing(std::string key) {
    auto ref = db::block::BuildBlockRef("never stored", nullptr);
    ASSERT_TRUE(ref);
    ObjectRef obj;
    obj.root_ref = *ref;
    ASSERT_TRUE(SetManifest(ctx, *w, key, &obj));
  }
  std::map<std::string, const StartupManifestCandidateEligibility*> ByKey(
      const EligibilityList& l) {
    std::map<std::string, const StartupManifestCandidateEligibility*> out;
    for (const auto& c : l) {
      EXPECT_TRUE(out.emplace(c.object_key, &c).second) << "twice: " << c.object_key;
    }
    return out;
  }
  base::context::Context ctx = Background();
  std::shared_ptr<MemWorld> w = MemWorld::New();
};

TEST_F(EligibilityTest, StatesAndReasonsOverOneGraph) {
  const auto core = Meta("core", "native", 1);
  AddManifest("exact", core);
  Link(*w, "s", "exact", "core");
  AddManifest("both", Meta("core", "native", 2));
  Link(*w, "s", "both", "");
  Link(*w, "s", "both", "core");
  AddManifest("legacy", Meta("core", "native", 3));
  Link(*w, "s", "legacy", "");
  AddManifest("other-id", Meta("tools", "js", 1));
  Link(*w, "s", "other-id", "core");
  AddManifest("other-platform", Meta("core", "js", 1));
  Link(*w, "s", "other-platform", "core");
  AddManifest("foreign-label", core);
  Link(*w, "s", "foreign-label", "tools");
  AddMissing("missing");
  Link(*w, "s", "missing", "core");
  AddRef("ref-ok", core, PutManifest(*w, core));
  Link(*w, "s", "ref-ok", "core");
  AddRef("ref-mismatch", Meta("core", "native", 9), PutManifest(*w, core));
  Link(*w, "s", "ref-mismatch", "core");
  AddRef("ref-other-id", Meta("tools", "native", 1), PutManifest(*w, core));
  Link(*w, "s", "ref-other-id", "core");
  ObjectRef away = PutManifest(*w, core);
  away.bucket_id = "unmounted";
  AddRef("ref-unmounted", core, away);
  Link(*w, "s", "ref-unmounted", "core");
  // A cycle back to the store through a second store, and an untyped object without blocks.
  ASSERT_TRUE(CreateManifestStore(ctx, *w, "inner"));
  Link(*w, "s", "inner", "");
  Link(*w, "inner", "s", "");
  ASSERT_TRUE(w->CreateObject(ctx, "untyped", nullptr));
  Link(*w, "inner", "untyped", "core");
  // A chain of stores: the manifest 50 links below "s" is reached, the one 51 below is not.
  std::string prev = "s";
  for (int depth = 1; depth <= 51; ++depth) {
    std::string key = "chain/" + std::to_string(depth);
    if (depth >= 50) {
      AddManifest(key, core);
    } else {
      ASSERT_TRUE(CreateManifestStore(ctx, *w, key));
    }
    Link(*w, prev, key, "");
    prev = key;
  }

  auto res = CollectStartupManifestEligibilityAtRoot(ctx, *w, "core", "", {"native"}, {"s"});
  ASSERT_FALSE(res.err) << res.err.Message();
  auto by = ByKey(res.candidates);

  struct Want {
    const char* key;
    std::string_view state;
    std::string reason;  // a prefix of the reason
    bool missing = false;
    std::string unmounted = "";
  };
  const Want wants[] = {
      {"exact", kEligible, "exact-label"},
      {"both", kEligible, "exact-label"},
      {"legacy", kCompatibleLegacy, "legacy-empty-label"},
      {"other-id", kQuarantined, "manifest-id-mismatch:tools"},
      {"other-platform", kIgnored, "platform-filtered:js"},
      {"missing", kUnsafe, "manifest-read:", true},
      {"ref-ok", kEligible, "exact-label"},
      {"ref-mismatch", kUnsafe, "manifest-meta-mismatch"},
      {"ref-other-id", kQuarantined, "manifest-id-mismatch:tools"},
      // The memory world has no bus to mount buckets on, so the follow fails before any bucket
      // lookup and no unmounted bucket is named.
      {"ref-unmounted", kUnsafe, "manifest-ref-unreadable:"},
      {"inner", kIgnored, "intermediate:kiln/manifest-store"},
      {"s", kIgnored, "intermediate:kiln/manifest-store"},
      // No root at all reads as an empty reference, which has no manifest id.
      {"untyped", kUnsafe, "manifest-ref-validate:meta: manifest id cannot be empty"},
      {"chain/49", kIgnored, "intermediate:kiln/manifest-store"},
      {"chain/50", kCompatibleLegacy, "legacy-empty-label"},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.key);
    auto it = by.find(want.key);
    ASSERT_NE(it, by.end());
    EXPECT_EQ(it->second->eligibility, want.state);
    EXPECT_EQ(it->second->reason.rfind(want.reason, 0), 0u) << it->second->reason;
    EXPECT_EQ(it->second->missing, want.missing);
    EXPECT_EQ(it->second->unmounted_bucket_id, want.unmounted);
  }
  EXPECT_FALSE(by.contains("foreign-label"));
  EXPECT_FALSE(by.contains("chain/51"));
  // chain/1 .. chain/48 are stores too.
  EXPECT_EQ(by.size(), std::size(wants) + 48) << "every reached object once, cycles included";

  // The same graph with no manifest id: only unlabelled links are followed, and what they reach
  // counts as exact.
  auto any = CollectStartupManifestEligibilityAtRoot(ctx, *w, "", "", {}, {"s"});
  ASSERT_FALSE(any.err);
  auto by_any = ByKey(any.candidates);
  ASSERT_TRUE(by_any.contains("legacy"));
  EXPECT_EQ(by_any.at("legacy")->eligibility, kEligible);
  EXPECT_EQ(by_any.at("both")->eligibility, kEligible);
  EXPECT_FALSE(by_any.contains("exact"));
}

TEST_F(EligibilityTest, PinnedRootKeepsOnlyThatBuild) {
  ObjectRef a = AddManifest("a", Meta("core", "native", 1));
  AddManifest("b", Meta("core", "native", 2));
  Link(*w, "s", "a", "core");
  Link(*w, "s", "b", "core");
  ASSERT_TRUE(w->CreateObject(ctx, "no-root", nullptr));
  Link(*w, "s", "no-root", "core");
  auto root = net::hash::MarshalString(a.root_ref->hash.get());
  auto res = CollectStartupManifestEligibilityAtRoot(ctx, *w, "core", root, {}, {"s"});
  ASSERT_FALSE(res.err);
  ASSERT_EQ(res.candidates.size(), 1u);
  EXPECT_EQ(res.candidates[0].object_key, "a");
}

TEST_F(EligibilityTest, SelectionOrderAndUnlinkingMissingBlocks) {
  AddManifest("low", Meta("core", "native", 1));
  AddManifest("high-legacy", Meta("core", "native", 5));
  AddManifest("mid-a", Meta("core", "native", 3, "dev"));
  AddManifest("mid-b", Meta("core", "native", 3, "release"));
  Link(*w, "s", "low", "core");
  Link(*w, "s", "high-legacy", "");
  Link(*w, "s", "mid-a", "core");
  Link(*w, "s", "mid-b", "core");
  AddMissing("gone");
  Link(*w, "s", "gone", "core");
  ASSERT_TRUE(CreateManifestStore(ctx, *w, "other-store"));
  AddMissing("gone-shared");
  Link(*w, "s", "gone-shared", "core");
  Link(*w, "other-store", "gone-shared", "core");

  auto res = CollectStartupManifestEligibilityAtRoot(ctx, *w, "core", "", {}, {"s"});
  ASSERT_FALSE(res.err);
  auto sel = SelectableStartupManifests(res.candidates);
  ASSERT_EQ(sel.size(), 4u);
  EXPECT_EQ(sel[0].manifest_key, "high-legacy");
  EXPECT_EQ(sel[3].manifest_key, "low");
  // Equal revisions: by the text form of the manifest ref.
  EXPECT_LT(sel[1].manifest_ref.MarshalProtoText(), sel[2].manifest_ref.MarshalProtoText());

  auto unlinked = UnlinkMissingStartupManifests(ctx, *w, res.candidates, {"s"});
  ASSERT_TRUE(unlinked) << unlinked.error().Message();
  // Walk order: links sorted by label, then by object as bytes ("<gone-" before "<gone>").
  EXPECT_EQ(*unlinked, (std::vector<std::string>{"gone-shared", "gone"}));
  EXPECT_FALSE(*w->HasObject(ctx, "gone"));
  EXPECT_TRUE(*w->HasObject(ctx, "gone-shared")) << "another store still links it";
}

TEST(EligibilitySummary, LinesAndLimits) {
  StartupManifestCandidateEligibility a;
  a.object_key = "k";
  a.eligibility = "eligible";
  a.reason = "exact-label";
  a.manifest_id = "core";
  a.rev = 4;
  a.manifest_ref = ObjectRef();
  a.manifest_ref->bucket_id = "b";  // empty ref: no bucket part
  EXPECT_EQ(a.Summary(), "k eligible exact-label manifest_id=core rev=4");
  EligibilityList five(5, a);
  EXPECT_EQ(SummarizeStartupManifestEligibility(five, 0), "");
  std::string three = SummarizeStartupManifestEligibility(five, 3);
  EXPECT_TRUE(three.ends_with("; +2 more")) << three;
  std::string all = SummarizeStartupManifestEligibility(five, -1);
  EXPECT_EQ(all.find("more"), std::string::npos);
  EXPECT_EQ(SummarizeStartupManifestEligibility(five, 9), all);
}

}  // namespace
}  // namespace kiln::manifest::world
