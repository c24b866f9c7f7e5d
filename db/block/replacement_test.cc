#include "db/block/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/block/memstore.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;

BlockRef R(std::string_view name) { return *BuildBlockRef(name, nullptr); }

PageBase Page(std::string_view name, std::initializer_list<std::string_view> children) {
  PageBase p;
  p.ref = R(name);
  for (auto c : children) p.refs.push_back(R(c));
  return p;
}

// The names of a list, sorted, for comparison.
std::vector<std::string> Names(const std::vector<BlockRef>& refs,
                               std::initializer_list<std::string_view> universe) {
  std::vector<std::string> out;
  for (const BlockRef& r : refs) {
    std::string name = "?";
    for (auto u : universe) {
      BlockRef ur = R(u);
      if (EqualsRef(&r, &ur)) name = u;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Same(const BlockRef& a, std::string_view name) {
  BlockRef b = R(name);
  return EqualsRef(&a, &b);
}

using V = std::vector<std::string>;

TEST(ReplacementLog, RecordWriteAndTake) {
  BlockRef a = R("a");
  ReplacementLog log(&a);
  PageBase pa = Page("a", {"b"});
  log.recordWrite(&pa, &pa);  // unchanged: nothing
  PageBase x = Page("x", {});
  log.recordWrite(nullptr, &x);  // written, then replaced in the same step
  PageBase x2 = Page("x2", {});
  log.recordWrite(&x, &x2);
  PageBase a2 = Page("a2", {"b"});
  log.recordWrite(&pa, &a2);
  BlockRef to = R("a2");
  auto step = log.Take(&to);
  ASSERT_TRUE(step);
  EXPECT_TRUE(EqualsRef(step->From.get(), &a));
  EXPECT_TRUE(EqualsRef(step->To.get(), &to));
  EXPECT_EQ(step->created.size(), 3u);
  EXPECT_EQ(step->replaced.size(), 2u);
  EXPECT_EQ(step->original.size(), 1u);
  EXPECT_TRUE(step->original.contains(MarshalString(&a)));
  // The next step starts where this one ended, empty.
  auto next = log.Take(&to);
  ASSERT_TRUE(next);
  EXPECT_TRUE(EqualsRef(next->From.get(), &to));
  EXPECT_TRUE(next->created.empty() && next->replaced.empty() && next->original.empty());
  log.Forfeit();
  EXPECT_FALSE(log.Take(&to));
  EXPECT_TRUE(log.Take(&to));
}

const std::initializer_list<std::string_view> kNames = {"a", "b", "c", "d", "a2", "c2", "n", "m"};

TEST(ReplacementStep, NetOfTheWorkedExample) {
  // a -> (b, c), c -> d; c becomes c2 (still -> d), so a becomes a2 -> (b, c2).
  BlockRef a = R("a");
  ReplacementLog log(&a);
  PageBase pa = Page("a", {"b", "c"}), pc = Page("c", {"d"});
  PageBase pa2 = Page("a2", {"b", "c2"}), pc2 = Page("c2", {"d"});
  log.recordWrite(&pc, &pc2);
  log.recordWrite(&pa, &pa2);
  BlockRef a2 = R("a2");
  auto step = log.Take(&a2);
  Replacements r = step->Net(nullptr);
  EXPECT_EQ(Names(r.Replaced, kNames), (V{"a", "c"}));
  EXPECT_TRUE(r.Removed.empty());
  EXPECT_TRUE(r.Dropped.empty());
  EXPECT_EQ(Names(r.Held, kNames), (V{"b", "d"}));
  EXPECT_EQ(Names(r.Kept, kNames), (V{"a2", "c2"}));
  EXPECT_TRUE(r.Existed.empty());
  EXPECT_TRUE(r.Found.empty());
}

TEST(ReplacementStep, NetEdgeCases) {
  {
    // To equals From: nothing original is replaced or removed.
    BlockRef a = R("a");
    ReplacementLog log(&a);
    PageBase pa = Page("a", {"b"}), pn = Page("n", {});
    log.recordWrite(nullptr, &pn);
    auto r = log.Take(&a)->Net(nullptr);
    EXPECT_TRUE(r.Replaced.empty());
    EXPECT_TRUE(r.Removed.empty());
    // A block written in passing and not reachable is dropped.
    EXPECT_EQ(Names(r.Dropped, kNames), V{"n"});
  }
  {
    // A fresh block reachable through one fresh parent is not held; through two, once; a
    // block not written in the step, through two fresh parents, twice.
    BlockRef empty;
    ReplacementLog log(&empty);
    PageBase root = Page("a", {"c", "m"}), c = Page("c", {"n", "b"}), m = Page("m", {"n", "b"});
    PageBase n = Page("n", {"d"}), d = Page("d", {});
    for (const PageBase* p : {&d, &n, &c, &m, &root}) log.recordWrite(nullptr, p);
    BlockRef to = R("a");
    auto r = log.Take(&to)->Net(nullptr);
    EXPECT_EQ(Names(r.Held, kNames), (V{"b", "b", "n"}));
    EXPECT_TRUE(r.Replaced.empty() && r.Removed.empty() && r.Dropped.empty());
    EXPECT_TRUE(r.Existed.empty());
  }
  {
    // With an existed map, a written block it marks as stored before is not fresh.
    BlockRef empty;
    ReplacementLog log(&empty);
    PageBase root = Page("a", {"c"}), c = Page("c", {});
    log.recordWrite(nullptr, &c);
    log.recordWrite(nullptr, &root);
    BlockRef to = R("a");
    std::unordered_map<std::string, bool> existed{{MarshalString(&to), false},
                                                  {MarshalString(&c.ref), true}};
    auto r = log.Take(&to)->Net(&existed);
    EXPECT_EQ(Names(r.Existed, kNames), (V{"c"}));
    EXPECT_EQ(Names(r.Held, kNames), (V{"c"}));
  }
}

TEST(ReplacementSteps, OriginalMarkAndJoin) {
  BlockRef a = R("a");
  ReplacementLog log(&a);
  PageBase pa = Page("a", {"b"}), pa2 = Page("a2", {"b"}), pn = Page("n", {});
  log.recordWrite(nullptr, &pn);
  PageBase pd = Page("d", {}), pd2 = Page("d2", {});
  log.recordWrite(&pd, &pd2);
  log.recordWrite(&pa, &pa2);
  BlockRef a2 = R("a2");
  ReplacementSteps steps;
  steps.steps.push_back(*log.Take(&a2));
  PageBase pa3 = Page("c", {"b"});
  log.recordWrite(&pn, &pa3);  // n was created by the first step: not original
  log.recordWrite(&pa2, nullptr);
  BlockRef c = R("c");
  steps.steps.push_back(*log.Take(&c));

  EXPECT_TRUE(steps.Original(a));
  EXPECT_FALSE(steps.Original(R("n")));
  EXPECT_FALSE(steps.Original(R("zzz")));

  // Only a block of the graph at the first From, other than From itself, and not a removal,
  // is marked: here d.
  std::vector<PutBatchEntry> entries(6);
  entries[0].Ref = a;  // the first step's From
  entries[1].Ref = R("a2");
  entries[1].Tombstone = true;
  entries[2].Ref = R("n");   // created by the first step
  entries[3].Ref = R("b");   // never replaced
  entries[4].Ref = R("a2");  // created by the first step, replaced by the second
  entries[5].Ref = R("d");
  steps.MarkOriginal(entries);
  std::vector<bool> counted;
  for (const auto& e : entries) counted.push_back(e.Counted);
  EXPECT_EQ(counted, (std::vector<bool>{false, false, false, false, false, true}));

  ReplacementStep joined = steps.Join();
  EXPECT_TRUE(EqualsRef(joined.From.get(), &a));
  EXPECT_TRUE(EqualsRef(joined.To.get(), &c));
  EXPECT_TRUE(joined.original.contains(MarshalString(&a)));
  EXPECT_FALSE(joined.original.contains(MarshalString(&pn.ref)));
  EXPECT_FALSE(joined.original.contains(MarshalString(&pa2.ref)));
  EXPECT_EQ(joined.created.size(), 4u);

  ReplacementSteps one;
  one.steps.push_back(steps.steps.front());
  ReplacementStep same = one.Join();
  EXPECT_EQ(same.original.size(), one.steps[0].original.size());
  EXPECT_NE(same.From.get(), one.steps[0].From.get());
}

TEST(Deadlist, ReadWithParts) {
  MemStore store;
  auto ctx = Background();
  auto put = [&](const Deadlist& d) {
    auto r = store.PutBlock(ctx, d.MarshalVT(), nullptr);
    EXPECT_TRUE(r);
    return r->ref;
  };
  Deadlist nested;
  nested.kept.push_back(R("n"));
  Deadlist p1;
  p1.removed.push_back(R("b"));
  p1.parts.push_back(put(nested));  // parts of parts are not followed
  Deadlist p2;
  p2.removed.push_back(R("c"));
  p2.found.push_back(R("d"));
  Deadlist head;
  head.seq = 7;
  head.removed.push_back(R("a"));
  head.parts.push_back(put(p1));
  head.parts.push_back(put(p2));
  BlockRef ref = put(head);
  auto got = ReadDeadlist(ctx, store, ref);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first.seq, 7u);
  ASSERT_EQ(got->second.Removed.size(), 3u);
  EXPECT_TRUE(Same(got->second.Removed[0], "a"));
  EXPECT_TRUE(Same(got->second.Removed[2], "c"));
  EXPECT_TRUE(got->second.Kept.empty());
  EXPECT_EQ(got->second.Found.size(), 1u);

  auto missing = ReadDeadlist(ctx, store, R("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "deadlist block: block not found");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
}

TEST(Replacements, ExpandStopsAtKeptAndReplacedBlocks) {
  auto store = std::make_shared<MemStore>();
  auto ctx = Background();
  auto put = [&](std::string_view name, std::initializer_list<std::string_view> children) {
    PutOpts o;
    for (auto c : children) o.refs.push_back(R(c));
    o.refs_known = true;
    ASSERT_TRUE(store->PutBlock(ctx, name, &o));
  };
  put("z", {});
  put("under-kept", {});
  put("kept", {"under-kept"});
  put("y", {"z"});
  put("old", {"kept", "y"});
  Replacements r;
  r.Removed.push_back(R("old"));
  r.Kept.push_back(R("kept"));
  std::vector<BlockRef> seen;
  ASSERT_FALSE(r.Expand(ctx, store, [&](const BlockRef& ref) {
    seen.push_back(ref);
    return Error();
  }));
  EXPECT_EQ(Names(seen, {"old", "y", "z", "kept", "under-kept"}), (V{"old", "y", "z"}));
  Error stop = errors::New("enough");
  EXPECT_TRUE(r.Expand(ctx, store, [&](const BlockRef&) { return stop; }) == stop);
}

}  // namespace
}  // namespace db::block
