#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "db/block/blockref.h"
#include "db/block/store_test_util.h"
#include "db/world/block/worldstate.h"
#include "db/world/mock/mock.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"

namespace db::world::block {
namespace {

using base::context::Background;
namespace okra = kvtx::block::okra;

// A memory store that can hide blocks (reads find nothing) and records what is read.
struct HidingStore final : bk::storetest::MemForwardingStore {
  std::mutex mu;
  std::set<std::string> hidden, reads;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const bk::BlockRef& ref) override {
    if (Seen(ref)) return std::optional<std::string>();
    return mem.GetBlock(ctx, ref);
  }
  Result<std::optional<bk::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                        const bk::BlockRef& ref) override {
    if (Seen(ref)) return std::optional<bk::StoredBlock>();
    return mem.GetStoredBlock(ctx, ref);
  }
  bool Seen(const bk::BlockRef& ref) {
    std::lock_guard lk(mu);
    const std::string k = bk::MarshalString(&ref);
    reads.insert(k);
    return hidden.count(k) > 0;
  }
};

struct SalvageWorld {
  std::shared_ptr<HidingStore> store = std::make_shared<HidingStore>();
  std::shared_ptr<testing::MemWorld> storage = testing::MemWorld::New();

  WorldStatePtr Open(bk::RefPtr root, bool write) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, std::move(root), nullptr);
    WorldStateOptions o;
    o.write = write;
    o.btx = tx;
    o.root = cur;
    o.store = store;
    o.lookup = mock::LookupMockOp;
    o.storage = storage;
    auto ws = WorldState::New(Background(), std::move(o));
    EXPECT_TRUE(ws) << ws.error().Message();
    return *ws;
  }
  // An empty world whose object tree is a Merkle search tree too.
  bk::RefPtr Empty() {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, nullptr, nullptr);
    auto w = std::make_shared<WorldBlock>();
    w->last_change = std::make_shared<ChangeLogLLBlock>();
    w->object_key_value = std::make_shared<kvtx::block::KeyValueStoreBlock>();
    w->object_key_value->set_impl_type(kvtx::block::KV_IMPL_TYPE_OKRA);
    cur.SetBlock(w, true);
    auto res = tx->Write(Background(), true);
    EXPECT_FALSE(res.err) << res.err.Message();
    return res.ref;
  }
  // Adds quads with predicate p for every subject, and objects, then commits.
  bk::RefPtr Grow(bk::RefPtr root, const std::string& p, int objects) {
    auto ws = Open(root, true);
    if (!*ws->GetSeqno(Background())) {
      EXPECT_TRUE(ws->CreateObject(Background(), "zhub", nullptr));
      for (int i = 0; i < 400; ++i) {
        EXPECT_TRUE(ws->CreateObject(Background(), "zz/" + std::to_string(1000 + i), nullptr));
      }
    }
    for (int i = 0; i < 400; ++i) {
      const std::string v = "<zz/" + std::to_string(1000 + i) + ">";
      EXPECT_FALSE(ws->SetGraphQuad(Background(), testing::Q("<zhub>", p, v)));
    }
    for (int i = 0; i < objects; ++i) {
      EXPECT_TRUE(ws->CreateObject(Background(), "obj/" + std::to_string(100 + i), nullptr));
    }
    EXPECT_FALSE(ws->Commit(Background()));
    return ws->GetRootRef();
  }
  std::set<std::string> ReadsOfAWalk(bk::RefPtr root) {
    {
      std::lock_guard lk(store->mu);
      store->reads.clear();
    }
    auto ws = Open(root, false);
    EXPECT_FALSE(ws->DumpGraphTree(
        Background(), [](std::string_view, std::string_view) { return Error(); }, nullptr));
    std::lock_guard lk(store->mu);
    return store->reads;
  }
};

