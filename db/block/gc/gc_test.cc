#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "db/block/gc/children.h"
#include "db/block/gc/collector.h"
#include "db/block/gc/gcstore.h"
#include "db/block/gc/refgraph.h"
#include "db/block/gc/stores_test.h"
#include "db/block/memstore.h"
#include "db/block/store_test_util.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"

namespace db::block::gc {
namespace {

using base::context::Background;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace errors = base::errors;

const Context ctx = Background();

std::string Digest(uint8_t first, uint8_t len = 32) {
  std::string d(len, '\x11');
  d[0] = static_cast<char>(first);
  return d;
}
// A SHA-256 block node whose digest starts with first, so that names sort by first.
std::string B(uint8_t first) { return "block:\x01" + Digest(first); }
BlockRef Ref(uint8_t first) { return *ParseBlockIRI(B(first)); }

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct Graph {
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<testing::FlakyStore> flaky = std::make_shared<testing::FlakyStore>(mem);
  std::shared_ptr<RefGraph> g = std::make_shared<RefGraph>(flaky);

  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(kvtx::RunTransaction(ctx, *mem, false, [&](const Context& c, kvtx::Tx& tx) {
      return tx.ScanPrefix(c, "", [&](std::string_view k, std::string_view v) {
        out.emplace(k, v);
        return Error();
      });
    }));
    return out;
  }
  void Set(std::string_view k, std::string_view v) {
    ASSERT_FALSE(kvtx::RunTransaction(
        ctx, *mem, true, [&](const Context& c, kvtx::Tx& tx) { return tx.Set(c, k, v); }));
  }
};

// ---- keys and node names

TEST(Keys, NodeEncodings) {
  std::string b = B(7);
  EXPECT_TRUE(IsBlockNode(b));
  BlockRef parsed = *ParseBlockIRI(b);
  EXPECT_EQ(BlockIRI(&parsed), b);
  // A SHA-1 type with a 32-byte digest, and "block:" alone, are text nodes.
  std::string odd = "block:\x02" + Digest(1);
  EXPECT_FALSE(IsBlockNode(odd));
  std::string enc;
  AppendNode(enc, odd);
  EXPECT_EQ(enc, Bytes({0x00, 0x27}) + odd);
  EXPECT_FALSE(IsBlockNode("block:"));
  enc.clear();
  AppendNode(enc, "");
  EXPECT_EQ(enc, Bytes({0, 0}));
  enc.clear();
  AppendNode(enc, std::string(200, 'x'));
  EXPECT_EQ(enc.substr(0, 3), Bytes({0x00, 0xC8, 0x01}));
  EXPECT_EQ(enc.size(), 203u);
  // The forward edge of gcroot to a SHA-256 block is 42 bytes.
  std::string key = GraphKey(kKindForward, {kGCRoot, b});
  EXPECT_EQ(key, "f" + Bytes({0x00, 0x06}) + "gcroot" + b.substr(6));
  EXPECT_EQ(key.size(), 42u);
  EXPECT_EQ(EdgeKey(kGCRoot, b), key);
  EXPECT_EQ(EdgeKey(b, B(8)), "c" + b.substr(6));
  EXPECT_EQ(EdgeKey(kUnreferenced, b), "c" + b.substr(6));
  EXPECT_EQ(LastNode("i" + b.substr(6), "i" + b.substr(6) + Bytes({0, 6}) + "gcroot"), "gcroot");
  EXPECT_TRUE(BlockIRI(nullptr).empty());
  BlockRef zero = Ref(1);
  zero.hash->hash_type = net::hash::HashType_UNKNOWN;
  EXPECT_TRUE(BlockIRI(&zero).empty());
}

TEST(Keys, ReadNodeErrors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "missing node"},
      {Bytes({5, 1, 2}), "truncated block node of hash type 5"},
      {"\x01" + std::string(31, 'a'), "truncated block node of hash type 1"},
      {Bytes({0, 5, 1, 2, 3}), "truncated text node"},
      {Bytes({0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "truncated text node"},
  };
  for (const auto& c : cases) {
    auto r = ReadNode(c.in);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  std::string in = Bytes({0, 2}) + "ab" + "rest";
  auto r = ReadNode(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node, "ab");
  EXPECT_EQ(r->rest, "rest");
}

TEST(Keys, RootsFormsAndLegacy) {
  EXPECT_TRUE(IsPermanentRoot("gcroot"));
  EXPECT_TRUE(IsPermanentRoot("unreferenced"));
  EXPECT_FALSE(IsPermanentRoot("object:gcroot"));
  EXPECT_FALSE(IsPermanentRoot(std::string("gcroot\0", 7)));
  EXPECT_THAT(FormatIRIs({}), IsEmpty());
  EXPECT_EQ(FormatIRI("bucket:x"), "bucket:x");
  BlockRef r = Ref(3);
  std::string display = FormatIRI(B(3));
  EXPECT_EQ(display, "block:" + MarshalString(&r));
  EXPECT_EQ(LegacyBlockIRI(display), B(3));
  EXPECT_EQ(LegacyBlockIRI(display).size(), 39u);
  EXPECT_EQ(LegacyBlockIRI(B(3)), B(3));
  EXPECT_EQ(LegacyBlockIRI("block:not-base58!"), "block:not-base58!");
  EXPECT_EQ(OwnerKind("object:a:b"), "object");
  EXPECT_EQ(OwnerKind("gcroot"), "gcroot");
}

// ---- node set

TEST(NodeSet, MembersGrowthAndOverlap) {
  NodeSet s;
  EXPECT_EQ(s.Len(), 0);
  EXPECT_FALSE(s.Has("x"));
  EXPECT_TRUE(s.Add("x"));
  EXPECT_FALSE(s.Add("x"));
  EXPECT_EQ(s.Len(), 1);
  EXPECT_TRUE(s.Add(B(1)));
  EXPECT_TRUE(s.HasBlock(B(1).substr(6)));
  EXPECT_FALSE(s.AddBlock(B(1).substr(6)));
  // A text name starting "block:" is not a block's member.
  std::string odd = "block:\x02" + Digest(1);
  EXPECT_TRUE(s.Add(odd));
  EXPECT_FALSE(s.HasBlock(odd.substr(6)));

  NodeSet g;
  for (int i = 0; i < 819; ++i) g.Add("n" + std::to_string(i));
  EXPECT_EQ(g.Slots(), 1024u);
  g.Add("n819");
  EXPECT_EQ(g.Slots(), 2048u);
  for (int i = 0; i < 820; ++i) EXPECT_TRUE(g.Has("n" + std::to_string(i)));

  NodeSet a, b = a.Sibling();
  for (auto n : {"p", "q", "r"}) {
    a.Add(n);
    b.Add(n);
  }
  a.Add("only-a");
  b.Add("only-b");
  EXPECT_EQ(a.Overlap(b), 3);
}

// ---- children records

TEST(Children, RecordsAndDecoding) {
  Graph t;
  std::string a = B(9);
  ASSERT_FALSE(t.g->Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto r = AddChildrenTx(c, tx, a, {B(2), B(1), B(2)});
    EXPECT_TRUE(r && r->created);
    EXPECT_THAT(r->added, ElementsAre(B(1), B(2)));
    auto again = AddChildrenTx(c, tx, a, {B(1)});
    EXPECT_TRUE(again && !again->created && again->added.empty());
    auto rm = RemoveChildTx(c, tx, a, B(3));
    EXPECT_TRUE(rm && !*rm);
    auto none = RemoveChildTx(c, tx, B(4), B(1));
    EXPECT_TRUE(none && !*none);
    auto empty = AddChildrenTx(c, tx, B(5), {});
    EXPECT_TRUE(empty && empty->created && empty->added.empty());
    return nullptr;
  }));
  auto d = t.Dump();
  EXPECT_EQ(d["c" + a.substr(6)], B(1).substr(6) + B(2).substr(6));
  EXPECT_EQ(d["c" + a.substr(6)].size(), 66u);
  EXPECT_EQ(d.count("c" + B(5).substr(6)), 1u);
  EXPECT_EQ(d.count("c" + B(4).substr(6)), 0u);

