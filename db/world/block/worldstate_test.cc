#include "db/world/block/worldstate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "db/block/blockref.h"
#include "db/block/memstore.h"
#include "db/world/access.h"
#include "db/world/batch.h"
#include "db/world/change.h"
#include "net/peer/id.h"
#include "db/world/block/worldtx.h"
#include "db/world/mock/mock.h"
#include "db/world/path.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"
#include "db/world/types/types.h"

namespace db::world::block {
namespace {

using base::context::Background;
using testing::Q;

// A world kept in a memory block store, opened at its last committed root.
struct Stored {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  std::shared_ptr<testing::MemWorld> storage = testing::MemWorld::New();
  bk::RefPtr root;

  WorldStatePtr Open(bool write = true) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, root, nullptr);
    WorldStateOptions o;
    o.write = write;
    o.btx = tx;
    o.root = cur;
    o.store = store;
    o.lookup = mock::LookupMockOp;
    o.storage = storage;
    auto ws = WorldState::New(Background(), std::move(o));
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? *ws : nullptr;
  }
  void Commit(WorldState& ws) {
    ASSERT_FALSE(ws.Commit(Background()));
    root = ws.GetRootRef();
  }
};

uint64_t Seqno(WorldState& ws) { return *ws.GetSeqno(Background()); }

std::vector<std::string> Keys(world::WorldState& ws, bool reversed = false) {
  std::vector<std::string> out;
  auto it = ws.IterateObjects(Background(), "", reversed);
  while (it->Next()) out.push_back(it->Key());
  EXPECT_FALSE(it->Err());
  it->Close();
  return out;
}

TEST(BlockWorldState, ChangesRunIntoEntriesAndCommitStamps) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  EXPECT_EQ(Seqno(*ws), 0u);
  ASSERT_TRUE(ws->CreateObject(ctx, "a", nullptr));
  ASSERT_TRUE(ws->CreateObject(ctx, "b", nullptr));
  for (auto q : {Q("<a>", "<p>", "<b>"), Q("<b>", "<p>", "<a>"), Q("<a>", "<q>", "<a>")}) {
    ASSERT_FALSE(ws->SetGraphQuad(ctx, q));
  }
  EXPECT_EQ(Seqno(*ws), 2u);
  s.Commit(*ws);
  EXPECT_EQ(Seqno(*ws), 2u);
  auto root = ws->GetRoot(ctx);
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->last_change);
  EXPECT_EQ((*root)->last_change->rec.seqno, 2u);
  EXPECT_EQ((*root)->last_change->rec.change_type, WorldChange_GRAPH_SET);
  EXPECT_EQ((*root)->last_change->change_batch->rec.total_size, 3u);

  // Reopened at the new root: objects, their stamps and the graph are there.
  auto again = s.Open(false);
  EXPECT_EQ(Seqno(*again), 2u);
  EXPECT_EQ(Keys(*again), (std::vector<std::string>{"a", "b"}));
  auto a = again->GetObject(ctx, "a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(*GetObjectModSeqno(ctx, **a), ModSeqnoEnabled() ? 2u : 0u);
  EXPECT_EQ((*a)->GetRootRef(ctx)->rev, 1u);
  EXPECT_EQ(again->LookupGraphQuads(ctx, Q("<a>", "", ""), 0)->size(), 2u);
  EXPECT_EQ(again->LookupGraphQuads(ctx, Q("<a>", "", ""), 1)->size(), 1u);
  EXPECT_EQ(again->CreateObject(ctx, "c", nullptr).error(), ErrReadOnly());
  EXPECT_EQ(again->Commit(ctx), ErrReadOnly());
}

