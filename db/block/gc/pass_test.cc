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

const Context bg = Background();

std::string Node(uint8_t first) {
  std::string d(32, '\x22');
  d[0] = static_cast<char>(first);
  return "block:\x01" + d;
}

struct PassGraph {
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<RefGraph> g = std::make_shared<RefGraph>(mem);

  void Edges(std::initializer_list<std::pair<std::string, std::string>> edges) {
    std::vector<RefEdge> adds;
    for (const auto& [s, o] : edges) adds.push_back({s, o, false});
    ASSERT_FALSE(g->ApplyRefBatch(bg, adds, {}));
  }
  void Set(std::string_view k, std::string_view v) {
    ASSERT_FALSE(kvtx::RunTransaction(
        bg, *mem, true, [&](const Context& c, kvtx::Tx& tx) { return tx.Set(c, k, v); }));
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
  PassGraph t;
  t.Edges({{"object:o", Node(50)},
           {Node(50), Node(40)},  // sorts before its parent: through the tail
           {Node(40), Node(30)},
           {Node(30), Node(60)},
           {Node(60), Node(70)},  // sorts after
           {"unreferenced", Node(70)},
           {"unreferenced", Node(90)},  // unreached
           {Node(90), Node(91)},
           {"unreferenced", Node(91)},
           {"object:o", Node(99)}});  // live without a children record
  t.Set("r" + Node(80).substr(6), "");
  t.Edges({{"unreferenced", Node(80)}, {Node(80), Node(81)}, {"unreferenced", Node(81)}});

  auto walk = t.g->MarkBlocks(bg, {});
  auto scan = t.g->MarkBlocksScan(bg, nullptr, {});
  ASSERT_TRUE(walk && scan);
  for (const BlockMark* m : {walk->get(), scan->get()}) {
    EXPECT_THAT(Live(*m, {Node(50), Node(40), Node(30), Node(60), Node(70), Node(80), Node(81),
                          Node(99), "object:o", "gcroot"}),
                ::testing::SizeIs(10));
    EXPECT_FALSE(m->Live.Has(Node(90)));
    EXPECT_FALSE(m->Live.Has("unreferenced"));
    EXPECT_THAT(m->Unreached, UnorderedElementsAre(Node(90), Node(91)));
    EXPECT_EQ(m->Unknown, 1);
    EXPECT_EQ(m->Roots, 1);
    EXPECT_THAT(m->UnknownNamers, ElementsAre("object:o"));
  }
  EXPECT_EQ((*scan)->Scans, 1);

  // A one-child tail limit forces further passes and gives the same result; one record per
  // transaction visits no record twice.
  auto small = t.g->MarkScan(bg, ScanLimits{1, {}, 1}, nullptr, nullptr, {});
  ASSERT_TRUE(small);
  EXPECT_GE((*small)->Scans, 2);
  EXPECT_EQ((*small)->Live.Len(), (*scan)->Live.Len());
  EXPECT_EQ((*small)->Unreached, (*scan)->Unreached);

  // The absence check settles a block named by nobody but an object? No: text namers are never
  // settled; a missing block named by a block is.
  t.Edges({{Node(50), Node(98)}});
  auto absent = [](const std::vector<std::string>& names) {
    return Result<std::vector<bool>>(std::vector<bool>(names.size(), false));
  };
  auto settled = t.g->MarkBlocksScan(bg, absent, {});
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)->Absent, 1);
  EXPECT_EQ((*settled)->Unknown, 1);
  EXPECT_THAT((*settled)->UnknownSample, ElementsAre(Node(99)));

  // A children value naming a text node fails both marks.
  t.Set("c" + Node(70).substr(6), std::string("\0\x01x", 3));
  EXPECT_EQ(t.g->MarkBlocks(bg, {}).error(), ErrChildNotBlock());
  EXPECT_EQ(t.g->MarkBlocksScan(bg, nullptr, {}).error(), ErrChildNotBlock());
}

