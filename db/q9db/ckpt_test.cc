// Tree building, checkpoints, hole punching, compaction and leases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "db/block/readclass/readclass.h"
#include "db/q9db/builder.h"
#include "db/q9db/db.h"
#include "db/q9db/lease.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/testpeer.h"
#include "db/q9db/testutil.h"

namespace db::q9db {

namespace {

using testutil::Bg;
using testutil::TempPath;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Builder.

class BuilderTest : public testing::Test {
 protected:
  BuilderTest()
      : s_(std::make_shared<MemDisk>()),
        p_(&s_, 1 << 20),
        out_(
            &p_.cache(),
            [this](uint64_t want) -> Result<q9db::Run> {
              q9db::Run r{next_,
                          std::min<uint64_t>(want, 7)};  // short runs: pages are not contiguous
              next_ += r.n + 3;
              return r;
            },
            [this](Bytes b, uint64_t page) { return s_.WriteFull(b, PageOff(page)); }) {}

  // Every page of the tree, checking that all leaves lie at one depth and inner pages start
  // with an empty key; the entries in order.
  std::vector<std::pair<std::string, std::string>> Walk(uint64_t root, std::set<uint64_t>* pages) {
    std::vector<std::pair<std::string, std::string>> out;
    int leaf_depth = -1;
    std::function<void(uint64_t, int)> visit = [&](uint64_t page, int depth) {
      pages->insert(page);
      auto n = p_.NodeAt(page);
      ASSERT_TRUE(n) << n.error().Message();
      if ((*n)->leaf()) {
        if (leaf_depth < 0) leaf_depth = depth;
        EXPECT_EQ(leaf_depth, depth) << "unbalanced tree";
        for (size_t i = 0; i < (*n)->n(); i++) {
          out.emplace_back(std::string((*n)->Key(i)), std::string((*n)->Val(i).inl));
        }
        return;
      }
      EXPECT_EQ((*n)->Key(0), "");
      EXPECT_GE((*n)->n(), 2u) << "an inner page with one child";
      for (size_t i = 0; i < (*n)->n(); i++) visit((*n)->Kid(i), depth + 1);
    };
    if (root) visit(root, 0);
    return out;
  }

  MemStorage s_;
  Pager p_;
  uint64_t next_ = 4;
  PageWriter out_;
};

TEST_F(BuilderTest, RandomRoundsMatchAModelAndRewriteOnlyChangedPaths) {
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> model;
  uint64_t root = 0;
  std::set<uint64_t> old_pages;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::string, std::optional<std::string>> ch;
    int n = round == 11 ? 0 : int(rng() % 3000);
    for (int i = 0; i < n; i++) {
      std::string k = "k" + std::to_string(rng() % 20000);
      if (round >= 8 || rng() % 4 == 0) {
        ch[k] = std::nullopt;
      } else {
        ch[k] = std::string(rng() % 300, char('a' + rng() % 26));
      }
    }
    if (round == 11) {
      for (auto& [k, v] : model) ch[k] = std::nullopt;  // every key goes
    }
    std::vector<Change> changes;
    for (auto& [k, v] : ch) {
      changes.push_back({k, !v, v ? DVal{*v, {}, false, false} : DVal{}});
      if (v) {
        model[k] = *v;
      } else {
        model.erase(k);
      }
    }
    Builder b(&p_, &out_);
    uint64_t before = out_.count();
    auto top = b.Build(root, changes);
    ASSERT_TRUE(top) << top.error().Message();
    if (*top) {
      ASSERT_EQ(b.Place(**top), nullptr);
    }
    uint64_t written = out_.count() - before;
    root = *top ? (*top)->page : 0;
    std::set<uint64_t> pages;
    auto got = Walk(root, &pages);
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    ASSERT_EQ(got, want);
    // Every page of the new tree is an old page that was kept or a page written now.
    std::set<uint64_t> freed(b.freed.begin(), b.freed.end());
    EXPECT_EQ(freed.size(), b.freed.size()) << "a page freed twice";
    for (uint64_t f : freed) {
      EXPECT_TRUE(old_pages.contains(f)) << "freed a page not in the tree";
    }
    size_t kept = 0;
    for (uint64_t pg : pages) kept += old_pages.contains(pg) && !freed.contains(pg);
    EXPECT_EQ(pages.size(), kept + written);
    old_pages = pages;
  }
  EXPECT_EQ(root, 0u) << "deleting every key leaves no tree";
}

TEST(Builder, SplitAimsAtAnEvenFill) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> ends;
  };
  std::vector<size_t> fifty(50, 100);
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{2000, 2089}, {2}},            // exactly one page
           {{2000, 2090}, {1, 2}},         // one byte more: two pages
           {fifty, {25, 50}},              // 5,000 bytes: two pages of 2,500
           {{4000, 100, 4000}, {1, 2, 3}}  // an entry never joins a page it overflows
       }) {
    EXPECT_EQ(SplitSizes(c.sizes), c.ends);
  }
}

