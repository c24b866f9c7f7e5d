#include <gtest/gtest.h>

#include <algorithm>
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
  Result<bool> GetBlockExists(const Context& ctx, const bk::BlockRef& ref) override {
    if (Seen(ref)) return false;
    return mem.GetBlockExists(ctx, ref);
  }
  // A hidden block put again is there again.
  Result<bk::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                 const bk::PutOpts* opts) override {
    auto res = mem.PutBlock(ctx, data, opts);
    if (res) {
      std::lock_guard lk(mu);
      if (hidden.erase(bk::MarshalString(&res->ref))) ++restored;
    }
    return res;
  }
  int restored = 0;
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


std::vector<std::pair<std::string, std::string>> DumpOf(WorldState& ws) {
  std::vector<std::pair<std::string, std::string>> out;
  Error e = ws.DumpGraphTree(
      Background(),
      [&](std::string_view k, std::string_view v) {
        out.emplace_back(k, v);
        return Error();
      },
      [](const okra::SalvageHole&) { return base::errors::New("hole"); });
  EXPECT_FALSE(e) << e.Message();
  return out;
}

// An intact graph: the audit finds the log and the postings in agreement, the keys are laid out
// in their buckets, and a reindex rewrites the tree with what it held.
TEST(WorldAudit, AnIntactGraphAuditsClean) {
  SalvageWorld w;
  const auto ctx = Background();
  auto root = w.Grow(w.Empty(), "<p>", 5);
  auto ws = w.Open(root, true);
  auto [audit, err] = ws->AuditGraphLog(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(audit.holes.empty());
  EXPECT_TRUE(audit.hole_buckets.empty());
  EXPECT_TRUE(audit.missing_quads.empty());
  EXPECT_TRUE(audit.missing_nodes.empty());
  EXPECT_EQ(audit.quads, 400);
  EXPECT_EQ(audit.labeled_quads, 0);
  EXPECT_EQ(audit.nodes, 402);  // the hub, the predicate and 400 objects
  EXPECT_EQ(audit.size, 400);
  EXPECT_EQ(audit.horizon, 802);
  EXPECT_EQ(audit.max_id, 802u);
  EXPECT_EQ(audit.posting_nodes, 0);
  EXPECT_EQ(audit.deleted_records, 0);
  // Node counts ("n"), direction counts ("d") and "m/nodes" are not read: 402 + 402 + 1.
  EXPECT_EQ(audit.inline_values + audit.fetched_values, audit.keys - 805);
  auto holes = ws->GraphTreeHolesAt(ctx, *root);
  ASSERT_TRUE(holes);
  EXPECT_EQ(uint64_t(audit.keys), holes->keys);

  const auto before = DumpOf(*ws);
  std::set<std::string> buckets;
  for (const auto& [k, v] : before) buckets.insert(k.substr(0, k.find('/')));
  EXPECT_EQ(buckets, (std::set<std::string>{"d", "l", "m", "n", "ops", "sp", "v"}));
  auto size = ws->GetGraphKey(ctx, "m/size");
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, std::string("\x90\x01\0\0\0\0\0\0", 8));
  auto first = ws->GetGraphKey(ctx, quadstore::GraphLogKey(1));
  ASSERT_TRUE(first && *first);
  auto rec = quadstore::DecodeLogRecord("l/1", **first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->value, "<zhub>");

  auto [plan, perr] = ws->ReindexGraphTree(ctx, true);
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_TRUE(plan.holes.empty());
  EXPECT_TRUE(plan.applied);
  EXPECT_EQ(DumpOf(*ws), before);
  auto [repair, rerr] = ws->RepairGraphTree(ctx, {}, true, false);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_TRUE(repair.applied);
  EXPECT_EQ(DumpOf(*ws), before);
}