TEST(BlockWorldState, ObjectsCreateRenameDeleteAndIterate) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  for (const char* k : {"a", "a/b", "a/b/c", "ab", "z"}) ASSERT_TRUE(ws->CreateObject(ctx, k, nullptr));
  EXPECT_EQ(ws->CreateObject(ctx, "a", nullptr).error(), ErrObjectExists());
  EXPECT_EQ(Keys(*ws), (std::vector<std::string>{"a", "a/b", "a/b/c", "ab", "z"}));
  EXPECT_EQ(Keys(*ws, true), (std::vector<std::string>{"z", "ab", "a/b/c", "a/b", "a"}));

  // Revisions: a root reference equal to the stored one changes nothing.
  auto z = ws->GetObject(ctx, "z");
  ASSERT_TRUE(z && *z);
  EXPECT_EQ(*(*z)->IncrementRev(ctx), 2u);
  EXPECT_EQ(*(*z)->IncrementRev(ctx), 3u);
  const uint64_t before = Seqno(*ws);
  EXPECT_EQ(*(*z)->SetRootRef(ctx, ObjectRef()), 3u);
  EXPECT_EQ(Seqno(*ws), before);

  EXPECT_EQ(ws->RenameObject(ctx, "a", "a/x", true).error(), ErrObjectExists());
  ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<a/b>", "<p>", "<a/b>")));
  auto moved = ws->RenameObject(ctx, "a", "x", true);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved)->GetKey(), "x");
  EXPECT_EQ(Keys(*ws), (std::vector<std::string>{"ab", "x", "x/b", "x/b/c", "z"}));
  // The quad naming a descendant on both ends was rewritten once.
  EXPECT_EQ(ws->LookupGraphQuads(ctx, Q("<x/b>", "", "<x/b>"), 0)->size(), 1u);
  EXPECT_TRUE(ws->LookupGraphQuads(ctx, Q("<a/b>", "", ""), 0)->empty());

  ASSERT_TRUE(ws->CreateObject(ctx, "x/b/b", nullptr));
  EXPECT_EQ(ws->RenameObject(ctx, "x/b", "x", true).error(), ErrObjectExists());
  EXPECT_EQ(ws->RenameObject(ctx, "x/b", "", false).error(), ErrEmptyObjectKey());
  auto same = ws->RenameObject(ctx, "z", "z", false);
  ASSERT_TRUE(same);

  EXPECT_FALSE(*ws->DeleteObject(ctx, "missing"));
  ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<ab>", "<p>", "<z>")));
  EXPECT_TRUE(*ws->DeleteObject(ctx, "ab"));
  EXPECT_FALSE(*ws->HasObject(ctx, "ab"));
  EXPECT_TRUE(ws->LookupGraphQuads(ctx, Q("", "", "<z>"), 0)->empty());
  EXPECT_TRUE(*ws->PurgeObject(ctx, "z"));
  EXPECT_FALSE(*ws->PurgeObject(ctx, "z"));

  auto refs = ws->GetObjectRootRefsBatch(ctx, {"x", "missing"});
  ASSERT_TRUE(refs);
  EXPECT_TRUE((*refs)[0].exists);
  EXPECT_FALSE((*refs)[1].exists);
  EXPECT_EQ((*refs)[1].rev, 0u);
  s.Commit(*ws);
  EXPECT_EQ(Keys(*s.Open(false)), (std::vector<std::string>{"x", "x/b", "x/b/b", "x/b/c"}));
}

TEST(BlockWorldState, GraphInsertionsAreCheckedFirst) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  ASSERT_TRUE(ws->CreateObject(ctx, "a", nullptr));
  ASSERT_TRUE(ws->CreateObject(ctx, "b", nullptr));
  const uint64_t before = Seqno(*ws);
  auto q = Q("<a>", "<p>", "<b>");
  Error dup = ws->InsertGraphQuads(ctx, {q, q});
  EXPECT_EQ(dup.Message(), "add <a> -- <p> -> <b>: quad exists");
  EXPECT_EQ(ws->InsertGraphQuads(ctx, {Q("<a>", "<p>", "<missing>")}), ErrObjectNotFound());
  EXPECT_TRUE(ws->InsertGraphQuads(ctx, {Q("<a>", "<p>", "\"literal\"")}));
  EXPECT_EQ(Seqno(*ws), before);
  ASSERT_FALSE(ws->InsertGraphQuads(ctx, {q}));
  EXPECT_TRUE(base::errors::Is(ws->InsertGraphQuads(ctx, {q}), quadstore::ErrQuadExists()));
  EXPECT_FALSE(ws->SetGraphQuad(ctx, q));
  EXPECT_FALSE(ws->DeleteGraphQuad(ctx, Q("<b>", "<p>", "<a>")));
  EXPECT_EQ(Seqno(*ws), before + 1);

  // Path queries and listings by type go through the quad store.
  ASSERT_FALSE(types::SetObjectType(ctx, *ws, "a", "thing"));
  ASSERT_FALSE(types::SetObjectType(ctx, *ws, "b", "thing"));
  auto listed = ws->ListObjectsWithType(ctx, "thing", "", 10);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->keys.size(), 2u);
  EXPECT_EQ(*types::GetObjectType(ctx, *ws, "a"), "thing");
  s.Commit(*ws);
  auto ro = s.Open(false);
  EXPECT_EQ(ro->ListObjectsWithType(ctx, "thing", "", 10)->keys.size(), 2u);
}