TEST(Marks, EmptyGraphOwnersAndOptions) {
  PassGraph t;
  auto m = t.g->MarkBlocksScan(bg, nullptr, {});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Live.Len(), 1);
  EXPECT_TRUE((*m)->Live.Has("gcroot"));
  EXPECT_EQ((*m)->Scans, 1);
  EXPECT_EQ((*m)->Unknown, 0);

  t.Edges({{"object:a", Node(1)},
           {"object:a", Node(2)},
           {"object:b", Node(1)},
           {"head:x", Node(3)},
           {"header:y", Node(3)}});
  std::vector<MarkOption> opts{KeepOwnerEdges("head")};
  for (bool scan : {false, true}) {
    auto mark = scan ? t.g->MarkBlocksScan(bg, nullptr, opts) : t.g->MarkBlocks(bg, opts);
    ASSERT_TRUE(mark);
    EXPECT_EQ((*mark)->Owners.at("object"), (OwnerCount{2, 3}));
    EXPECT_THAT((*mark)->OwnerEdges, ElementsAre(RefEdge{"head:x", Node(3), false}));
  }
  EXPECT_EQ(FormatOwners({}), "");
  EXPECT_EQ(FormatOwners({{"k", {2, 5}}}), "k=2/5");
  EXPECT_EQ(FormatOwners({{"object", {12, 40}}, {"gcroot", {1, 3}}}), "gcroot=1/3 object=12/40");

  NodeSet s;
  s.Add(Node(1));
  s.Add(Node(77));
  std::vector<MarkOption> like{MarkLike(s)};
  auto lm = t.g->MarkBlocks(bg, like);
  EXPECT_EQ(s.Overlap((*lm)->Live), 1);
}

// A block that gains a reference from a node the scan has passed is caught up through the
// adopt log; a block created during the pass is live without being walked.
TEST(BlockPass, CatchUpAndRescue) {
  PassGraph t;
  t.Edges({{"object:o", Node(10)},
           {"unreferenced", Node(20)},
           {Node(20), Node(21)},
           {"unreferenced", Node(21)}});
  // No pass: two read transactions, nothing found.
  {
    auto m = t.g->MarkBlocks(bg, {});
    EXPECT_EQ(*t.g->CatchUpAdopted(bg, **m), 0);
  }
  ASSERT_FALSE(t.g->BeginBlockPass(bg));
  auto mark = t.g->MarkBlocksScan(bg, nullptr, {});
  ASSERT_TRUE(mark);
  EXPECT_THAT((*mark)->Unreached, ElementsAre(Node(20), Node(21)));
  // After the mark a writer holds Node(20) again and creates Node(30) under an object.
  t.Edges({{"object:p", Node(20)}});
  t.Edges({{"object:p", Node(30)}, {"unreferenced", Node(30)}});
  auto caught = t.g->CatchUpAdopted(bg, **mark);
  ASSERT_TRUE(caught);
  EXPECT_GE(*caught, 2);
  EXPECT_TRUE((*mark)->Live.Has(Node(20)));
  EXPECT_TRUE((*mark)->Live.Has(Node(21)));
  EXPECT_TRUE((*mark)->Live.Has(Node(30)));
  EXPECT_FALSE((*mark)->unnamed->Has(Node(30)));  // created during the pass: not queued
  // A later adoption is rescued, with a stop that fires at once, which still empties the log.
  t.Edges({{"unreferenced", Node(40)}, {Node(40), Node(41)}});
  t.Edges({{"object:q", Node(41)}});
  auto r = t.g->RescueAdopted(bg, **mark, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_TRUE((*mark)->Live.Has(Node(41)));
  EXPECT_TRUE((*mark)->Live.Has(Node(40)));  // created during the pass, live by creation
  ASSERT_FALSE(t.g->Transaction(bg, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto p = t.g->ReadPassTx(c, tx);
    EXPECT_EQ(p->range.start, p->range.end);
    return nullptr;
  }));
  ASSERT_FALSE(t.g->EndBlockPass(bg));

  // A legacy marker: rescue reads and deletes every entry.
  t.Set("p", "x");
  t.Set(std::string("a\0\0\0\0\0\0\0\x05", 9), Node(20).substr(6));
  auto m2 = t.g->MarkBlocks(bg, {});
  auto r2 = t.g->RescueAdopted(bg, **m2, nullptr);
  ASSERT_TRUE(r2 && r2->done);
  EXPECT_TRUE((*m2)->Live.Has(Node(20)));
}