TEST_F(BuilderTest, UnderfullDraftMergesWithANeighbourThatFits) {
  // Leaf entries of 1 + 2 + v bytes: key "x" plus an inline value of v - 3 bytes' payload.
  auto leaf = [&](std::string key, size_t fill) {
    std::vector<std::pair<std::string_view, Value>> e;
    std::string v(fill - key.size() - 1 - 1 - 2, 'v');
    e.emplace_back(key, Value::Inline(v));
    auto page = EncodeLeafPage(e);
    EXPECT_TRUE(page);
    auto n = Node::Decode(std::make_shared<const std::string>(*page));
    EXPECT_EQ((*n)->Fill(), fill);
    return *page;
  };
  for (auto [kept, merges] : {std::pair{2046, true}, std::pair{2047, false}}) {
    std::string a = leaf("a", 2000), b = leaf("m", kept);
    ASSERT_EQ(s_.WriteFull(AsBytes(a), PageOff(1000)), nullptr);
    ASSERT_EQ(s_.WriteFull(AsBytes(b), PageOff(1001)), nullptr);
    std::vector<std::pair<std::string_view, uint64_t>> kids{{"", 1000}, {"m", 1001}};
    auto inner = EncodeInnerPage(kids);
    ASSERT_EQ(s_.WriteFull(AsBytes(*inner), PageOff(1002)), nullptr);
    p_.cache().Clear();
    // Replace the first leaf's entry by one that makes it a 2,043-byte draft.
    std::string v(2043 - 1 - 1 - 2 - 1, 'w');
    std::vector<Change> ch{{"b", false, DVal{v, {}, false, false}}, {"a", true, {}}};
    std::sort(ch.begin(), ch.end(), [](auto& x, auto& y) { return x.key < y.key; });
    Builder bld(&p_, &out_);
    auto top = bld.Build(1002, ch);
    ASSERT_TRUE(top && *top);
    ASSERT_EQ(bld.Place(**top), nullptr);
    auto n = p_.NodeAt((*top)->page);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)->leaf(), merges) << "kept page of " << kept << " bytes";
  }
}

// A damaged tree is refused by the build as the readers refuse it, before anything is written
// over it: leaves at two depths (in either order under one parent, or in different subtrees), a
// root naming itself as the child beside the changed one, a leaf outside its separators.
TEST_F(BuilderTest, DamagedTreesFailTheBuild) {
  using Kids = std::vector<std::pair<std::string_view, uint64_t>>;
  auto leaf = [](std::string_view key) {
    return *EncodeLeafPage(
        std::vector<std::pair<std::string_view, Value>>{{key, Value::Inline("v")}});
  };
  const std::string uneven = "tree leaves at uneven depths: q9fern database checksum mismatch";
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> pages;  // the first is the root
    std::string want;
  };
  Case cases[] = {
      {"a leaf, then an inner page",
       {{1000, *EncodeInnerPage(Kids{{"", 1001}, {"m", 1002}})},
        {1001, leaf("a")},
        {1002, *EncodeInnerPage(Kids{{"", 1003}})},
        {1003, leaf("n")}},
       uneven},
      {"an inner page, then a leaf",
       {{1000, *EncodeInnerPage(Kids{{"", 1002}, {"m", 1001}})},
        {1001, leaf("n")},
        {1002, *EncodeInnerPage(Kids{{"", 1003}})},
        {1003, leaf("a")}},
       uneven},
      {"subtrees of different heights",
       {{1000, *EncodeInnerPage(Kids{{"", 1001}, {"m", 1002}})},
        {1001, *EncodeInnerPage(Kids{{"", 1003}})},
        {1002, *EncodeInnerPage(Kids{{"", 1004}})},
        {1003, leaf("a")},
        {1004, *EncodeInnerPage(Kids{{"", 1005}})},
        {1005, leaf("n")}},
       uneven},
      {"a root that is its own first child",
       {{1000, *EncodeInnerPage(Kids{{"", 1000}, {"m", 1001}})}, {1001, leaf("n")}},
       "tree deeper than 64 levels: q9fern database checksum mismatch"},
      {"a leaf below its separator",
       {{1000, *EncodeInnerPage(Kids{{"", 1001}, {"m", 1002}})},
        {1001, leaf("a")},
        {1002, leaf("a")}},
       "page 1002 lies outside the key range of its parent: q9fern database checksum mismatch"},
  };
  const std::vector<Change> ch{{"b", false, DVal{"1", {}, false, false}},
                               {"o", false, DVal{"2", {}, false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [page, img] : c.pages) {
      ASSERT_EQ(s_.WriteFull(AsBytes(img), PageOff(page)), nullptr);
    }
    p_.cache().Clear();
    Builder bld(&p_, &out_);
    auto top = bld.Build(c.pages[0].first, ch);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().Message(), c.want);
  }
}