TEST(BlockWorldState, ChangelogOffOnlyCounts) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  ASSERT_TRUE(ws->CreateObject(ctx, "a", nullptr));
  s.Commit(*ws);
  EXPECT_TRUE(*ws->SetChangelogDisabled(ctx, true));
  EXPECT_FALSE(*ws->SetChangelogDisabled(ctx, true));
  auto a = ws->GetObject(ctx, "a");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*a)->IncrementRev(ctx));
  EXPECT_EQ(Seqno(*ws), 5u);
  s.Commit(*ws);
  auto root = ws->GetRoot(ctx);
  EXPECT_EQ((*root)->last_change->rec.seqno, 5u);
  EXPECT_FALSE((*root)->last_change->change_batch);
  EXPECT_FALSE((*root)->rec.prev_changes);
}

TEST(BlockWorldState, LogSegmentsOf1024) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  auto a = ws->CreateObject(ctx, "a", nullptr);
  ASSERT_TRUE(a);
  // Alternating types make one entry per change: 1 + 1024 entries.
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE((*a)->IncrementRev(ctx));
    ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<a>", "<p" + std::to_string(i) + ">", "<a>")));
  }
  EXPECT_EQ(Seqno(*ws), 1025u);
  s.Commit(*ws);
  auto root = ws->GetRoot(ctx);
  EXPECT_EQ((*root)->last_change->rec.seqno, 1025u);
  EXPECT_FALSE((*root)->last_change->rec.prev_ref);
  EXPECT_TRUE((*root)->rec.prev_changes);
}

TEST(BlockWorldState, WaitersAndDiscard) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  Result<uint64_t> got = 0;
  std::thread waiter([&] { got = ws->WaitSeqno(ctx, 2); });
  ASSERT_TRUE(ws->CreateObject(ctx, "a", nullptr));
  auto a = ws->GetObject(ctx, "a");
  ASSERT_TRUE((*a)->IncrementRev(ctx));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);
  std::thread late([&] { got = ws->WaitSeqno(ctx, 10); });
  ws->Discard();
  late.join();
  EXPECT_EQ(got.error(), ErrDiscarded());
  ws->Discard();
  EXPECT_EQ(ws->GetObject(ctx, "a").error(), ErrDiscarded());
  EXPECT_EQ(ws->PrepareCommit(ctx), ErrDiscarded());
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  cancel(nullptr);
  auto fresh = s.Open();
  EXPECT_EQ(fresh->PrepareCommit(cctx), base::context::Canceled());
}

TEST(BlockWorldState, ObjectOperationsThroughTheTransaction) {
  Stored s;
  auto tx = std::make_shared<WorldTx>(s.Open());
  const auto ctx = Background();
  auto made = CreateWorldObject(ctx, *tx, "obj", [](bk::Cursor&) -> Error { return nullptr; });
  ASSERT_TRUE(made) << made.error().Message();
  ReleaseObjectState(made->state.get());
  mock::MockWorldOp rec;
  rec.object_key = "obj";
  rec.next_msg = "hello";
  mock::WorldOp op(rec);
  auto out = tx->ApplyWorldOp(ctx, &op, PeerID());
  ASSERT_FALSE(out.err) << out.err.Message();
  auto rev = GetObjectRev(ctx, *tx, "obj");
  EXPECT_EQ(rev->rev, 2u);
  ASSERT_FALSE(tx->Commit(ctx));
  s.root = tx->GetRootRef();

  // Readers share the lock while a writer changes another object.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto h = tx->HasObject(ctx, "obj");
        EXPECT_TRUE(h && *h);
        EXPECT_TRUE(tx->LookupGraphQuads(ctx, Q("<obj>", "", ""), 0));
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx->CreateObject(ctx, "k" + std::to_string(i), nullptr));
  for (auto& t : readers) t.join();
  tx->Discard();
  EXPECT_EQ(tx->GetObjectRootRefsBatch(ctx, {"obj"}).error(), ErrDiscarded());
}