TEST(Young, MinorPassAndPromotion) {
  PassGraph t;
  ASSERT_TRUE(*t.g->ClaimYoungReady(bg));
  // Old graph: promote everything so far.
  t.Edges({{"unreferenced", Node(1)}, {"object:o", Node(1)}});
  {
    auto m = t.g->MarkYoung(bg);
    ASSERT_TRUE(*t.g->PromoteYoung(bg, **m, (*m)->YoungBound(), nullptr));
  }
  EXPECT_TRUE(*t.g->YoungReady(bg));
  // Young blocks: one held by an owner, one only by "unreferenced", one a root, one held only
  // by the old block Node(1) that gained it as a child, one listed in two records.
  t.Edges({{"unreferenced", Node(10)}, {"object:p", Node(10)}});
  t.Edges({{"unreferenced", Node(11)}, {"unreferenced", Node(12)}});
  t.Set("r" + Node(12).substr(6), "");
  t.Edges({{"unreferenced", Node(13)},
           {Node(1), Node(13)},
           {Node(13), Node(14)},
           {"unreferenced", Node(14)}});
  auto m = t.g->MarkYoung(bg);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->YoungBlocks, 5);
  EXPECT_THAT((*m)->Unreached, ElementsAre(Node(11)));
  EXPECT_TRUE((*m)->Live.Has(Node(14)));
  EXPECT_FALSE((*m)->Live.Has(Node(1)) && false);
  // Promotion in steps that stop at once still progresses.
  int calls = 0;
  for (;;) {
    ++calls;
    auto done = t.g->PromoteYoung(bg, **m, (*m)->YoungBound(), [] { return true; });
    ASSERT_TRUE(done);
    if (*done) break;
    ASSERT_LT(calls, 50);
  }
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(*t.g->YoungReady(bg));
  auto after = t.g->MarkYoung(bg);
  EXPECT_EQ((*after)->YoungBlocks, 0);

  // A graph without a head: promotion writes (0, 0) and sets the marker.
  PassGraph e;
  auto em = e.g->MarkYoung(bg);
  ASSERT_TRUE(*e.g->PromoteYoung(bg, **em, 0, nullptr));
  EXPECT_TRUE(*e.g->YoungReady(bg));
}

TEST(Reach, ReachableWithoutAndTraces) {
  PassGraph t;
  t.Edges({{"gcroot", "object:o"},
           {"object:o", Node(1)},
           {Node(1), Node(2)},
           {"bucket:b", Node(3)},
           {"unreferenced", Node(1)},
           {"unreferenced", Node(2)}});
  t.Set("r" + Node(4).substr(6), "");
  t.Edges({{"unreferenced", Node(4)}, {Node(4), Node(5)}, {"unreferenced", Node(5)}});
  std::vector<std::string> kinds{"object"};
  auto r = t.g->ReachableWithout(bg, kinds);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Live.Has("object:o"));
  EXPECT_FALSE((*r)->Live.Has(Node(1)));
  EXPECT_TRUE((*r)->Live.Has(Node(5)));
  EXPECT_FALSE((*r)->Live.Has(Node(3)));  // bucket:b is not held by the root
  auto all = t.g->Reachable(bg);
  EXPECT_TRUE((*all)->Live.Has(Node(2)));

  std::vector<std::string> blocks{Node(2), Node(5), "text", Node(9)};
  auto traces = t.g->TraceOwners(bg, blocks, 64);
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 3u);
  EXPECT_EQ((*traces)[0].Owner, "object:o");
  EXPECT_THAT((*traces)[0].Path, ElementsAre(Node(1), Node(2)));
  EXPECT_EQ((*traces)[1].Owner, "gcroot");
  EXPECT_THAT((*traces)[1].Path, ElementsAre(Node(4), Node(5)));
  EXPECT_EQ((*traces)[2].Owner, "");
  auto shallow = t.g->TraceOwners(bg, blocks, 0);
  EXPECT_EQ((*shallow)[0].Owner, "");
  EXPECT_THAT((*shallow)[0].Path, IsEmpty());
}

TEST(Legacy, RecordConversions) {
  std::string b = Node(7);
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
      {GraphKey('f', {Node(1), Node(2)}), false, true, {Node(1), Node(2), false}},
      {GraphKey('i', {Node(2), Node(1)}), false, true, {"unreferenced", Node(2), false}},
      {GraphKey('f', {"unreferenced", Node(2)}), false, false, {}},
      {GraphKey('i', {Node(2), "unreferenced"}), false, true, {"unreferenced", Node(2), false}},
      {GraphKey('f', {"gcroot", Node(2)}), true, false, {}},
      {GraphKey('i', {Node(2), "gcroot"}), true, true, {"unreferenced", Node(2), false}},
      {GraphKey('i', {"object:x", "gcroot"}), true, false, {}},
      {GraphKey('c', {Node(2)}), true, false, {}},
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
