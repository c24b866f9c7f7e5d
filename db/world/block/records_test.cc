#include "db/world/block/records.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"
#include "db/block/memstore.h"

namespace db::world::block {
namespace {

using base::context::Background;
using proto::testing::Hex;

TEST(WorldRecords, GoldenEncodingsKeepUnknownFields) {
  World w;
  w.last_change = ChangeLogLL();
  w.last_change->seqno = 7;
  w.last_change_disable = true;
  w.graph_settings = GraphSettings();
  std::string enc = w.MarshalVT();
  // last_change {seqno 7}, last_change_disable, an empty present graph_settings.
  EXPECT_EQ(Hex(enc), "1A 02 08 07 20 01 42 00");
  // Fields 5 and 6 are kept and written back after field 8.
  std::string with_unknown = enc + std::string("\x28\x01\x32\x01x", 5);
  World back;
  ASSERT_FALSE(back.UnmarshalVT(with_unknown));
  EXPECT_EQ(back.MarshalVT(), with_unknown);
  WorldBlock blk;
  ASSERT_FALSE(blk.UnmarshalVT(with_unknown));
  EXPECT_EQ(*blk.MarshalVT(), with_unknown);

  ObjectRecord o;
  o.key = "a";
  o.rev = 2;
  o.mod_seqno = 3;
  EXPECT_EQ(Hex(o.MarshalVT()), "0A 01 61 18 02 20 03");

  quadstore::QuadIndexDescription idx;
  idx.dirs = {3, 2, 1};
  idx.state = quadstore::BUILDING;
  EXPECT_EQ(Hex(idx.MarshalVT()), "0A 03 03 02 01 18 01");
  // Single varint entries are read as well as the packed run.
  quadstore::QuadIndexDescription single;
  ASSERT_FALSE(single.UnmarshalVT(std::string("\x08\x03\x08\x02", 4)));
  EXPECT_EQ(single.dirs, (std::vector<uint32_t>{3, 2}));

  World bad;
  EXPECT_EQ(bad.UnmarshalVT(std::string("\x0c", 1)).Message(),
            "proto: World: wiretype end group for non-group");
  EXPECT_EQ(bad.UnmarshalVT(std::string("\x08\x01", 2)).Message(),
            "proto: wrong wireType = 0 for field ObjectKeyValue");
}

TEST(WorldRecords, JSONNamesAndNumbers) {
  World w;
  ASSERT_FALSE(w.UnmarshalJSON(R"({"last_change_disable": true})"));
  EXPECT_TRUE(w.last_change_disable);
  auto js = w.MarshalJSON();
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"lastChangeDisable":true})");
  ChangeLogLL e;
  e.seqno = 7;
  e.change_type = WorldChange_GRAPH_SET;
  EXPECT_EQ(*e.MarshalJSON(), R"({"seqno":"7","changeType":"WorldChange_GRAPH_SET"})");
  WorldChangeLL b;
  b.height = 7;
  EXPECT_EQ(*b.MarshalJSON(), R"({"height":7})");
  WorldChange c;
  Error bad = c.UnmarshalJSON(R"({"changeType":"nope"})");
  EXPECT_NE(bad.Message().find("could not read WorldChangeType enum: "), std::string::npos)
      << bad.Message();
}

TEST(WorldRecords, SubBlocksOfTheRoot) {
  WorldBlock w;
  auto objects = w.GetSubBlockCtor(1)(true);
  auto graph = w.GetSubBlockCtor(2)(true);
  ASSERT_TRUE(objects && graph);
  EXPECT_EQ(w.object_key_value->impl_type(), kvtx::block::KV_IMPL_TYPE_UNKNOWN);
  EXPECT_EQ(w.graph_key_value->impl_type(), kvtx::block::KV_IMPL_TYPE_OKRA_INLINE);
  EXPECT_FALSE(w.GetSubBlockCtor(3)(false));
  EXPECT_EQ(w.ApplySubBlock(3, std::make_shared<WorldChangeLLBlock>()), bk::ErrUnexpectedType);
  EXPECT_FALSE(w.ApplySubBlock(9, std::make_shared<WorldChangeLLBlock>()));
  EXPECT_EQ(w.GetSubBlocks().size(), 3u);
  EXPECT_FALSE(w.GetSubBlockCtor(4));

  ChangeLogLLBlock e;
  e.change_batch = std::make_shared<WorldChangeLLBlock>();
  EXPECT_TRUE(e.IsEmpty());
  WorldChangeLLBlock b;
  b.changes.push_back(std::make_shared<WorldChangeBlock>());
  EXPECT_TRUE(b.IsEmpty());
}

WorldChangePtr Change(WorldChangeType t, std::string key) {
  auto c = std::make_shared<WorldChangeBlock>();
  c->rec.change_type = t;
  c->rec.key = std::move(key);
  return c;
}