TEST(WorldSalvage, DumpsAndRangesOfAnIntactWorld) {
  SalvageWorld w;
  const auto ctx = Background();
  auto root = w.Grow(w.Empty(), "<p>", 5);
  auto ws = w.Open(root, false);
  EXPECT_FALSE(ws->IsWrite());

  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_FALSE(ws->DumpGraphTree(
      ctx,
      [&](std::string_view k, std::string_view v) {
        entries.emplace_back(k, v);
        return Error();
      },
      [](const okra::SalvageHole&) { return base::errors::New("no hole expected"); }));
  ASSERT_FALSE(entries.empty());
  auto one = ws->GetGraphKey(ctx, entries[entries.size() / 2].first);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, entries[entries.size() / 2].second);
  EXPECT_FALSE(*ws->GetGraphKey(ctx, "no such key"));

  auto holes = ws->GraphTreeHolesAt(ctx, *root);
  ASSERT_TRUE(holes) << holes.error().Message();
  EXPECT_TRUE(holes->holes.empty());
  EXPECT_EQ(holes->keys, entries.size());
  EXPECT_EQ(holes->seqno, *ws->GetSeqno(ctx));

  std::vector<std::tuple<std::string, uint64_t>> objects;
  Error dumped = ws->DumpObjectTree(
      ctx, std::chrono::seconds(10),
      [&](std::string_view k, const ObjectRef*, uint64_t rev) {
        objects.emplace_back(std::string(k), rev);
        return Error();
      },
      [](std::string_view, const Error& e) { return e; }, nullptr);
  ASSERT_FALSE(dumped) << dumped.Message();
  ASSERT_EQ(objects.size(), 406u);
  EXPECT_EQ(objects[0], std::make_tuple(std::string("obj/100"), uint64_t(1)));

  const struct {
    std::string first, end;
    std::vector<std::string> want;
  } ranges[] = {
      {"", "p", {"obj/100", "obj/101", "obj/102", "obj/103", "obj/104"}},
      {"obj/102", "p", {"obj/102", "obj/103", "obj/104"}},
      {"", "obj/101", {"obj/100"}},
      {"obj/101", "obj/103", {"obj/101", "obj/102"}},
      {"zz/1398", "", {"zz/1398", "zz/1399"}},
      {"x", "y", {}},
  };
  for (const auto& r : ranges) {
    std::vector<std::string> got;
    ASSERT_FALSE(ws->SalvageObjectRange(
        ctx, r.first, r.end,
        [&](std::string_view k) {
          got.emplace_back(k);
          return Error();
        },
        nullptr));
    EXPECT_EQ(got, r.want) << r.first << ".." << r.end;
  }
  size_t all = 0;
  ASSERT_FALSE(ws->SalvageObjectRange(
      ctx, "", "",
      [&](std::string_view) {
        ++all;
        return Error();
      },
      nullptr));
  EXPECT_EQ(all, 406u);
  EXPECT_TRUE(*ws->ObjectRecordReadable(ctx, "obj/100"));
  EXPECT_FALSE(*ws->ObjectRecordReadable(ctx, "obj/999"));
}

// A page of the newest root goes missing: the dump reports it, a repair from the older root
// copies its range back, and without a root only accepting the loss empties the range.
TEST(WorldSalvage, MissingPagesRepairedFromAnOlderRoot) {
  SalvageWorld w;
  const auto ctx = Background();
  auto a = w.Grow(nullptr, "<p>", 0);
  auto b = w.Grow(a, "<q>", 0);
  const auto reads_a = w.ReadsOfAWalk(a);
  const auto reads_b = w.ReadsOfAWalk(b);

  // Hide a page that only the newer root reads and whose range the older root can supply.
  std::optional<WorldState::GraphRepair> plan;
  for (const auto& k : reads_b) {
    if (reads_a.count(k)) continue;
    {
      std::lock_guard lk(w.store->mu);
      w.store->hidden = {k};
    }
    auto ws = w.Open(b, false);
    auto holes = ws->GraphTreeHolesAt(ctx, *b);
    if (!holes || holes->holes.size() != 1) continue;
    auto [dry, err] = ws->RepairGraphTree(ctx, {*a}, false, false);
    if (!err && dry.fills.size() == 1 && dry.fills[0].root) {
      plan = dry;
      break;
    }
  }
  ASSERT_TRUE(plan) << "no page of the newer root could be hidden and repaired";
  const auto& hole = plan->holes[0];
  EXPECT_TRUE(okra::IsSalvageHole(hole.Err));

  auto ws = w.Open(b, true);
  // This world keeps its objects in another kind of tree.
  Error other = ws->SalvageObjectRange(ctx, "", "", nullptr, nullptr);
  EXPECT_EQ(other.Message(), "object tree is db::kvtx::block::iavl::Tx, not an okra tree");
  int reported = 0;
  ASSERT_FALSE(ws->DumpGraphTree(
      ctx, [](std::string_view, std::string_view) { return Error(); },
      [&](const okra::SalvageHole& h) {
        EXPECT_EQ(h.Low, hole.Low);
        ++reported;
        return Error();
      }));
  EXPECT_EQ(reported, 1);

  // No root: refused, unless the loss is accepted.
  auto [refused, err] = ws->RepairGraphTree(ctx, {}, true, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("no root holds the range of missing page")) << err.Message();
  EXPECT_FALSE(refused.applied);

  auto [fixed, ferr] = ws->RepairGraphTree(ctx, {*a}, true, false);
  ASSERT_FALSE(ferr) << ferr.Message();
  EXPECT_TRUE(fixed.applied);
  ASSERT_FALSE(ws->Commit(ctx));
  auto after = w.Open(ws->GetRootRef(), false);
  auto holes = after->GraphTreeHolesAt(ctx, *ws->GetRootRef());
  ASSERT_TRUE(holes) << holes.error().Message();
  EXPECT_TRUE(holes->holes.empty());
  EXPECT_EQ(holes->keys, plan->keys + uint64_t(plan->fills[0].keys));
  EXPECT_GT(plan->fills[0].keys, 0);

  auto lossy = w.Open(b, true);
  auto [emptied, eerr] = lossy->RepairGraphTree(ctx, {}, true, true);
  ASSERT_FALSE(eerr) << eerr.Message();
  EXPECT_TRUE(emptied.applied);
  ASSERT_FALSE(lossy->Commit(ctx));
  auto lossy_after = w.Open(lossy->GetRootRef(), false);
  auto lholes = lossy_after->GraphTreeHolesAt(ctx, *lossy->GetRootRef());
  ASSERT_TRUE(lholes);
  EXPECT_TRUE(lholes->holes.empty());
  EXPECT_EQ(lholes->keys, plan->keys);
}

}  // namespace
}  // namespace db::world::block