  ASSERT_FALSE(t.g->Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    EXPECT_TRUE(*RemoveChildTx(c, tx, a, B(1)));
    EXPECT_TRUE(*RemoveChildTx(c, tx, a, B(2)));
    return nullptr;
  }));
  EXPECT_EQ(t.Dump().at("c" + a.substr(6)), "");

  auto e1 = DecodeChildren(Bytes({0, 1}) + "x");
  EXPECT_TRUE(!e1 && e1.error() == ErrChildNotBlock());
  auto e2 = DecodeChildren("\x01" + std::string(31, 'a'));
  EXPECT_EQ(e2.error().Message(), "truncated block node of hash type 1");
  auto two = DecodeChildren("\x01" + Digest(1) + "\x02" + Digest(2, 20));
  ASSERT_TRUE(two);
  EXPECT_THAT(*two, ElementsAre(B(1), "block:\x02" + Digest(2, 20)));

  EXPECT_FALSE(ClassifyChildEdge("gcroot", B(1)).ok);
  EXPECT_FALSE(ClassifyChildEdge(B(1), "gcroot").ok);
  EXPECT_FALSE(ClassifyChildEdge("unreferenced", "gcroot").ok);
  auto u = ClassifyChildEdge("unreferenced", B(1));
  EXPECT_TRUE(u.ok && u.parent == B(1) && u.child.empty());
}

// ---- graph reads and writes

TEST(RefGraph, EdgesQueriesAndQueue) {
  Graph t;
  auto& g = *t.g;
  ASSERT_FALSE(g.AddRef(ctx, B(1), B(3)));
  ASSERT_FALSE(g.AddRef(ctx, B(1), B(2)));
  ASSERT_FALSE(g.AddRef(ctx, B(1), "text:T"));
  EXPECT_THAT(*g.GetOutgoingRefs(ctx, B(1)), ElementsAre(B(2), B(3), "text:T"));
  auto edges = g.GetBlockEdges(ctx, B(1));
  EXPECT_TRUE(edges->known);
  EXPECT_FALSE(g.GetBlockEdges(ctx, B(2))->known);
  // A block that is only a child has no incoming records.
  EXPECT_FALSE(*g.HasIncomingRefs(ctx, B(2)));

  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(2)));
  EXPECT_THAT(*g.GetIncomingRefs(ctx, B(2)), ElementsAre("unreferenced"));
  EXPECT_FALSE(*g.HasIncomingRefs(ctx, B(2)));
  EXPECT_TRUE(*g.HasRef(ctx, "unreferenced", B(2)));
  EXPECT_FALSE(*g.HasRef(ctx, "unreferenced", B(4)));
  ASSERT_FALSE(g.RemoveRef(ctx, "unreferenced", B(2)));
  EXPECT_TRUE(*g.HasRef(ctx, "unreferenced", B(2)));

  std::vector<BlockRef> refs{Ref(2), BlockRef{}, Ref(4)};
  EXPECT_EQ(*g.TrackedBlocks(ctx, refs), (std::vector<bool>{true, false, false}));

  // Removing the last incoming edge of a text node queues it; removing "unreferenced" -> X in
  // the same batch keeps it out.
  ASSERT_FALSE(g.AddRef(ctx, "gcroot", "object:x"));
  ASSERT_FALSE(g.AddRef(ctx, "gcroot", "object:y"));
  ASSERT_FALSE(g.AddRef(ctx, "object:y", "object:x"));
  std::vector<RefEdge> rm1{{"gcroot", "object:x"}};
  ASSERT_FALSE(g.ApplyRefBatch(ctx, {}, rm1));
  EXPECT_THAT(*g.GetUnreferencedNodes(ctx), IsEmpty());  // still held by object:y
  std::vector<RefEdge> rm2{{"object:y", "object:x"}, {"gcroot", "object:y"}, {"gcroot", B(1)}};
  ASSERT_FALSE(g.ApplyRefBatch(ctx, {}, rm2));
  EXPECT_THAT(*g.GetUnreferencedNodes(ctx), ElementsAre("object:x", "object:y"));
  ASSERT_FALSE(g.AddRef(ctx, "gcroot", "object:z"));
  std::vector<RefEdge> rm3{{"unreferenced", "object:x"}, {"gcroot", "object:z"}};
  std::vector<RefEdge> add3{{"unreferenced", "object:z"}};
  ASSERT_FALSE(g.ApplyRefBatch(ctx, add3, rm3));
  EXPECT_THAT(*g.GetUnreferencedNodes(ctx), ElementsAre("object:y", "object:z"));

  // Adding and removing the same text edge in one batch leaves no edge.
  std::vector<RefEdge> e{{"object:q", "text:T"}};
  ASSERT_FALSE(g.ApplyRefBatch(ctx, e, e));
  EXPECT_FALSE(*g.HasRef(ctx, "object:q", "text:T"));

  auto removed = g.RemoveNodeRefs(ctx, B(1), true);
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ElementsAre(B(2), B(3), "text:T"));
  EXPECT_EQ(*g.TrackedBlocks(ctx, std::vector<BlockRef>{Ref(1)}), std::vector<bool>{false});
  // text:T lost its only holder and is queued.
  auto q = *g.GetUnreferencedNodes(ctx);
  EXPECT_NE(std::find(q.begin(), q.end(), "text:T"), q.end());

  std::vector<std::string> one{"a"}, chain{"a", "b", "c"};
  EXPECT_EQ(RegisterEntityChain(ctx, g, one).Message(),
            "RegisterEntityChain requires at least 2 nodes");
  ASSERT_FALSE(RegisterEntityChain(ctx, g, chain));
  EXPECT_TRUE(*g.HasRef(ctx, "a", "b"));
  EXPECT_TRUE(*g.HasRef(ctx, "b", "c"));
}