TEST(WorldRecords, BatchValidation) {
  struct Case {
    const char* name;
    std::vector<WorldChangePtr> changes;
    uint32_t total;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, 0, "operation type id and body cannot be empty"},
      {"short total", {Change(WorldChange_OBJECT_SET, "a")}, 0,
       "total size must be at least number of changes"},
      {"invalid change",
       {Change(WorldChange_OBJECT_SET, "a"), Change(WorldChange_INVALID, "b")}, 2,
       "changelog entry cannot be empty"},
      {"absent change", {Change(WorldChange_OBJECT_SET, "a"), nullptr}, 2,
       "changelog entry cannot be empty"},
      {"mixed types",
       {Change(WorldChange_OBJECT_SET, "a"), Change(WorldChange_GRAPH_SET, "b")}, 2,
       "worldChanges[1]: expected WorldChange_OBJECT_SET got WorldChange_GRAPH_SET: change type "
       "was unexpected"},
      {"good", {Change(WorldChange_OBJECT_SET, "a"), Change(WorldChange_OBJECT_SET, "b")}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorldChangeLLBlock b;
    b.changes = c.changes;
    b.rec.total_size = c.total;
    EXPECT_EQ(b.Validate().Message(), c.want);
  }
  // An absent list entry reads back as an empty change, which validation refuses.
  WorldChangeLL rec;
  rec.total_size = 1;
  rec.changes.push_back(nullptr);
  WorldChangeLLBlock back;
  ASSERT_FALSE(back.UnmarshalVT(rec.MarshalVT()));
  EXPECT_EQ(back.Validate(), ErrEmptyChangelogEntry());
}

// Appends entries of n changes to a world root, writes it and walks the stored log back.
struct Log {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  bk::RefPtr root;

  Error Append(uint64_t seqno, int n, WorldChangeType t = WorldChange_OBJECT_SET) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, root, nullptr);
    auto w = cur.Unmarshal(Background(), NewWorldBlock());
    if (!w) return w.error();
    bk::Cursor entry = cur.FollowSubBlock(3);
    std::vector<bk::Cursor> changes;
    for (int i = 0; i < n; ++i) {
      bk::Cursor c = cur.Detach(false);
      c.SetBlock(Change(t, "k" + std::to_string(i)), true);
      changes.push_back(c);
    }
    auto got = AppendChangeLogLL(Background(), seqno, entry, root ? &entry : nullptr, changes);
    if (!got) return got.error();
    auto res = tx->WriteAtRoot(Background(), false, nullptr);
    if (res.err) return res.err;
    root = res.ref;
    return nullptr;
  }

  struct Batch {
    uint32_t height, total;
    size_t changes;
    bool operator==(const Batch&) const = default;
  };
  // The batches of the newest entry, newest first, and its seqno and prev link.
  std::vector<Batch> Batches(uint64_t* seqno = nullptr, bool* has_prev = nullptr) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, root, nullptr);
    auto w = cur.Unmarshal(Background(), NewWorldBlock());
    EXPECT_TRUE(w);
    auto* wb = dynamic_cast<WorldBlock*>(w->get());
    const auto& e = wb->last_change;
    if (seqno) *seqno = e->rec.seqno;
    if (has_prev) *has_prev = static_cast<bool>(e->rec.prev_ref);
    std::vector<Batch> out;
    bk::Cursor at = cur.FollowSubBlock(3).FollowSubBlock(3);
    for (;;) {
      auto b = at.Unmarshal(Background(), NewWorldChangeLLBlock());
      EXPECT_TRUE(b);
      auto* bb = dynamic_cast<WorldChangeLLBlock*>(b->get());
      out.push_back({bb->rec.height, bb->rec.total_size, bb->changes.size()});
      if (!bb->rec.prev_ref) break;
      at = at.FollowRef(2, std::make_shared<bk::BlockRef>(*bb->rec.prev_ref));
    }
    return out;
  }
};

TEST(WorldRecords, EntriesKeepAtMostFiveChangesInline) {
  using B = Log::Batch;
  struct Case {
    int n;
    std::vector<B> want;  // newest first
  };
  const Case cases[] = {
      {5, {B{0, 5, 5}}},
      {6, {B{1, 6, 5}, B{0, 1, 1}}},
      {12, {B{1, 12, 5}, B{0, 7, 7}}},
      {2049, {B{1, 2049, 1}, B{0, 2048, 2048}}},
      {2053, {B{1, 2053, 5}, B{0, 2048, 2048}}},
      {2054, {B{2, 2054, 5}, B{1, 2049, 1}, B{0, 2048, 2048}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Log log;
    ASSERT_FALSE(log.Append(1, c.n));
    uint64_t seqno = 0;
    bool has_prev = true;
    EXPECT_EQ(log.Batches(&seqno, &has_prev), c.want);
    EXPECT_EQ(seqno, 1u);
    EXPECT_FALSE(has_prev);
  }
}

TEST(WorldRecords, EntriesLinkToTheirPredecessor) {
  Log log;
  ASSERT_FALSE(log.Append(1, 2));
  ASSERT_FALSE(log.Append(2, 1, WorldChange_GRAPH_DELETE));
  uint64_t seqno = 0;
  bool has_prev = false;
  EXPECT_EQ(log.Batches(&seqno, &has_prev), (std::vector<Log::Batch>{{0, 1, 1}}));
  EXPECT_EQ(seqno, 2u);
  EXPECT_TRUE(has_prev);
  EXPECT_EQ(log.Append(3, 0), ErrEmptyChangelogEntry());
  // A refused entry leaves the stored log as it was.
  EXPECT_EQ(log.Batches(&seqno), (std::vector<Log::Batch>{{0, 1, 1}}));
  EXPECT_EQ(seqno, 2u);
}

TEST(WorldRecords, SwitchesAreOffOnlyForOff) {
  for (auto [v, on] : {std::pair<const char*, bool>{nullptr, true}, {"", true}, {"off", false},
                       {"OFF", true}, {" off", true}, {"on", true}}) {
    EXPECT_EQ(SwitchOn(v), on) << (v ? v : "unset");
  }
}

}  // namespace
}  // namespace db::world::block