// Checkpoints.

Error Put(DB& db, int from, int to, size_t vlen, bool del = false, bool durable = false) {
  auto tx = db.NewTransaction(Bg(), true);
  if (!tx) return tx.error();
  for (int i = from; i < to; i++) {
    std::string k = "k/" + std::to_string(1000000 + i);
    Error e =
        del ? (*tx)->Delete(Bg(), k) : (*tx)->Set(Bg(), k, std::string(vlen, char('a' + i % 26)));
    if (e) return e;
  }
  return durable ? (*tx)->Commit(Bg()) : kvtx::CommitOrdered(Bg(), **tx);
}

void ExpectKeys(DB& db, int from, int to, size_t vlen) {
  auto tx = db.NewTransaction(Bg(), false);
  ASSERT_TRUE(tx);
  int n = 0;
  Error e = (*tx)->ScanPrefix(Bg(), "k/", [&](std::string_view k, std::string_view v) {
    EXPECT_EQ(k, "k/" + std::to_string(1000000 + from + n));
    EXPECT_EQ(v.size(), vlen);
    n++;
    return Error();
  });
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(n, to - from);
}

Options Small(bool delta_mode = false) {
  Options o;
  o.checkpoint_min = o.checkpoint_max = 64 << 10;
  o.single_process = o.deltas = delta_mode;
  return o;
}

Options With(std::function<void(Options&)> f) {
  Options o;
  f(o);
  return o;
}

TEST(Checkpoint, WholeRebuildsFoldTheLogAndSurviveReopening) {
  std::string path = TempPath("whole");
  {
    auto db = DB::Open(path, Small());
    ASSERT_TRUE(db);
    for (int i = 0; i < 40; i++) ASSERT_EQ(Put(**db, i * 50, i * 50 + 50, 700), nullptr);
    ASSERT_EQ((*db)->WaitIdle(Bg()), nullptr);
    EXPECT_GT((*db)->Stats().checkpoints, 0u) << "the thresholds start background builds";
    ASSERT_EQ(Put(**db, 0, 500, 0, true), nullptr);
    ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
    StatePtr st = DBTestPeer::Cur(**db);
    EXPECT_EQ(st->ckpt, st->seq);
    EXPECT_EQ(st->overlay.Len(), 0u);
    EXPECT_EQ(st->sb.count, 1500u);
    EXPECT_GT(st->sb.tree_pages, 0u);
    ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr) << "nothing to do";
    EXPECT_EQ(DBTestPeer::Cur(**db)->gen, st->gen);
    ASSERT_EQ((*db)->Close(), nullptr);
  }
  auto db = DB::Open(path, Small());
  ASSERT_TRUE(db);
  ExpectKeys(**db, 500, 2000, 700);
  ASSERT_EQ((*db)->Close(), nullptr);
}

// Each process that opens the file and checkpoints sizes its new map record from the last one:
// from its content, so that the record and the file stay small however often the file is
// reopened, and every page stays accounted for.
TEST(Checkpoint, MapRecordStaysSmallAcrossReopens) {
  std::string path = TempPath("reopen");
  uint64_t record = 0;
  for (int i = 0; i < 48; i++) {
    auto db = DB::Open(path, Options{});
    ASSERT_TRUE(db);
    ASSERT_EQ(Put(**db, i * 10, i * 10 + 10, 700), nullptr);
    ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
    record = DBTestPeer::Cur(**db)->sb.space.n;
    if (Error e = DBTestPeer::Audit(**db)) {
      FAIL() << e.Message();
    }
    ASSERT_EQ((*db)->Close(), nullptr);
  }
  EXPECT_LE(record, 4u * kPageSize);
  EXPECT_LT(fs::file_size(path), uint64_t(8) << 20);
}