// Pages of a world's graph tree hidden one at a time: a lost page of postings is rebuilt from the
// log and gives the tree a fresh build has; a lost page of the log leaves quads the postings still
// name, which the audit reports with the directions and values it can find, and a reindex refuses.
TEST(WorldAudit, LostPagesOfPostingsAndOfTheLog) {
  SalvageWorld w;
  const auto ctx = Background();
  auto root = w.Grow(w.Empty(), "<p>", 0);
  const auto intact = DumpOf(*w.Open(root, false));
  const auto pages = w.ReadsOfAWalk(root);
  bool posting_done = false, log_done = false;
  for (const auto& k : pages) {
    if (posting_done && log_done) break;
    {
      std::lock_guard lk(w.store->mu);
      w.store->hidden = {k};
    }
    auto ws = w.Open(root, true);
    auto [plan, err] = ws->ReindexGraphTree(ctx, false);
    ASSERT_FALSE(err) << err.Message();
    if (plan.holes.size() != 1) continue;
    const auto& hole = plan.holes[0];
    const std::string note = plan.fills[0].tried.at(0);
    const std::string low_bucket = hole.Low.substr(0, hole.Low.find('/'));
    const std::string high_bucket = hole.High.substr(0, hole.High.find('/'));

    if (!posting_done && note.starts_with("postings of index ")) {
      posting_done = true;
      SCOPED_TRACE(note);
      auto [audit, aerr] = ws->AuditGraphLog(ctx);
      ASSERT_FALSE(aerr) << aerr.Message();
      ASSERT_EQ(audit.holes.size(), 1u);
      EXPECT_EQ(audit.hole_buckets.size(), 1u);
      EXPECT_EQ(audit.hole_buckets.begin()->second, std::make_pair(uint64_t(1), hole.Keys));
      EXPECT_EQ(audit.log_hole_keys, 0u);
      EXPECT_TRUE(audit.missing_quads.empty());
      auto [done, derr] = ws->ReindexGraphTree(ctx, true);
      ASSERT_FALSE(derr) << derr.Message();
      EXPECT_TRUE(done.applied);
      ASSERT_FALSE(ws->Commit(ctx));
      // The rebuilt postings are the lost ones: the page comes out the same and is stored again.
      {
        std::lock_guard lk(w.store->mu);
        EXPECT_EQ(w.store->restored, 1);
      }
      auto after = w.Open(ws->GetRootRef(), false);
      EXPECT_EQ(DumpOf(*after), intact);
      auto [clean, cerr] = after->AuditGraphLog(ctx);
      ASSERT_FALSE(cerr) << cerr.Message();
      EXPECT_TRUE(clean.holes.empty());
    }
    if (!log_done && low_bucket == "l" && high_bucket == "l") {
      log_done = true;
      EXPECT_EQ(note, "range is not inside one posting bucket");
      auto [audit, aerr] = ws->AuditGraphLog(ctx);
      ASSERT_FALSE(aerr) << aerr.Message();
      EXPECT_EQ(audit.log_hole_keys, hole.Keys);
      EXPECT_EQ(audit.hole_buckets.count("l..l"), 1u);
      EXPECT_EQ(uint64_t(audit.nodes + audit.quads) + hole.Keys, 802u);
      // Quads lost with the page are still named by both indexes: every direction is known.
      size_t lost_quads = 0;
      for (const auto& q : audit.missing_quads) {
        EXPECT_TRUE(q.Complete()) << q.id;
        EXPECT_TRUE(q.in_log_hole) << q.id;
        for (int d = 0; d < 3; ++d) {
          if (audit.node_values.count(q.dirs[d])) continue;
          bool lost = std::any_of(audit.missing_nodes.begin(), audit.missing_nodes.end(),
                                  [&](const auto& n) { return n.id == q.dirs[d]; });
          EXPECT_TRUE(lost) << q.id << " direction " << d;
        }
        ++lost_quads;
      }
      // Lost nodes are objects' keys: the value index names them and the object tree gives
      // their values back.
      for (const auto& n : audit.missing_nodes) {
        EXPECT_TRUE(n.in_log_hole);
        EXPECT_EQ(n.hash.size(), quadstore::kValueHashSize);
        EXPECT_EQ(n.known_refs, 1);
        EXPECT_EQ(n.refs, 1);
        ASSERT_TRUE(n.value) << n.id;
        EXPECT_TRUE(n.value->value.starts_with("zz/")) << n.value->value;
      }
      EXPECT_EQ(lost_quads + audit.missing_nodes.size(), hole.Keys);
      EXPECT_EQ(audit.object_keys, 401);
      auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
      EXPECT_TRUE(std::is_sorted(audit.missing_quads.begin(), audit.missing_quads.end(), by_id));
      EXPECT_TRUE(std::is_sorted(audit.missing_nodes.begin(), audit.missing_nodes.end(), by_id));
      auto [refused, rerr] = ws->ReindexGraphTree(ctx, true);
      ASSERT_TRUE(rerr);
      EXPECT_EQ(rerr.Message(), "missing page " + bk::MarshalString(&*hole.Ref) +
                                    " may hold more than postings");
      EXPECT_FALSE(refused.applied);
      auto [again, gerr] = ws->ReindexGraphTree(ctx, false);
      ASSERT_FALSE(gerr);
      EXPECT_EQ(again.holes.size(), 1u);
    }
  }
  EXPECT_TRUE(posting_done) << "no page of postings alone was found";
  EXPECT_TRUE(log_done) << "no page of the log alone was found";
}

// An empty graph tree has no meta values: size and horizon stay unknown.
TEST(WorldAudit, AnEmptyGraph) {
  SalvageWorld w;
  auto ws = w.Open(w.Empty(), true);
  auto [audit, err] = ws->AuditGraphLog(Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(audit.keys, 0);
  EXPECT_EQ(audit.size, -1);
  EXPECT_EQ(audit.horizon, -1);
}

}  // namespace
}  // namespace db::world::block
