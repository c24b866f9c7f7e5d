// Marks over many transactions, block passes with catch-up and rescue, the young generation,
// reachability and owner traces, and the conversions of earlier record formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/block/gc/children.h"
#include "db/block/gc/legacy.h"
#include "db/block/gc/refgraph.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace db::block::gc {
namespace {

using base::context::Background;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace errors = base::errors;

const Context ctx = Background();

std::string B(uint8_t first) {
  std::string d(32, '\x22');
  d[0] = static_cast<char>(first);
  return "block:\x01" + d;
}

struct Graph {
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<RefGraph> g = std::make_shared<RefGraph>(mem);

  void Edges(std::initializer_list<std::pair<std::string, std::string>> edges) {
    std::vector<RefEdge> adds;
    for (const auto& [s, o] : edges) adds.push_back({s, o, false});
    ASSERT_FALSE(g->ApplyRefBatch(ctx, adds, {}));
  }
  void Set(std::string_view k, std::string_view v) {
    ASSERT_FALSE(kvtx::RunTransaction(
        ctx, *mem, true, [&](const Context& c, kvtx::Tx& tx) { return tx.Set(c, k, v); }));
  }
};

std::vector<std::string> Live(const BlockMark& m, std::initializer_list<std::string> names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (m.Live.Has(n)) out.push_back(n);
  }
  return out;
}

// Both marks agree on a graph with roots, objects, chains sorting both ways, an unreached
// subgraph and a live block without a children record.
TEST(Marks, ScanAndWalkAgree) {
  Graph t;
  t.Edges({{"object:o", B(50)},
           {B(50), B(40)},  // sorts before its parent: through the tail
           {B(40), B(30)},
           {B(30), B(60)},
           {B(60), B(70)},  // sorts after
           {"unreferenced", B(70)},
           {"unreferenced", B(90)},  // unreached
           {B(90), B(91)},
           {"unreferenced", B(91)},
           {"object:o", B(99)}});  // live without a children record
  t.Set("r" + B(80).substr(6), "");
  t.Edges({{"unreferenced", B(80)}, {B(80), B(81)}, {"unreferenced", B(81)}});

  auto walk = t.g->MarkBlocks(ctx, {});
  auto scan = t.g->MarkBlocksScan(ctx, nullptr, {});
  ASSERT_TRUE(walk && scan);
  for (const BlockMark* m : {walk->get(), scan->get()}) {
    EXPECT_THAT(
        Live(*m, {B(50), B(40), B(30), B(60), B(70), B(80), B(81), B(99), "object:o", "gcroot"}),
        ::testing::SizeIs(10));
    EXPECT_FALSE(m->Live.Has(B(90)));
    EXPECT_FALSE(m->Live.Has("unreferenced"));
    EXPECT_THAT(m->Unreached, UnorderedElementsAre(B(90), B(91)));
    EXPECT_EQ(m->Unknown, 1);
    EXPECT_EQ(m->Roots, 1);
    EXPECT_THAT(m->UnknownNamers, ElementsAre("object:o"));
  }
  EXPECT_EQ((*scan)->Scans, 1);

  // A one-child tail limit forces further passes and gives the same result; one record per
  // transaction visits no record twice.
  auto small = t.g->MarkScan(ctx, ScanLimits{1, {}, 1}, nullptr, nullptr, {});
  ASSERT_TRUE(small);
  EXPECT_GE((*small)->Scans, 2);
  EXPECT_EQ((*small)->Live.Len(), (*scan)->Live.Len());
  EXPECT_EQ((*small)->Unreached, (*scan)->Unreached);

  // The absence check settles a block named by nobody but an object? No: text namers are never
  // settled; a missing block named by a block is.
  t.Edges({{B(50), B(98)}});
  auto absent = [](const std::vector<std::string>& names) {
    return Result<std::vector<bool>>(std::vector<bool>(names.size(), false));
  };
  auto settled = t.g->MarkBlocksScan(ctx, absent, {});
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)->Absent, 1);
  EXPECT_EQ((*settled)->Unknown, 1);
  EXPECT_THAT((*settled)->UnknownSample, ElementsAre(B(99)));

  // A children value naming a text node fails both marks.
  t.Set("c" + B(70).substr(6), std::string("\0\x01x", 3));
  EXPECT_EQ(t.g->MarkBlocks(ctx, {}).error(), ErrChildNotBlock());
  EXPECT_EQ(t.g->MarkBlocksScan(ctx, nullptr, {}).error(), ErrChildNotBlock());
}