TEST(RefGraph, ChunksAndRemainder) {
  Graph t;
  auto edges = [](int n, const char* subj) {
    std::vector<RefEdge> v;
    for (int i = 0; i < n; ++i) v.push_back({subj, "t" + std::to_string(i)});
    return v;
  };
  struct Case {
    int adds, removes, txs;
  } cases[] = {{300, 10, 3}, {0, 200, 2}, {128, 0, 1}, {128, 1, 2}, {0, 0, 0}};
  for (const auto& c : cases) {
    int before = t.flaky->commits;
    ASSERT_FALSE(t.g->ApplyRefBatch(ctx, edges(c.adds, "s"), edges(c.removes, "r")));
    EXPECT_EQ(t.flaky->commits - before, c.txs) << c.adds << "/" << c.removes;
  }
  // The second of three chunks fails: the remainder is adds from the 129th on and every remove.
  int n = 0;
  t.flaky->fail_commit = [&] { return ++n >= 2; };
  auto adds = edges(300, "u");
  auto rms = edges(5, "v");
  Error err = t.g->ApplyRefBatch(ctx, adds, rms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("apply ref batch after partial commit: "));
  EXPECT_TRUE(errors::Is(err, kvtx::ErrSnapshotInvalid()) ||
              err.Message().find("attempt limit") != std::string::npos);
  auto rem = RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  EXPECT_EQ(rem.adds.size(), 172u);
  EXPECT_EQ(rem.adds.front().Object, "t128");
  EXPECT_EQ(rem.removes.size(), 5u);
  // A failing first chunk returns its error as it is.
  err = t.g->ApplyRefBatch(ctx, adds, rms);
  EXPECT_FALSE(RefBatchRemainder(err).ok);
  EXPECT_EQ(err.Message(), "kvtx transaction attempt limit exhausted");
}

// Owner counts of attempts that the runner retries reach the net once.
TEST(RefGraph, OwnerNetCountsOnlyCommits) {
  Graph t;
  t.g->CountOwnerEdges();
  int n = 0;
  t.flaky->fail_commit = [&] { return ++n % 3 != 0; };  // two failures before each commit
  ASSERT_FALSE(t.g->AddRef(ctx, "object:a", B(1)));
  ASSERT_FALSE(t.g->AddRef(ctx, "object:b", B(1)));
  ASSERT_FALSE(t.g->AddRef(ctx, "object:b", B(1)));  // exists: no count
  ASSERT_FALSE(t.g->AddRef(ctx, "object:a", B(2)));
  ASSERT_FALSE(t.g->AddRef(ctx, "unreferenced", B(3)));
  ASSERT_FALSE(t.g->AddRef(ctx, "object:a", "text:x"));
  std::vector<RefEdge> unc{{"object:c", B(2), true}};
  ASSERT_FALSE(t.g->ApplyRefBatch(ctx, unc, {}));
  ASSERT_FALSE(t.g->RemoveRef(ctx, "object:a", B(2)));
  EXPECT_GT(t.flaky->failed, 0);
  auto net = t.g->Owners()->Take();
  EXPECT_EQ(net, (OwnerDelta{{B(1), 2}}));  // B(2): +1 -1 dropped
  EXPECT_TRUE(t.g->Owners()->Take().empty());
}

// A settlement whose transaction fails keeps the taken changes for the next one.
TEST(RefGraph, FailedSettlementKeepsCounts) {
  Graph t;
  t.g->CountOwnerEdges();
  ASSERT_FALSE(t.g->AddRef(ctx, "object:a", B(1)));
  ASSERT_FALSE(t.g->AddRef(ctx, "object:b", B(1)));
  t.flaky->fail_commit = [] { return true; };
  EXPECT_TRUE(t.g->SettleOwnerCounts(ctx));
  t.flaky->fail_commit = nullptr;
  ASSERT_FALSE(t.g->SettleOwnerCounts(ctx));
  EXPECT_EQ(*t.g->GetHolds(ctx, B(1)), 2u);
}

// ---- logs

TEST(Logs, YoungLogPassAndAdoptLog) {
  Graph t;
  auto& g = *t.g;
  EXPECT_TRUE(*g.ClaimYoungReady(ctx));
  EXPECT_TRUE(*g.YoungReady(ctx));
  ASSERT_FALSE(g.WithdrawYoungReady(ctx));
  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(1)));
  EXPECT_FALSE(*g.ClaimYoungReady(ctx));
  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(1)));  // nothing new: no record
  ASSERT_FALSE(g.AddRef(ctx, "object:o", "text:t"));  // no block: no record
  EXPECT_EQ(*g.YoungPosition(ctx), 1u);
  ASSERT_FALSE(g.AddRef(ctx, B(1), B(2)));  // B(1) changed
  EXPECT_EQ(*g.YoungPosition(ctx), 2u);
  ASSERT_FALSE(g.Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto r0 = g.ReadYoungRecordTx(c, tx, 0);
    EXPECT_THAT((*r0)->created, ElementsAre(B(1)));
    auto r1 = g.ReadYoungRecordTx(c, tx, 1);
    EXPECT_THAT((*r1)->created, IsEmpty());
    EXPECT_THAT((*r1)->changed, ElementsAre(B(1)));
    return nullptr;
  }));
  // No pass open: nothing logged.
  EXPECT_EQ(t.Dump().count("p"), 0u);
  ASSERT_FALSE(g.BeginBlockPass(ctx));
  ASSERT_FALSE(g.AddRef(ctx, "object:o", B(5)));
  ASSERT_FALSE(g.AddRef(ctx, B(6), B(5)));
  auto d = t.Dump();
  EXPECT_EQ(d["p"], std::string(15, '\0') + "\x02");
  std::string a1("a\0\0\0\0\0\0\0\x01", 9);
  EXPECT_EQ(d[a1], B(5).substr(6));
  // A pass that never ended is cleared by the next one, which continues the numbering.
  ASSERT_FALSE(g.BeginBlockPass(ctx));
  d = t.Dump();
  EXPECT_EQ(d["p"], std::string(7, '\0') + "\x02" + std::string(7, '\0') + "\x02");
  EXPECT_EQ(d.count(a1), 0u);
  ASSERT_FALSE(g.EndBlockPass(ctx));
  EXPECT_EQ(t.Dump().count("p"), 0u);

  // A legacy 8-byte marker: the next entry follows the highest "a" key.
  t.Set("p", std::string(8, '\0'));
  t.Set(std::string("a\0\0\0\0\0\0\0\x04", 9), B(1).substr(6));
  t.Set(std::string("a\0\0\0\0\0\0\0\x07", 9), B(1).substr(6));
  ASSERT_FALSE(g.AddRef(ctx, "object:o", B(9)));
  d = t.Dump();
  EXPECT_EQ(d[std::string("a\0\0\0\0\0\0\0\x08", 9)], B(9).substr(6));
  EXPECT_EQ(d["p"], std::string(7, '\0') + "\x04" + std::string(7, '\0') + "\x09");

  // A malformed head fails the writers that append.
  t.Set("g", std::string(15, '\0'));
  Error err = g.AddRef(ctx, "unreferenced", B(30));
  EXPECT_EQ(err.Message(), "malformed young log record");
}