TEST(Checkpoint, DeltaModeWritesDeltasAndMergesThemIntoTheBase) {
  std::string path = TempPath("delta");
  Options o = Small(true);
  {
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db);
    ASSERT_EQ(Put(**db, 0, 3000, 300), nullptr);
    ASSERT_EQ((*db)->WaitIdle(Bg()), nullptr);
    ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
    StatePtr st = DBTestPeer::Cur(**db);
    uint64_t root = st->root;
    // A small overlay over a large base tree becomes a delta; the base tree stays.
    ASSERT_EQ(Put(**db, 100, 110, 300), nullptr);
    ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
    st = DBTestPeer::Cur(**db);
    ASSERT_EQ(st->deltas.size() + st->sb.deltas.size(), 2u);
    EXPECT_EQ(st->root, root);
    EXPECT_EQ(st->ckpt, st->seq);
    // Deltas pile up until the merges fold them into the base tree.
    for (int i = 0; i < 60; i++) {
      ASSERT_EQ(Put(**db, i * 50, i * 50 + 50, 0, true), nullptr);
      ASSERT_EQ(Put(**db, i * 50, i * 50 + 25, 200), nullptr);
    }
    ASSERT_EQ((*db)->WaitIdle(Bg()), nullptr);
    st = DBTestPeer::Cur(**db);
    EXPECT_NE(st->root, 0u) << "merges build a base tree";
    if (Error e = DBTestPeer::Audit(**db)) {
      FAIL() << e.Message();
    }
    ASSERT_EQ((*db)->Close(), nullptr);
  }
  // Outside delta mode a whole rebuild folds every delta left behind.
  auto db = DB::Open(path, Small());
  ASSERT_TRUE(db);
  ASSERT_EQ(Put(**db, 5000, 5001, 10), nullptr);
  ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
  StatePtr st = DBTestPeer::Cur(**db);
  EXPECT_TRUE(st->deltas.empty());
  EXPECT_TRUE(st->sb.deltas.empty());
  auto tx = (*db)->NewTransaction(Bg(), false);
  int n = 0;
  ASSERT_EQ((*tx)->ScanPrefix(Bg(), "k/",
                              [&](std::string_view k, std::string_view v) {
                                int i = std::stoi(std::string(k.substr(2))) - 1000000;
                                EXPECT_TRUE(i == 5000 || i % 50 < 25) << k;
                                EXPECT_EQ(v.size(), i == 5000 ? 10u : 200u);
                                n++;
                                return Error();
                              }),
            nullptr);
  EXPECT_EQ(n, 60 * 25 + 1);
  (*tx)->Discard();
  if (Error e = DBTestPeer::Audit(**db)) {
    FAIL() << e.Message();
  }
  ASSERT_EQ((*db)->Close(), nullptr);
}

int64_t DiskBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

TEST(Checkpoint, ChurnKeepsFileAndMemoryBoundedByLiveData) {
  const char* env = std::getenv("Q9DB_CHURN_MIB");
  int64_t total = int64_t(env ? std::atoi(env) : 128) << 20;
  std::string path = TempPath("churn");
  auto db = DB::Open(path, With([](Options& o) {
                       o.checkpoint_min = 1 << 20;
                       o.checkpoint_max = 4 << 20;
                       o.relocate_budget = -1;
                     }));
  ASSERT_TRUE(db);
  // 2,000 live values of 4 KiB, rewritten and deleted again and again.
  const size_t vlen = 4096;
  int64_t written = 0;
  int round = 0;
  while (written < total) {
    for (int b = 0; b < 2000; b += 250)
      ASSERT_EQ(Put(**db, b, b + 250, vlen, false, true), nullptr);
    if (round % 2 == 1) {
      ASSERT_EQ(Put(**db, 0, 1000, 0, true, true), nullptr);
    }
    written += 2000 * int64_t(vlen);
    round++;
    StatePtr st = DBTestPeer::Cur(**db);
    EXPECT_LT(st->overlay_bytes, 2 * (int64_t(8) << 20)) << "the overlay is folded in";
  }
  ASSERT_EQ((*db)->Release(Bg()), nullptr);
  auto sizes = (*db)->Sizes(Bg());
  ASSERT_TRUE(sizes);
  int64_t live = 2000 * int64_t(vlen);
  // Freed space waits at most for the allowance of collectable bytes; compaction then brings
  // the file close to its live data.
  EXPECT_LE(sizes->file_bytes, live + sizes->collect_bytes) << "written " << written;
  EXPECT_LE(DiskBytes(path), sizes->file_bytes + (1 << 20));
  ASSERT_EQ((*db)->Compact(Bg()), nullptr);
  sizes = (*db)->Sizes(Bg());
  EXPECT_LT(sizes->file_bytes, 2 * live + (int64_t(4) << 20));
  EXPECT_LT(DBTestPeer::Cur(**db)->overlay_bytes, int64_t(1) << 20);
  ExpectKeys(**db, 0, 2000, vlen);
  if (Error e = DBTestPeer::Audit(**db)) {
    FAIL() << e.Message();
  }
  ASSERT_EQ((*db)->Close(), nullptr);
}