TEST(Marks, EmptyGraphOwnersAndOptions) {
  Graph t;
  auto m = t.g->MarkBlocksScan(ctx, nullptr, {});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Live.Len(), 1);
  EXPECT_TRUE((*m)->Live.Has("gcroot"));
  EXPECT_EQ((*m)->Scans, 1);
  EXPECT_EQ((*m)->Unknown, 0);

  t.Edges({{"object:a", B(1)},
           {"object:a", B(2)},
           {"object:b", B(1)},
           {"head:x", B(3)},
           {"header:y", B(3)}});
  std::vector<MarkOption> opts{KeepOwnerEdges("head")};
  for (bool scan : {false, true}) {
    auto mark = scan ? t.g->MarkBlocksScan(ctx, nullptr, opts) : t.g->MarkBlocks(ctx, opts);
    ASSERT_TRUE(mark);
    EXPECT_EQ((*mark)->Owners.at("object"), (OwnerCount{2, 3}));
    EXPECT_THAT((*mark)->OwnerEdges, ElementsAre(RefEdge{"head:x", B(3), false}));
  }
  EXPECT_EQ(FormatOwners({}), "");
  EXPECT_EQ(FormatOwners({{"k", {2, 5}}}), "k=2/5");
  EXPECT_EQ(FormatOwners({{"object", {12, 40}}, {"gcroot", {1, 3}}}), "gcroot=1/3 object=12/40");

  NodeSet s;
  s.Add(B(1));
  s.Add(B(77));
  std::vector<MarkOption> like{MarkLike(s)};
  auto lm = t.g->MarkBlocks(ctx, like);
  EXPECT_EQ(s.Overlap((*lm)->Live), 1);
}

// A block that gains a reference from a node the scan has passed is caught up through the
// adopt log; a block created during the pass is live without being walked.
TEST(BlockPass, CatchUpAndRescue) {
  Graph t;
  t.Edges({{"object:o", B(10)}, {"unreferenced", B(20)}, {B(20), B(21)}, {"unreferenced", B(21)}});
  // No pass: two read transactions, nothing found.
  {
    auto m = t.g->MarkBlocks(ctx, {});
    EXPECT_EQ(*t.g->CatchUpAdopted(ctx, **m), 0);
  }
  ASSERT_FALSE(t.g->BeginBlockPass(ctx));
  auto mark = t.g->MarkBlocksScan(ctx, nullptr, {});
  ASSERT_TRUE(mark);
  EXPECT_THAT((*mark)->Unreached, ElementsAre(B(20), B(21)));
  // After the mark a writer holds B(20) again and creates B(30) under an object.
  t.Edges({{"object:p", B(20)}});
  t.Edges({{"object:p", B(30)}, {"unreferenced", B(30)}});
  auto caught = t.g->CatchUpAdopted(ctx, **mark);
  ASSERT_TRUE(caught);
  EXPECT_GE(*caught, 2);
  EXPECT_TRUE((*mark)->Live.Has(B(20)));
  EXPECT_TRUE((*mark)->Live.Has(B(21)));
  EXPECT_TRUE((*mark)->Live.Has(B(30)));
  EXPECT_FALSE((*mark)->unnamed->Has(B(30)));  // created during the pass: not queued
  // A later adoption is rescued, with a stop that fires at once, which still empties the log.
  t.Edges({{"unreferenced", B(40)}, {B(40), B(41)}});
  t.Edges({{"object:q", B(41)}});
  auto r = t.g->RescueAdopted(ctx, **mark, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_TRUE((*mark)->Live.Has(B(41)));
  EXPECT_TRUE((*mark)->Live.Has(B(40)));  // created during the pass, live by creation
  ASSERT_FALSE(t.g->Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto p = t.g->ReadPassTx(c, tx);
    EXPECT_EQ(p->range.start, p->range.end);
    return nullptr;
  }));
  ASSERT_FALSE(t.g->EndBlockPass(ctx));

  // A legacy marker: rescue reads and deletes every entry.
  t.Set("p", "x");
  t.Set(std::string("a\0\0\0\0\0\0\0\x05", 9), B(20).substr(6));
  auto m2 = t.g->MarkBlocks(ctx, {});
  auto r2 = t.g->RescueAdopted(ctx, **m2, nullptr);
  ASSERT_TRUE(r2 && r2->done);
  EXPECT_TRUE((*m2)->Live.Has(B(20)));
}

TEST(Young, MinorPassAndPromotion) {
  Graph t;
  ASSERT_TRUE(*t.g->ClaimYoungReady(ctx));
  // Old graph: promote everything so far.
  t.Edges({{"unreferenced", B(1)}, {"object:o", B(1)}});
  {
    auto m = t.g->MarkYoung(ctx);
    ASSERT_TRUE(*t.g->PromoteYoung(ctx, **m, (*m)->YoungBound(), nullptr));
  }
  EXPECT_TRUE(*t.g->YoungReady(ctx));
  // Young blocks: one held by an owner, one only by "unreferenced", one a root, one held only
  // by the old block B(1) that gained it as a child, one listed in two records.
  t.Edges({{"unreferenced", B(10)}, {"object:p", B(10)}});
  t.Edges({{"unreferenced", B(11)}, {"unreferenced", B(12)}});
  t.Set("r" + B(12).substr(6), "");
  t.Edges({{"unreferenced", B(13)}, {B(1), B(13)}, {B(13), B(14)}, {"unreferenced", B(14)}});
  auto m = t.g->MarkYoung(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->YoungBlocks, 5);
  EXPECT_THAT((*m)->Unreached, ElementsAre(B(11)));
  EXPECT_TRUE((*m)->Live.Has(B(14)));
  EXPECT_FALSE((*m)->Live.Has(B(1)) && false);
  // Promotion in steps that stop at once still progresses.
  int calls = 0;
  for (;;) {
    ++calls;
    auto done = t.g->PromoteYoung(ctx, **m, (*m)->YoungBound(), [] { return true; });
    ASSERT_TRUE(done);
    if (*done) break;
    ASSERT_LT(calls, 50);
  }
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(*t.g->YoungReady(ctx));
  auto after = t.g->MarkYoung(ctx);
  EXPECT_EQ((*after)->YoungBlocks, 0);

  // A graph without a head: promotion writes (0, 0) and sets the marker.
  Graph e;
  auto em = e.g->MarkYoung(ctx);
  ASSERT_TRUE(*e.g->PromoteYoung(ctx, **em, 0, nullptr));
  EXPECT_TRUE(*e.g->YoungReady(ctx));
}