// ---- sharing walk, settlement, releases and holds

TEST(Sharing, WalkRebuildsHoldCounts) {
  Graph t;
  auto& g = *t.g;
  EXPECT_EQ(g.BeginSharing(ctx)->Phase, SharingPhase::kNone);  // nothing tracked
  // C held by three parents and one object.
  for (uint8_t p : {1, 2, 3}) ASSERT_FALSE(g.AddRef(ctx, B(p), B(50)));
  ASSERT_FALSE(g.AddRef(ctx, "object:o", B(50)));
  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(50)));
  auto st = g.BeginSharing(ctx);
  ASSERT_EQ(st->Phase, SharingPhase::kHolds);
  // A child added behind the children cursor is counted by the write hook.
  bool hooked = false;
  for (int i = 0; i < 20 && st->Phase != SharingPhase::kNone; ++i) {
    if (st->Phase == SharingPhase::kIncoming && !hooked) {
      ASSERT_FALSE(g.AddRef(ctx, B(4), B(50)));  // 'c'+B(4) sorts before the cursor
      hooked = true;
    }
    st = g.WalkSharing(ctx, nullptr);
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(st->Phase, SharingPhase::kNone);
  EXPECT_EQ(*g.GetHolds(ctx, B(50)), 4u);
  auto d = t.Dump();
  for (const auto& [k, v] : d) EXPECT_NE(k[0], 's') << "sighted mark left";

  t.Set("w", "h");
  EXPECT_EQ(g.GetSharing(ctx).error().Message(), "sharing walk state is malformed");
}