// Only commits of background work wait for the checkpoint back-pressure: with a limit of one
// byte every commit is over it, and each check counts one build wait.
TEST(Checkpoint, OnlyBackgroundCommitsWaitForTheBuild) {
  auto db = DB::Open(TempPath("buildwait"), With([](Options& o) { o.commit_wait_max = 1; }));
  ASSERT_TRUE(db);
  auto commit = [&](const Context& ctx, const std::string& key) {
    auto tx = (*db)->NewTransaction(ctx, true);
    ASSERT_TRUE(tx);
    ASSERT_EQ((*tx)->Set(ctx, key, "v"), nullptr);
    ASSERT_EQ((*tx)->Commit(ctx), nullptr);
  };
  commit(Bg(), "a");
  commit(block::readclass::WithReadClass(Bg(), block::readclass::kReadClassUrgent), "b");
  EXPECT_EQ((*db)->Stats().build_waits, 0u);
  commit(block::readclass::WithBackground(Bg()), "c");
  EXPECT_EQ((*db)->Stats().build_waits, 1u);
  ASSERT_EQ((*db)->Close(), nullptr);
}

TEST(Space, ReportsOfANewDatabase) {
  std::string path = TempPath("report");
  auto db = DB::Open(path, With([](Options& o) { o.commit_wait_max = 128 << 20; }));
  ASSERT_TRUE(db);
  auto sz = (*db)->Sizes(Bg());
  ASSERT_TRUE(sz);
  EXPECT_EQ(sz->collect_bytes, 335544320) << "no tree pages: 2 x 128 MiB + 64 MiB";
  EXPECT_EQ(sz->file_bytes, 261 * 4096);
  auto rep = (*db)->SpaceReport(Bg());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->disk_bytes, -1);
  EXPECT_EQ(rep->free_disk_bytes, -1);
  ASSERT_EQ(rep->slots.size(), 1u);
  EXPECT_TRUE(rep->slots[0].own && rep->slots[0].live);
  EXPECT_EQ(rep->slots[0].slot, (*db)->slot());
  auto u = (*db)->Usage(Bg());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->log_bytes, 256 * 4096);
  ASSERT_EQ((*db)->Close(), nullptr);
}

TEST(Space, DeletedValuesAreGivenBackAndTheFileShrinks) {
  std::string path = TempPath("shrink");
  auto db = DB::Open(path, With([](Options& o) { o.relocate_budget = -1; }));
  ASSERT_TRUE(db);
  for (int b = 0; b < 6000; b += 500) ASSERT_EQ(Put(**db, b, b + 500, 8000), nullptr);
  ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
  auto before = (*db)->Sizes(Bg());
  // Delete everything but the first few keys: the values at the top of the file go.
  ASSERT_EQ(Put(**db, 100, 6000, 0, true), nullptr);
  ASSERT_EQ((*db)->Release(Bg()), nullptr);
  auto after = (*db)->Sizes(Bg());
  ASSERT_TRUE(before && after);
  // The file keeps its length (the tree lies above the values) but gives the space back.
  EXPECT_EQ(int64_t(fs::file_size(path)), after->file_bytes);
  EXPECT_LT(DiskBytes(path), before->file_bytes / 4);
  EXPECT_LT(after->value_bytes, before->value_bytes / 50);
  auto rep = (*db)->SpaceReport(Bg());
  EXPECT_EQ(rep->unpunched_bytes, 0);
  ExpectKeys(**db, 0, 100, 8000);
  if (Error e = DBTestPeer::Audit(**db)) {
    FAIL() << e.Message();
  }
  ASSERT_EQ((*db)->Close(), nullptr);
}