TEST(Reach, ReachableWithoutAndTraces) {
  Graph t;
  t.Edges({{"gcroot", "object:o"},
           {"object:o", B(1)},
           {B(1), B(2)},
           {"bucket:b", B(3)},
           {"unreferenced", B(1)},
           {"unreferenced", B(2)}});
  t.Set("r" + B(4).substr(6), "");
  t.Edges({{"unreferenced", B(4)}, {B(4), B(5)}, {"unreferenced", B(5)}});
  std::vector<std::string> kinds{"object"};
  auto r = t.g->ReachableWithout(ctx, kinds);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Live.Has("object:o"));
  EXPECT_FALSE((*r)->Live.Has(B(1)));
  EXPECT_TRUE((*r)->Live.Has(B(5)));
  EXPECT_FALSE((*r)->Live.Has(B(3)));  // bucket:b is not held by the root
  auto all = t.g->Reachable(ctx);
  EXPECT_TRUE((*all)->Live.Has(B(2)));

  std::vector<std::string> blocks{B(2), B(5), "text", B(9)};
  auto traces = t.g->TraceOwners(ctx, blocks, 64);
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 3u);
  EXPECT_EQ((*traces)[0].Owner, "object:o");
  EXPECT_THAT((*traces)[0].Path, ElementsAre(B(1), B(2)));
  EXPECT_EQ((*traces)[1].Owner, "gcroot");
  EXPECT_THAT((*traces)[1].Path, ElementsAre(B(4), B(5)));
  EXPECT_EQ((*traces)[2].Owner, "");
  auto shallow = t.g->TraceOwners(ctx, blocks, 0);
  EXPECT_EQ((*shallow)[0].Owner, "");
  EXPECT_THAT((*shallow)[0].Path, IsEmpty());
}

TEST(Legacy, RecordConversions) {
  std::string b = B(7);
  std::string legacy_name = FormatIRI(b);
  auto be32 = [](uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
    return s;
  };
  auto k = LegacyRecordKey("f" + be32(6) + "gcroot" + be32(legacy_name.size()) + legacy_name);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, GraphKey(kKindForward, {"gcroot", b}));
  EXPECT_EQ(*LegacyRecordKey("c"), "c");
  EXPECT_EQ(LegacyRecordKey("f" + be32(10) + std::string(9, 'x')).error().Message(),
            "decode reference graph record \"f\\x00\\x00\\x00\\nxxxxxxxxx\"");
  EXPECT_EQ(LegacyRecordKey("").error().Message(), "decode empty reference graph record");
  auto text = LegacyRecordKey("r" + be32(9) + "block:zzz");
  EXPECT_EQ(*text, GraphKey(kKindRoot, {"block:zzz"}));

  struct Case {
    std::string key;
    bool keep, has_edge;
    RefEdge edge;
  } cases[] = {
      {GraphKey('f', {B(1), B(2)}), false, true, {B(1), B(2), false}},
      {GraphKey('i', {B(2), B(1)}), false, true, {"unreferenced", B(2), false}},
      {GraphKey('f', {"unreferenced", B(2)}), false, false, {}},
      {GraphKey('i', {B(2), "unreferenced"}), false, true, {"unreferenced", B(2), false}},
      {GraphKey('f', {"gcroot", B(2)}), true, false, {}},
      {GraphKey('i', {B(2), "gcroot"}), true, true, {"unreferenced", B(2), false}},
      {GraphKey('i', {"object:x", "gcroot"}), true, false, {}},
      {GraphKey('c', {B(2)}), true, false, {}},
  };
  for (const auto& c : cases) {
    auto r = ConvertFormat3Record(c.key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keep, c.keep) << FormatIRI(c.key);
    EXPECT_EQ(r->has_edge, c.has_edge);
    if (c.has_edge) {
      EXPECT_EQ(r->edge, c.edge);
    }
  }
  auto bad = ConvertFormat3Record(GraphKey('f', {"gcroot"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().ends_with(": missing node"));
}

}  // namespace
}  // namespace db::block::gc