// Creates an object, then fails by throwing.
class HalfOp final : public Operation {
 public:
  OpOutcome ApplyWorldOp(const Context& ctx, const Logger&, world::WorldState& ws,
                         const PeerID&) override {
    (void)ws.CreateObject(ctx, "half", nullptr);
    throw std::runtime_error("boom");
  }
  Result<std::string> MarshalVT() const override { return std::string(); }
  std::string TypeID() const override { return "test/half"; }
  Error UnmarshalVT(std::string_view) override { return nullptr; }
};

TEST(BlockWorldState, ARaisingOperationLeavesTheCommittedWorld) {
  Stored s;
  const auto ctx = Background();
  auto ws = s.Open();
  ASSERT_TRUE(ws->CreateObject(ctx, "a", nullptr));
  s.Commit(*ws);
  HalfOp op;
  auto out = ws->ApplyWorldOp(ctx, &op, PeerID());
  EXPECT_EQ(out.err.Message(), "boom");
  ws->Discard();
  EXPECT_EQ(Keys(*s.Open(false)), (std::vector<std::string>{"a"}));
}

TEST(BlockWorldState, RootsCompareByObjectsAndQuads) {
  Stored s;
  const auto ctx = Background();
  auto ws = s.Open();
  for (const char* k : {"a", "ab", "b"}) ASSERT_TRUE(ws->CreateObject(ctx, k, nullptr));
  ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<a>", "<p>", "<b>")));
  s.Commit(*ws);
  const bk::RefPtr first = s.root;
  ASSERT_TRUE((*ws->GetObject(ctx, "ab"))->IncrementRev(ctx));
  ASSERT_FALSE(ws->DeleteGraphQuad(ctx, Q("<a>", "<p>", "<b>")));
  ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<b>", "<p>", "<a>")));
  s.Commit(*ws);
  auto at = [&](bk::RefPtr ref) { return bk::NewTransaction(s.store, nullptr, ref, nullptr).second; };
  bk::Cursor a = at(first), b = at(s.root);

  auto keys = ChangedObjectKeys(ctx, &a, &b, 100);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_TRUE(keys->complete);
  EXPECT_EQ(keys->keys, (std::vector<std::string>{"ab"}));
  auto same = ChangedObjectKeys(ctx, &a, &a, 100);
  EXPECT_TRUE(same->complete);
  EXPECT_TRUE(same->keys.empty());
  auto in = ChangedObjectKeysIn(ctx, &a, &b, {"a"});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->empty());
  EXPECT_EQ(ChangedObjectKeys(ctx, nullptr, &b, 1).error(), bk::ErrNotFound);

  auto [cs, err] = WorldChanges(ctx, &a, &b, 4096);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(cs->unknown);
  EXPECT_EQ(cs->keys, (std::vector<std::string>{"ab"}));
  std::set<std::string> quads;
  for (const auto& q : cs->quads) quads.insert(q.subject + " " + q.obj);
  EXPECT_EQ(quads, (std::set<std::string>{"<a> <b>", "<b> <a>"}));
  auto [small, serr] = WorldChanges(ctx, &a, &b, 1);
  EXPECT_FALSE(serr);
  EXPECT_TRUE(small->unknown);
}

