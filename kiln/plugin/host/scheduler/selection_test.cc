#include "kiln/plugin/host/scheduler/selection.h"

#include <gtest/gtest.h>

#include "db/block/blockref.h"
#include "kiln/plugin/host/scheduler/schedtest.h"

namespace kiln::plugin::host::scheduler {
namespace {

using kiln::manifest::ManifestMeta;
using schedtest::Host;

db::bucket::ObjectRef RefNamed(std::string data, std::string bucket = "") {
  db::bucket::ObjectRef r;
  r.root_ref = *db::block::BuildBlockRef(data, nullptr);
  r.bucket_id = std::move(bucket);
  return r;
}

CollectedManifest CM(std::string platform, uint64_t rev, std::string data,
                     std::string bucket = "", std::string build = "release") {
  CollectedManifest c;
  c.manifest.meta = ManifestMeta();
  c.manifest.meta->manifest_id = "core";
  c.manifest.meta->platform_id = std::move(platform);
  c.manifest.meta->rev = rev;
  c.manifest.meta->build_type = std::move(build);
  c.manifest_ref = RefNamed(data, std::move(bucket));
  c.manifest_key = data;
  return c;
}

ExecutePluginArgs Running(const CollectedManifest& c, PluginHostPtr host) {
  ExecutePluginArgs a;
  a.snapshot = ManifestSnapshot();
  a.snapshot->manifest_ref = c.manifest_ref;
  a.host = std::move(host);
  return a;
}

class SelectionTest : public ::testing::Test {
 protected:
  PluginHostPtr native = Host("desktop/windows/amd64");
  PluginHostPtr js = Host("js");
  PluginHostPtr web = Host("web/chrome");
  PlatformHosts hosts{{"desktop/windows/amd64", native}, {"js", js}, {"web/chrome", web}};

  std::string Execute(std::vector<CollectedManifest> cands, const ExecutePluginArgs* running,
                      std::string* download = nullptr,
                      std::vector<std::string> no_copy = {}) {
    SortWorldCandidates(cands, hosts);
    auto res = ScanWorldCandidates(cands, hosts, "", no_copy, running);
    if (download) *download = res.download ? KeyOf(cands, res.download->snapshot) : "<none>";
    return res.execute ? KeyOf(cands, res.execute->snapshot) : "<none>";
  }
  static std::string KeyOf(const std::vector<CollectedManifest>& cands,
                           const ManifestSnapshot& s) {
    for (const auto& c : cands) {
      if (s.manifest_ref && c.manifest_ref == *s.manifest_ref) return c.manifest_key;
    }
    return "<unknown>";
  }
};

TEST_F(SelectionTest, HostClassRevisionAndKeepingTheRunningChoice) {
  auto web9 = CM("web/chrome", 9, "web9");
  auto nat1 = CM("desktop/windows/amd64", 1, "nat1");
  EXPECT_EQ(Execute({web9, nat1}, nullptr), "nat1") << "class 0 before class 2";

  auto nat3 = CM("desktop/windows/amd64", 3, "nat3");
  auto nat5 = CM("desktop/windows/amd64", 5, "nat5");
  EXPECT_EQ(Execute({nat3, nat5}, nullptr), "nat5");
  auto run3 = Running(nat3, native);
  EXPECT_EQ(Execute({nat3, nat5}, &run3), "nat5") << "a higher revision replaces the running one";

  // Equal revisions: the running one stays, whichever sorts first.
  auto nat5b = CM("desktop/windows/amd64", 5, "nat5b");
  auto run5 = Running(nat5, native);
  auto run5b = Running(nat5b, native);
  EXPECT_EQ(Execute({nat5, nat5b}, &run5), "nat5");
  EXPECT_EQ(Execute({nat5, nat5b}, &run5b), "nat5b");

  // A running script candidate gives way to a native one of lower revision.
  auto js7 = CM("js", 7, "js7");
  auto runjs = Running(js7, js);
  EXPECT_EQ(Execute({js7, nat1}, &runjs), "nat1");

  // A running candidate on a host that is gone no longer matches.
  auto stale = Running(nat5b, Host("desktop/windows/amd64"));
  EXPECT_EQ(Execute({nat5, CM("desktop/windows/amd64", 4, "nat4")}, &stale), "nat5");
}

TEST_F(SelectionTest, WorldScanBuckets) {
  struct Case {
    const char* what;
    std::vector<CollectedManifest> cands;
    std::vector<std::string> no_copy;
    std::string execute, download;
  };
  const Case cases[] = {
      {"all elsewhere: the first is downloaded and executed",
       {CM("desktop/windows/amd64", 5, "far5", "B"), CM("desktop/windows/amd64", 4, "far4", "B")},
       {},
       "far5",
       "far5"},
      {"a world one behind one elsewhere: run the world one, copy the other",
       {CM("desktop/windows/amd64", 5, "far5", "B"), CM("desktop/windows/amd64", 4, "here4")},
       {},
       "here4",
       "far5"},
      {"no-copy bucket first: executed and downloaded",
       {CM("desktop/windows/amd64", 5, "dist5", "dist/p"), CM("desktop/windows/amd64", 4, "h4")},
       {"dist/p"},
       "dist5",
       "dist5"},
      {"a platform without a host entry is skipped",
       {CM("linux/amd64", 9, "other9"), CM("js", 1, "js1")},
       {},
       "js1",
       "<none>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string download;
    EXPECT_EQ(Execute(tc.cands, nullptr, &download, tc.no_copy), tc.execute);
    EXPECT_EQ(download, tc.download);
  }
}

TEST_F(SelectionTest, FetchedReferenceOrder) {
  auto cand = [&](std::string platform, uint64_t rev, std::string data) {
    ManifestCandidate c;
    c.ref.meta = ManifestMeta();
    c.ref.meta->platform_id = platform;
    c.ref.meta->rev = rev;
    c.ref.manifest_ref = RefNamed(data);
    auto it = hosts.find(platform);
    if (it != hosts.end()) c.host = it->second, c.has_entry = true;
    return c;
  };
  std::vector<ManifestCandidate> cands{cand("js", 9, "a"), cand("desktop/windows/amd64", 2, "b"),
                                       cand("desktop/windows/amd64", 3, "c"),
                                       cand("none", 99, "d")};
  const auto* best = ChooseFetchedCandidate(cands, nullptr);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Rev(), 3u);
  ExecutePluginArgs running;
  running.snapshot = ManifestSnapshot();
  running.snapshot->manifest_ref = RefNamed("b");
  running.host = native;
  EXPECT_EQ(ChooseFetchedCandidate(cands, &running)->Rev(), 3u) << "rev 2 gives way to rev 3";
  running.snapshot->manifest_ref = RefNamed("c");
  EXPECT_EQ(ChooseFetchedCandidate(cands, &running), &cands[2]);
  EXPECT_TRUE(cands[0].BetterThan(&cands[3])) << "a host beats no host";
  EXPECT_FALSE(cands[2].BetterThan(&cands[2]));
}

TEST_F(SelectionTest, InstalledSelections) {
  auto ref = [](std::string platform, std::string data) {
    ManifestRef r;
    r.meta = ManifestMeta();
    r.meta->manifest_id = "core";
    r.meta->platform_id = platform;
    r.manifest_ref = RefNamed(data);
    return r;
  };
  PlatformHosts native_only{{"desktop/windows/amd64", native}};
  auto inst = std::make_shared<InstalledManifests>();
  inst->refs = {ref("js", "j"), ref("desktop/windows/amd64", "n")};
  auto one = InstalledManifestCandidates(inst, native_only);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].host, native);