TEST(Sharing, SettleAndResolveReleases) {
  Graph t;
  auto& g = *t.g;
  g.CountOwnerEdges();
  // R -> A -> C, R -> B -> C; R held by object:o.
  ASSERT_FALSE(g.AddRef(ctx, B(10), B(11)));
  ASSERT_FALSE(g.AddRef(ctx, B(10), B(12)));
  ASSERT_FALSE(g.AddRef(ctx, B(11), B(13)));
  ASSERT_FALSE(g.AddRef(ctx, B(12), B(13)));
  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(13)));
  ASSERT_FALSE(g.AddRef(ctx, "object:o", B(10)));
  ASSERT_FALSE(g.SettleOwnerCounts(ctx));
  // The first holder is free: +1 on R's first owner is a hold beyond one... the volume counts
  // holds beyond the first with AddHolds; undo the owner's +1 here by hand.
  EXPECT_EQ(*g.GetHolds(ctx, B(10)), 1u);
  ASSERT_TRUE(g.ChangeHolds(ctx, {{B(10), -1}}));
  ASSERT_TRUE(g.ChangeHolds(ctx, {{B(13), +1}}));  // two parents
  EXPECT_EQ(t.Dump()["h" + B(13).substr(6)], "\x01");

  ASSERT_FALSE(g.RemoveRef(ctx, "object:o", B(10)));
  ASSERT_FALSE(g.SettleOwnerCounts(ctx));
  EXPECT_EQ(*g.GetReleases(ctx, B(10)), 1u);
  std::vector<std::string> freed;
  ReleaseResult total;
  for (int i = 0; i < 10; ++i) {
    auto r = g.ResolveReleases(
        ctx, [] { return true; },
        [&](const std::string& b) {
          freed.push_back(b);
          return Error();
        });
    ASSERT_TRUE(r);
    total.Freed += r->Freed;
    if (r->Done) break;
  }
  EXPECT_THAT(freed, ElementsAre(B(10), B(11), B(12), B(13)));
  EXPECT_EQ(total.Freed, 4u);

  // Releases beyond the holders are underflows; a large hold count survives.
  t.Set("l" + B(20).substr(6), "\x03");
  t.Set("h" + B(20).substr(6), "\x01");
  t.Set("l" + B(21).substr(6), "\x02");
  t.Set("h" + B(21).substr(6), "\x05");
  auto r = g.ResolveReleases(
      ctx, [] { return false; }, [](const std::string&) { return Error(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Freed, 1u);
  EXPECT_EQ(r->Underflows, 1u);
  EXPECT_EQ(*g.GetHolds(ctx, B(21)), 3u);

  t.Set("h" + B(22).substr(6), std::string("\x05\x00", 2));
  EXPECT_EQ(g.GetHolds(ctx, B(22)).error().Message(),
            fmt::format("count h of {} is malformed", B(22)));

  // During the children stage settlement writes nothing and holds cannot change.
  t.Set("w", "c" + std::string(1, '\0'));
  ASSERT_FALSE(g.AddRef(ctx, "object:p", B(30)));
  ASSERT_FALSE(g.SettleOwnerCounts(ctx));
  EXPECT_EQ(*g.GetHolds(ctx, B(30)), 0u);
  EXPECT_EQ(g.ChangeHolds(ctx, {{B(30), 0}}).error(), ErrSharedCountsIncomplete());
  std::vector<std::string> holds{B(30)};
  ASSERT_FALSE(g.AddHolds(ctx, holds));
  EXPECT_EQ(*g.GetHolds(ctx, B(30)), 0u);
}

// A removal counted while a sharing walk runs, or before it began, and settled after it ends, is
// never applied on top of the counts the walk rebuilt: block b, held by object:s and object:t and
// holding c, keeps t's hold whenever s goes; once t goes too, b and then c are freed.
TEST(Sharing, RemovalsAroundAWalkKeepCountsExact) {
  const std::string b = B(40), c = B(41);
  enum class When { kBeforeWalk, kFirstStage, kIncomingAhead, kIncomingBehind };
  struct Case {
    const char* name;
    When when;
    bool settle_during_walk;
  } cases[] = {
      {"before the walk", When::kBeforeWalk, false},
      {"first stage", When::kFirstStage, false},
      {"first stage, settled during the walk", When::kFirstStage, true},
      {"incoming stage, ahead of the cursor", When::kIncomingAhead, false},
      {"incoming stage, behind the cursor", When::kIncomingBehind, false},
      {"incoming stage, behind the cursor, settled during the walk", When::kIncomingBehind, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Graph t;
    auto& g = *t.g;
    g.CountOwnerEdges();
    ASSERT_FALSE(g.AddRef(ctx, b, c));
    ASSERT_FALSE(g.AddRef(ctx, "unreferenced", c));
    ASSERT_FALSE(g.AddRef(ctx, "object:s", b));
    ASSERT_FALSE(g.AddRef(ctx, "object:t", b));
    auto walk_to_end = [&] {
      for (int i = 0; i < 100; ++i) {
        auto st = g.WalkSharing(ctx, [] { return true; });
        ASSERT_TRUE(st);
        if (st->Phase == SharingPhase::kNone) return;
      }
      FAIL() << "walk did not end";
    };
    ASSERT_EQ(g.BeginSharing(ctx)->Phase, SharingPhase::kHolds);
    walk_to_end();
    ASSERT_FALSE(g.SettleOwnerCounts(ctx));  // the adds of the set-up, counted by the walk
    ASSERT_EQ(*g.GetHolds(ctx, b), 1u);

    std::vector<std::string> freed;
    auto resolve = [&] {
      for (int i = 0; i < 20; ++i) {
        auto r = g.ResolveReleases(
            ctx, [] { return false; },
            [&](const std::string& n) {
              freed.push_back(n);
              return Error();
            });
        ASSERT_TRUE(r);
        if (r->Done) return;
      }
    };
    const std::string s_key = GraphKey(kKindIncoming, {b, "object:s"});
    if (tc.when == When::kBeforeWalk) {
      ASSERT_FALSE(g.RemoveRef(ctx, "object:s", b));
    }
    auto st = g.RecountSharing(ctx);
    ASSERT_EQ(st->Phase, SharingPhase::kHolds);
    if (tc.when == When::kFirstStage) {
      ASSERT_FALSE(g.RemoveRef(ctx, "object:s", b));
    }
    if (tc.when == When::kIncomingAhead || tc.when == When::kIncomingBehind) {
      for (int i = 0; i < 100; ++i) {
        st = g.WalkSharing(ctx, [] { return true; });
        ASSERT_TRUE(st);
        if (st->Phase != SharingPhase::kIncoming) continue;
        if (tc.when == When::kIncomingAhead || s_key < st->cursor) break;
      }
      ASSERT_EQ(st->Phase, SharingPhase::kIncoming);
      ASSERT_FALSE(g.RemoveRef(ctx, "object:s", b));
    }
    if (tc.settle_during_walk) {
      ASSERT_FALSE(g.SettleOwnerCounts(ctx));
    }
    walk_to_end();
    ASSERT_FALSE(g.SettleOwnerCounts(ctx));
    resolve();
    EXPECT_THAT(freed, IsEmpty());
    EXPECT_EQ(*g.GetHolds(ctx, b), 0u);

    ASSERT_FALSE(g.RemoveRef(ctx, "object:t", b));
    ASSERT_FALSE(g.SettleOwnerCounts(ctx));
    resolve();
    EXPECT_THAT(freed, ElementsAre(b, c));
  }
}

// A settlement that fails keeps its changes only while no walk began meanwhile.
TEST(Sharing, FailedSettlementAcrossAWalkStartDropsItsChanges) {
  Graph t;
  auto& g = *t.g;
  g.CountOwnerEdges();
  ASSERT_FALSE(g.AddRef(ctx, "unreferenced", B(40)));
  ASSERT_FALSE(g.AddRef(ctx, "object:s", B(40)));
  ASSERT_FALSE(g.AddRef(ctx, "object:t", B(40)));
  ASSERT_FALSE(g.SettleOwnerCounts(ctx));
  ASSERT_FALSE(g.RemoveRef(ctx, "object:s", B(40)));
  // The settlement runs optimistically, so that a walk can begin while it commits; every commit
  // of it fails.
  bool begun = false, beginning = false;
  t.flaky->fail_commit = [&] {
    if (beginning) return false;
    if (!begun) {
      begun = beginning = true;
      EXPECT_EQ(g.BeginSharing(ctx)->Phase, SharingPhase::kHolds);
      beginning = false;
    }
    return true;
  };
  EXPECT_TRUE(g.SettleOwnerCounts(kvtx::WithOptimistic(ctx)));
  t.flaky->fail_commit = nullptr;
  EXPECT_TRUE(g.Owners()->Take().empty());
}

TEST(Holds, ChangeHoldsAndResolveDeaths) {
  Graph t;
  auto& g = *t.g;
  t.Set("h" + B(1).substr(6), "\x02");
  auto u = g.ChangeHolds(ctx, {{B(1), -3}});
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(t.Dump().count("h" + B(1).substr(6)), 0u);
  EXPECT_EQ(g.ChangeHolds(ctx, {{"text", 1}}).error().Message(),
            "hold on \"text\", which is not a block");

  // R removed, children A < B, both with child C.
  ASSERT_FALSE(g.AddRef(ctx, B(10), B(11)));
  ASSERT_FALSE(g.AddRef(ctx, B(10), B(12)));
  ASSERT_FALSE(g.AddRef(ctx, B(11), B(13)));
  ASSERT_FALSE(g.AddRef(ctx, B(12), B(13)));
  t.Set("h" + B(13).substr(6), "\x02");
  Replacements repl;
  repl.Removed.push_back(Ref(10));
  std::vector<std::pair<std::string, bool>> visits;
  auto visit = [&](const std::string& n, bool dead) {
    visits.push_back({n, dead});
    return Error();
  };
  auto ch = g.ResolveDeaths(ctx, nullptr, repl, visit);
  ASSERT_TRUE(ch);
  EXPECT_THAT(visits, ElementsAre(std::pair{B(10), true}, std::pair{B(12), true},
                                  std::pair{B(11), true}, std::pair{B(13), false}));
  EXPECT_EQ(*ch, (HoldChanges{{B(13), -2}}));
  t.Set("h" + B(13).substr(6), "\x01");
  visits.clear();
  ch = g.ResolveDeaths(ctx, nullptr, repl, visit);
  EXPECT_TRUE(ch->empty());
  EXPECT_EQ(visits.back(), (std::pair{B(13), true}));
}

// ---- recording store

// A graph that records the batches it is given and fails the ones a test asks for.
class RecordingGraph final : public RefGraphOps {
 public:
  explicit RecordingGraph(std::shared_ptr<RefGraph> g) : g_(std::move(g)) {}
  std::vector<std::pair<std::vector<RefEdge>, std::vector<RefEdge>>> batches;
  std::function<Error()> fail;

  Error ApplyRefBatch(const Context& c, std::span<const RefEdge> a,
                      std::span<const RefEdge> r) override {
    batches.push_back({{a.begin(), a.end()}, {r.begin(), r.end()}});
    if (fail) {
      if (Error e = fail()) return e;
    }
    return g_->ApplyRefBatch(c, a, r);
  }
  Error AddBlockRef(const Context& c, const BlockRef* a, const BlockRef* b) override {
    return g_->AddBlockRef(c, a, b);
  }
  Error AddObjectRoot(const Context& c, std::string_view k, const BlockRef* r) override {
    return g_->AddObjectRoot(c, k, r);
  }
  Error AddRef(const Context& c, const std::string& s, const std::string& o) override {
    return g_->AddRef(c, s, o);
  }
  Error Close() override { return nullptr; }
  Result<std::vector<std::string>> GetIncomingRefs(const Context& c,
                                                   const std::string& n) override {
    return g_->GetIncomingRefs(c, n);
  }
  Result<std::vector<std::string>> GetOutgoingRefs(const Context& c,
                                                   const std::string& n) override {
    return g_->GetOutgoingRefs(c, n);
  }
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context& c) override {
    return g_->GetUnreferencedNodes(c);
  }
  Result<bool> HasIncomingRefs(const Context& c, const std::string& n) override {
    return g_->HasIncomingRefs(c, n);
  }
  Result<bool> HasIncomingRefsExcluding(const Context& c, const std::string& n,
                                        std::span<const std::string> e) override {
    return g_->HasIncomingRefsExcluding(c, n, e);
  }
  Result<std::vector<std::string>> RemoveNodeRefs(const Context& c, const std::string& n,
                                                  bool m) override {
    return g_->RemoveNodeRefs(c, n, m);
  }
  Error RemoveObjectRoot(const Context& c, std::string_view k, const BlockRef* r) override {
    return g_->RemoveObjectRoot(c, k, r);
  }
  Error RemoveRef(const Context& c, const std::string& s, const std::string& o) override {
    return g_->RemoveRef(c, s, o);
  }

 private:
  std::shared_ptr<RefGraph> g_;
};

struct Recorded {
  Graph t;
  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  std::shared_ptr<RecordingGraph> rg = std::make_shared<RecordingGraph>(t.g);

  std::shared_ptr<GCStoreOps> Store(std::string parent) {
    return std::make_shared<GCStoreOps>(mem, rg, std::move(parent));
  }
};

PutOpts WithRefs(std::initializer_list<uint8_t> refs, bool known) {
  PutOpts o;
  for (uint8_t r : refs) o.refs.emplace_back(Ref(r));
  o.refs_known = known;
  return o;
}

TEST(GCStore, FlushedEdges) {
  Recorded r;
  auto s = r.Store("bucket:q");
  PutOpts o = WithRefs({1, 2}, false);
  auto put = s->PutBlock(ctx, "x-data", &o);
  ASSERT_TRUE(put);
  std::string x = BlockIRI(&put->ref);
  ASSERT_FALSE(s->FlushPending(ctx));
  ASSERT_EQ(r.rg->batches.size(), 1u);
  EXPECT_THAT(r.rg->batches[0].first,
              ElementsAre(RefEdge{"bucket:q", x, true}, RefEdge{"unreferenced", x, false},
                          RefEdge{x, B(1), false}, RefEdge{x, B(2), false}));
  EXPECT_THAT(r.rg->batches[0].second,
              ElementsAre(RefEdge{"bucket:q", B(1), true}, RefEdge{"bucket:q", B(2), true}));

  // No parent.
  auto np = r.Store("");
  PutOpts o2 = WithRefs({3}, false);
  auto put2 = np->PutBlock(ctx, "y-data", &o2);
  std::string y = BlockIRI(&put2->ref);
  ASSERT_FALSE(np->FlushPending(ctx));
  EXPECT_THAT(r.rg->batches[1].first,
              ElementsAre(RefEdge{"unreferenced", y, true}, RefEdge{y, B(3), false}));
  EXPECT_THAT(r.rg->batches[1].second, ElementsAre(RefEdge{"unreferenced", B(3), true}));

  // A re-put with known references, twice before one flush: each edge once.
  PutOpts o3 = WithRefs({1}, true);
  ASSERT_TRUE(s->PutBlock(ctx, "x-data", &o3));
  ASSERT_TRUE(s->PutBlock(ctx, "x-data", &o3));
  ASSERT_FALSE(s->FlushPending(ctx));
  EXPECT_THAT(r.rg->batches[2].first,
              ElementsAre(RefEdge{"bucket:q", x, true}, RefEdge{"unreferenced", x, false},
                          RefEdge{x, B(1), false}));
  EXPECT_THAT(r.rg->batches[2].second, ElementsAre(RefEdge{"bucket:q", B(1), true}));

  // A release, then a put of the same block before the flush: the release is gone.
  ASSERT_FALSE(s->RmBlock(ctx, put->ref));
  ASSERT_TRUE(s->PutBlock(ctx, "x-data", nullptr));
  ASSERT_FALSE(s->FlushPending(ctx));
  EXPECT_THAT(r.rg->batches[3].first, ElementsAre(RefEdge{"bucket:q", x, true}));
  EXPECT_THAT(r.rg->batches[3].second, IsEmpty());
  ASSERT_FALSE(s->RmBlock(ctx, put->ref));
  ASSERT_FALSE(s->FlushPending(ctx));
  EXPECT_THAT(r.rg->batches[4].first, ElementsAre(RefEdge{"bucket:q", x, false}));
  EXPECT_THAT(r.rg->batches[4].second, ElementsAre(RefEdge{"bucket:q", x, false}));
  // With no parent a release records nothing.
  ASSERT_FALSE(np->RmBlock(ctx, put->ref));
  ASSERT_FALSE(np->FlushPending(ctx));
  EXPECT_EQ(r.rg->batches.size(), 5u);
  // The inner store keeps the block.
  EXPECT_TRUE(*r.mem->GetBlockExists(ctx, put->ref));
}

// A pin through a bucket's store reaches the retaining store below it and holds there; over a
// store that retains nothing the store says so instead of pretending.
TEST(GCStore, RootRetentionReachesTheWrappedStore) {
  Graph t;
  auto log = std::make_shared<storetest::LogStore>(true);
  auto s = std::make_shared<GCStoreOps>(log, t.g, "bucket:q");
  EXPECT_TRUE(SupportedRetainer(s.get()));
  EXPECT_TRUE(KeepsHoldCounts(s.get()));
  BlockRef root = Ref(5);
  auto pin = PinRoot(ctx, s.get(), &root);
  ASSERT_TRUE(pin);
  (*pin)();
  std::vector<BlockRef> roots{root};
  ASSERT_FALSE(ReleaseRoots(ctx, s.get(), roots));
  ASSERT_FALSE(MarkRootsComplete(ctx, s.get(), roots));
  EXPECT_THAT(*RootsComplete(ctx, s.get(), roots), ElementsAre(true));
  std::string r = storetest::Text(root);
  EXPECT_THAT(log->TakeLog(),
              ElementsAre("pin:" + r, "unpin:" + r, "release:" + r, "complete:1"));
  // A read view keeps the capability.
  auto view = s->BeginReadOperation(ctx);
  ASSERT_TRUE(view);
  EXPECT_TRUE(SupportedRetainer(view->store.get()));

  auto plain = std::make_shared<GCStoreOps>(std::make_shared<storetest::LogStore>(false), t.g,
                                            "bucket:q");
  EXPECT_FALSE(SupportedRetainer(plain.get()));
  EXPECT_FALSE(KeepsHoldCounts(plain.get()));
}

// A block that is stored but garbage answers a put with "existed"; a pass that sweeps it before
// the put's flush must not leave the bucket claiming a block that is gone.
TEST(GCStore, FlushPutsBackWhatAPassSweptBeforeIt) {
  Graph t;
  auto mem = std::make_shared<MemStore>();
  ASSERT_FALSE(t.g->AddRef(ctx, std::string(kGCRoot), "bucket:q"));
  auto s = std::make_shared<GCStoreOps>(mem, t.g, "bucket:q");
  auto put_tree = [&](bool want_existed) -> BlockRef {
    PutOpts leaf;
    leaf.refs_known = true;
    auto c = s->PutBlock(ctx, "c-data", &leaf);
    EXPECT_TRUE(c);
    PutOpts top;
    top.refs_known = true;
    top.refs.emplace_back(CloneRef(c->ref));
    auto x = s->PutBlock(ctx, "x-data", &top);
    EXPECT_TRUE(x);
    EXPECT_EQ(c->existed, want_existed);
    EXPECT_EQ(x->existed, want_existed);
    return CloneRef(x->ref);
  };
  BlockRef x = put_tree(false);
  ASSERT_FALSE(s->FlushPending(ctx));
  ASSERT_FALSE(s->RmBlock(ctx, x));
  ASSERT_FALSE(s->FlushPending(ctx));  // x and its child are garbage, still stored
  put_tree(true);
  Collector c(t.g, mem);
  auto [st, err] = c.Collect(ctx, true, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(st.BlocksSwept, 2);
  ASSERT_FALSE(s->FlushPending(ctx));
  EXPECT_EQ(mem->Len(), 2u);
  EXPECT_TRUE(*mem->GetBlockExists(ctx, x));
  // The bucket claims the top block only, as after the first flush.
  BlockRef c_ref = *BuildBlockRef("c-data", nullptr);
  auto c_in = t.g->GetIncomingRefs(ctx, BlockIRI(&c_ref));
  ASSERT_TRUE(c_in);
  EXPECT_THAT(*c_in, ElementsAre("unreferenced"));
  EXPECT_THAT(*t.g->GetIncomingRefs(ctx, BlockIRI(&x)),
              ::testing::UnorderedElementsAre("unreferenced", "bucket:q"));
  // Held again: the next pass sweeps nothing.
  std::tie(st, err) = Collector(t.g, mem).Collect(ctx, true, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(st.BlocksSwept, 0);
  EXPECT_EQ(mem->Len(), 2u);
}

TEST(GCStore, DeferredFlushRebufferAndReads) {
  Recorded r;
  auto s = r.Store("bucket:q");
  s->BeginDeferFlush();
  s->BeginDeferFlush();
  ASSERT_TRUE(s->PutBlock(ctx, "a", nullptr));
  ASSERT_FALSE(s->FlushPending(ctx));
  ASSERT_FALSE(s->EndDeferFlush(ctx));
  EXPECT_TRUE(r.rg->batches.empty());
  ASSERT_FALSE(s->EndDeferFlush(ctx));
  EXPECT_EQ(r.rg->batches.size(), 1u);
  EXPECT_EQ(s->EndDeferFlush(ctx).Message(),
            "block gc: EndDeferFlush called more than BeginDeferFlush");

  // A batch that fails after a partial commit: the remainder goes out first, on its own.
  std::vector<RefEdge> rem_adds{{"object:r", "text:1"}}, rem_rms{{"object:r", "text:2"}};
  r.rg->fail = [&] { return NewBatchRemainderError(errors::New("boom"), rem_adds, rem_rms); };
  ASSERT_TRUE(s->PutBlock(ctx, "b", nullptr));
  Error err = s->FlushPending(ctx);
  EXPECT_EQ(err.Message(), "flush ref batch: apply ref batch after partial commit: boom");
  r.rg->fail = nullptr;
  ASSERT_TRUE(s->PutBlock(ctx, "c", nullptr));
  size_t before = r.rg->batches.size();
  ASSERT_FALSE(s->FlushPending(ctx));
  ASSERT_EQ(r.rg->batches.size(), before + 2);
  EXPECT_EQ(r.rg->batches[before].first, rem_adds);
  EXPECT_EQ(r.rg->batches[before].second, rem_rms);
  EXPECT_EQ(r.rg->batches[before + 1].first.size(), 2u);  // only c's edges

  // A batch with a tombstone in the middle.
  std::vector<PutBatchEntry> entries(3);
  entries[0].Ref = *BuildBlockRef("e0", nullptr);
  entries[0].Data = "e0";
  entries[1].Ref = Ref(77);
  entries[1].Tombstone = true;
  entries[2].Ref = *BuildBlockRef("e2", nullptr);
  entries[2].Data = "e2";
  auto flags = s->PutBlockBatch(ctx, entries);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(r.mem->Len(), 5u);  // a, b, c, e0, e2

  // A block the graph does not track, with a buffered reference, reads with known refs.
  PutOpts o = WithRefs({9}, false);
  auto put = s->PutBlock(ctx, "d", &o);
  auto got = s->GetStoredBlock(ctx, put->ref);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->RefsKnown);
  ASSERT_EQ((*got)->Refs.size(), 1u);
  EXPECT_TRUE(EqualsRef((*got)->Refs[0].get(), &entries[1].Ref) == false);
  EXPECT_EQ(BlockIRI((*got)->Refs[0].get()), B(9));

  // A cache fill of an existing block with unknown references records nothing.
  ASSERT_FALSE(s->FlushPending(ctx));
  size_t n = r.rg->batches.size();
  PutOpts cf;
  cf.cache_fill = true;
  ASSERT_TRUE(s->PutBlock(ctx, "d", &cf));
  ASSERT_FALSE(s->FlushPending(ctx));
  EXPECT_EQ(r.rg->batches.size(), n);
}

// ---- collector

class ManualClock {
 public:
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  Collector::NowFn Fn() {
    return [this] { return now; };
  }
};

TEST(Collector, QueueBlocksAndRemoveBlocksFalse) {
  Graph t;
  auto mem = std::make_shared<MemStore>();
  auto gc = std::make_shared<GCStoreOps>(mem, t.g, "bucket:b");
  ASSERT_FALSE(t.g->AddRef(ctx, "gcroot", "bucket:b"));
  PutOpts leaf;
  leaf.refs_known = true;
  auto l = gc->PutBlock(ctx, "leaf", &leaf);
  PutOpts o;
  o.refs.emplace_back(l->ref);
  o.refs_known = true;
  auto root = gc->PutBlock(ctx, "root", &o);
  auto lone = gc->PutBlock(ctx, "lone", &leaf);
  ASSERT_FALSE(gc->FlushPending(ctx));
  ASSERT_FALSE(gc->RmBlock(ctx, lone->ref));
  ASSERT_FALSE(gc->FlushPending(ctx));
  // A queued text node that is held again stays queued.
  ASSERT_FALSE(t.g->AddRef(ctx, "unreferenced", "object:held"));
  ASSERT_FALSE(t.g->AddRef(ctx, "gcroot", "object:held"));
  ASSERT_FALSE(t.g->AddRef(ctx, "unreferenced", "object:gone"));

  Collector c(t.g, mem);
  auto [st, err] = c.Collect(ctx, false, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(st.NodesSwept, 2);  // object:gone and the lone block's records
  EXPECT_EQ(st.BlocksSwept, 1);
  EXPECT_EQ(st.RemoveBlockCount, 0);
  EXPECT_EQ(st.BlockPasses, 1);
  EXPECT_THAT(*t.g->GetUnreferencedNodes(ctx), ElementsAre("object:held"));
  EXPECT_TRUE(*mem->GetBlockExists(ctx, lone->ref));

  ASSERT_FALSE(gc->RmBlock(ctx, root->ref));
  ASSERT_FALSE(gc->FlushPending(ctx));
  std::tie(st, err) = c.Collect(ctx, true, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(st.RemoveBlockCount, 2);
  EXPECT_FALSE(*mem->GetBlockExists(ctx, root->ref));
  EXPECT_FALSE(*mem->GetBlockExists(ctx, l->ref));

  setenv("CINDERMOOR_BLOCK_GC", "off", 1);
  std::tie(st, err) = c.Collect(ctx, true, {});
  EXPECT_EQ(st.UnreferencedNodeCount, 0);
  EXPECT_EQ(st.BlockPasses, 0);
  setenv("CINDERMOOR_BLOCK_GC", "OFF", 1);
  std::tie(st, err) = c.Collect(ctx, true, {});
  EXPECT_EQ(st.BlockPasses, 1);
  unsetenv("CINDERMOOR_BLOCK_GC");
}

TEST(Collector, UnknownBlocksSweepNothing) {
  Graph t;
  auto mem = std::make_shared<MemStore>();
  ASSERT_FALSE(t.g->AddRef(ctx, "object:o", B(1)));  // B(1) has no children record
  ASSERT_FALSE(t.g->AddRef(ctx, "unreferenced", B(2)));
  Collector c(t.g, mem);
  auto [st, err] = c.Collect(ctx, true, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(st.UnknownBlocks, 1);
  EXPECT_EQ(st.UnreachedBlocks, 1);
  EXPECT_EQ(st.BlocksSwept, 0);
  EXPECT_THAT(st.UnknownNamers, ElementsAre("object:o"));
}

// An atomic store that counts the chunks it is given; it reports one node swept per chunk of
// the first read of the queue and removes nothing.
class CountingAtomic final : public testing::OverMem, public AtomicSweepStore {
 public:
  std::vector<size_t> chunks;
  Error SweepUnreachedBlocks(const Context&, RefGraphOps&, Stats&) override { return nullptr; }
  Result<std::vector<std::string>> SweepUnreferenced(const Context&, RefGraphOps&,
                                                     std::span<const std::string> nodes) override {
    chunks.push_back(nodes.size());
    if (chunks.size() > 3) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(nodes[0])};
  }
};

TEST(Collector, AtomicChunksAndSchedule) {
  Graph t;
  std::vector<RefEdge> adds;
  for (int i = 0; i < 10000; ++i) adds.push_back({"unreferenced", "n" + std::to_string(i)});
  ASSERT_FALSE(t.g->ApplyRefBatch(ctx, adds, {}));
  auto store = std::make_shared<CountingAtomic>();
  ManualClock clock;
  Collector c(t.g, store);
  c.SetClock(clock.Fn());
  auto [st, err] = c.Collect(ctx, true, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(store->chunks, (std::vector<size_t>{4096, 4096, 1808, 4096, 4096, 1808}));
  // With a budget already spent the pass stops after the first chunk.
  store->chunks.clear();
  clock.now += std::chrono::seconds(1);
  Collector c2(t.g, store);
  c2.SetClock([&] { return clock.now += std::chrono::seconds(1); });
  std::tie(st, err) = c2.Collect(ctx, true, std::chrono::milliseconds(1));
  EXPECT_TRUE(st.More);
  EXPECT_EQ(store->chunks, (std::vector<size_t>{4096}));

  // Schedule: the mark interval backs off while marks find little garbage.
  const auto minute = std::chrono::minutes(1);
  c.SetMarkInterval(15 * minute, {});
  EXPECT_EQ(c.NextMark(), clock.now + 15 * minute);
  c.SetMarkInterval(15 * minute, clock.now + 20 * 15 * minute);
  EXPECT_EQ(c.NextMark(), clock.now + 8 * 15 * minute);
}

}  // namespace
}  // namespace db::block::gc