// Random object changes, committed or dropped, against a map of keys to revisions.
TEST(BlockWorldState, StoredBlocksMustBeWhatTheirRefsName) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  auto entry = [](std::string data) {
    bk::PutBatchEntry e;
    e.Ref = *bk::BuildBlockRef(data, nullptr);
    e.Data = std::move(data);
    return e;
  };
  const std::string incomplete = "a stored block needs its ref and data";
  struct Case {
    const char* name;
    std::function<void(bk::PutBatchEntry&)> spoil;
    bool incomplete;
  };
  const Case cases[] = {
      {"tombstone", [](auto& e) { e.Tombstone = true; }, true},
      {"no data", [](auto& e) { e.Data.clear(); }, true},
      {"no ref", [](auto& e) { e.Ref = bk::BlockRef(); }, true},
      {"other bytes", [](auto& e) { e.Data = "not these bytes"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bk::PutBatchEntry> batch{entry("first"), entry("second")};
    c.spoil(batch[1]);
    Error err = ws->PutStoredBlocks(ctx, std::move(batch));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message() == incomplete, c.incomplete) << err.Message();
    EXPECT_FALSE(*s.store->GetBlockExists(ctx, entry("first").Ref));
  }
  ASSERT_FALSE(ws->PutStoredBlocks(ctx, {entry("first"), entry("second")}));
  EXPECT_EQ(*s.store->GetBlock(ctx, entry("second").Ref), "second");
  EXPECT_EQ(s.Open(false)->PutStoredBlocks(ctx, {entry("x")}), ErrReadOnly());
}

TEST(BlockWorldState, ReplacedRecordsStartAgainAtRevisionOne) {
  Stored s;
  auto ws = s.Open();
  const auto ctx = Background();
  auto a = ws->CreateObject(ctx, "a", nullptr);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->IncrementRev(ctx));
  ASSERT_FALSE(ws->SetGraphQuad(ctx, Q("<a>", "<p>", "<a>")));
  s.Commit(*ws);
  const uint64_t before = Seqno(*ws);
  ObjectRef root;
  root.bucket_id = "elsewhere";
  for (std::string_view key : {"a", "fresh"}) {
    ASSERT_FALSE(ws->ReplaceObjectRecord(ctx, key, &root));
    auto rr = (*ws->GetObject(ctx, key))->GetRootRef(ctx);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->rev, 1u);
    ASSERT_TRUE(rr->ref);
    EXPECT_EQ(rr->ref->bucket_id, "elsewhere");
  }
  EXPECT_EQ(Seqno(*ws), before + 1);  // one run of object changes
  EXPECT_EQ(ws->LookupGraphQuads(ctx, Q("<a>", "", ""), 0)->size(), 1u);
  EXPECT_EQ(s.Open(false)->ReplaceObjectRecord(ctx, "a", nullptr), ErrReadOnly());
}

TEST(BlockWorldState, RandomChangesMatchAModel) {
  Stored s;
  std::mt19937 rng(11);
  std::map<std::string, uint64_t> model;
  const auto ctx = Background();
  for (int round = 0; round < 25; ++round) {
    auto ws = s.Open();
    auto next = model;
    for (int step = 0; step < 12; ++step) {
      const std::string key = "k" + std::to_string(rng() % 8);
      switch (rng() % 4) {
        case 0: {
          auto got = ws->CreateObject(ctx, key, nullptr);
          ASSERT_EQ(static_cast<bool>(got), !next.contains(key));
          if (got) next[key] = 1;
          break;
        }
        case 1: {
          auto got = ws->DeleteObject(ctx, key);
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, next.erase(key) == 1);
          break;
        }
        case 2: {
          auto os = ws->GetObject(ctx, key);
          ASSERT_TRUE(os);
          ASSERT_EQ(*os != nullptr, next.contains(key));
          if (*os) {
            EXPECT_EQ(*(*os)->IncrementRev(ctx), ++next[key]);
          }
          break;
        }
        default: {
          const std::string to = "k" + std::to_string(rng() % 8);
          auto got = ws->RenameObject(ctx, key, to, false);
          const bool ok = next.contains(key) && (key == to || !next.contains(to));
          ASSERT_EQ(static_cast<bool>(got), ok) << key << " -> " << to;
          if (ok && key != to) {
            next[to] = next[key];
            next.erase(key);
          }
        }
      }
    }
    if (rng() % 3 == 0) {
      ws->Discard();
      continue;
    }
    s.Commit(*ws);
    model = next;
    auto ro = s.Open(false);
    std::vector<std::string> want;
    for (const auto& [k, rev] : model) {
      want.push_back(k);
      auto r = GetObjectRev(ctx, *ro, k);
      ASSERT_TRUE(r && r->found);
      EXPECT_EQ(r->rev, rev) << k;
    }
    EXPECT_EQ(Keys(*ro), want);
  }
}

}  // namespace
}  // namespace db::world::block