  inst->refs = {ref("desktop/windows/amd64", "r1"), ref("desktop/windows/amd64", "r2"),
                ref("js", "r3")};
  auto two = InstalledManifestCandidates(inst, hosts);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(*two[0].snapshot->manifest_ref, RefNamed("r1"));
  EXPECT_EQ(*two[1].snapshot->manifest_ref, RefNamed("r2"));

  auto none = InstalledManifestCandidates(inst, PlatformHosts{});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].host);
  EXPECT_EQ(*none[0].snapshot->manifest_ref, RefNamed("r1"));

  InstalledSelections sel;
  auto rel1 = sel.Add({ref("js", "first")});
  auto rel2 = sel.Add({ref("js", "second")});
  EXPECT_EQ(*sel.Selected()->refs[0].manifest_ref, RefNamed("second"));
  rel2();
  rel2();
  EXPECT_EQ(*sel.Selected()->refs[0].manifest_ref, RefNamed("first"));
  rel1();
  EXPECT_FALSE(sel.Selected());
}

TEST_F(SelectionTest, FingerprintIgnoresUnmountedBucket) {
  kiln::manifest::world::StartupManifestCandidateEligibility a;
  a.object_key = "k";
  a.eligibility = "unsafe";
  auto b = a;
  b.unmounted_bucket_id = "B";
  EXPECT_EQ(ManifestSelectionInputFingerprint({"js"}, {a}),
            ManifestSelectionInputFingerprint({"js"}, {b}));
  b.rev = 2;
  EXPECT_NE(ManifestSelectionInputFingerprint({"js"}, {a}),
            ManifestSelectionInputFingerprint({"js"}, {b}));
  EXPECT_NE(ManifestSelectionInputFingerprint({"js"}, {}),
            ManifestSelectionInputFingerprint({"j", "s"}, {}));
}

TEST_F(SelectionTest, ReleaseRollbackIsRefusedUnlessAllowed) {
  ReleaseRollbackGuard guard(false);
  auto r5 = CM("js", 5, "r5"), r4 = CM("js", 4, "r4"), d1 = CM("js", 1, "d1", "", "dev");
  auto other_platform = CM("desktop/windows/amd64", 1, "n1");
  guard.NoteRun(r5.manifest.GetMeta());
  std::vector<CollectedManifest> cands{r5, r4, d1, other_platform};
  guard.Filter(cands);
  std::vector<std::string> keys;
  for (const auto& c : cands) keys.push_back(c.manifest_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"r5", "d1", "n1"}));

  ReleaseRollbackGuard open(true);
  open.NoteRun(r5.manifest.GetMeta());
  EXPECT_TRUE(open.Allows(r4.manifest.GetMeta()));
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