TEST(Compaction, MovesDataDownSoThatTheFileShrinks) {
  std::string path = TempPath("compact");
  auto db = DB::Open(path, With([](Options& o) { o.relocate_budget = -1; }));
  ASSERT_TRUE(db);
  // Interleave two key families so that deleting one leaves every value page half empty, then
  // keep a few keys at the top of the file.
  for (int b = 0; b < 12000; b += 500) ASSERT_EQ(Put(**db, b, b + 500, 3000), nullptr);
  ASSERT_EQ(Put(**db, 0, 11900, 0, true), nullptr);
  ASSERT_EQ((*db)->Release(Bg()), nullptr);
  auto before = (*db)->Sizes(Bg());
  ASSERT_EQ((*db)->Compact(Bg()), nullptr);
  auto after = (*db)->Sizes(Bg());
  ASSERT_TRUE(before && after);
  EXPECT_LT(after->file_bytes, before->file_bytes / 4)
      << before->file_bytes << " -> " << after->file_bytes;
  ExpectKeys(**db, 11900, 12000, 3000);
  ASSERT_EQ((*db)->Close(), nullptr);
  auto again = DB::Open(path, With([](Options& o) { o.relocate_budget = -1; }));
  ASSERT_TRUE(again);
  ExpectKeys(**again, 11900, 12000, 3000);
  if (Error e = DBTestPeer::Audit(**again)) {
    FAIL() << e.Message();
  }
  ASSERT_EQ((*again)->Close(), nullptr);
}

TEST(Compaction, ReadOnlyDatabasesRefuse) {
  std::string path = TempPath("ro");
  {
    auto db = DB::Open(path, Options{});
    ASSERT_EQ((*db)->Close(), nullptr);
  }
  auto db = DB::Open(path, With([](Options& o) { o.read_only = true; }));
  ASSERT_TRUE(db);
  EXPECT_TRUE(base::errors::Is((*db)->Compact(Bg()), ErrReadOnlyDB()));
  ASSERT_EQ((*db)->Close(), nullptr);
}

// Leases.

TEST(Lease, OneHolderPerNameInAProcessAndCollidingNamesShareTheLock) {
  auto db = DB::Open(TempPath("lease"), Options{});
  ASSERT_TRUE(db);
  auto a = (*db)->TryLease("coord\0v\0s\0"s);
  ASSERT_TRUE(a && a->second);
  auto again = (*db)->TryLease("coord\0v\0s\0"s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(LeaseOff("a"), (uint64_t{1} << 41) + (0xaf63dc4c8601ec8c & ((uint64_t{1} << 40) - 1)));
  // A task holding one lease may take another whose offset collides: it must not wait on itself.
  ASSERT_EQ(LeaseOff("36148ed64b31ddd8"), LeaseOff("2f7bef9b41e4340e"));
  auto [ctx, cancel] = base::context::WithTimeout(Bg(), std::chrono::seconds(30));
  auto c1 = (*db)->WaitLease(ctx, "36148ed64b31ddd8");
  ASSERT_TRUE(c1);
  auto c2 = (*db)->WaitLease(ctx, "2f7bef9b41e4340e");
  ASSERT_TRUE(c2) << "colliding names share the file lock";
  EXPECT_EQ((*c1)->Release(), nullptr);
  EXPECT_EQ((*c2)->Release(), nullptr);
  EXPECT_EQ(a->first->Release(), nullptr);
  EXPECT_EQ(a->first->Release(), nullptr);
  auto w = (*db)->WaitLease(ctx, "coord\0v\0s\0"s);
  ASSERT_TRUE(w) << w.error().Message();
  // A waiter for a held name leaves on its context.
  auto [short_ctx, stop] = base::context::WithCancel(Bg());
  stop();
  auto blocked = (*db)->WaitLease(short_ctx, "coord\0v\0s\0"s);
  EXPECT_FALSE(blocked);
  EXPECT_EQ((*w)->Release(), nullptr);
  cancel();
  ASSERT_EQ((*db)->Close(), nullptr);
  EXPECT_TRUE(base::errors::Is((*db)->TryLease("x").error(), ErrClosed()));
}

}  // namespace
}  // namespace db::q9db
