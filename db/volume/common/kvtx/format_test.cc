#include <gtest/gtest.h>

#include "db/block/gc/keys.h"
#include "db/block/gc/refgraph.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/common/kvtx/testing_test.h"
#include "db/volume/volume.h"
#include "util/base58/base58.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
namespace gc = block::gc;

struct Store {
  std::shared_ptr<::db::kvtx::inmem::Store> kv = std::make_shared<::db::kvtx::inmem::Store>();
  store::kvkey::KVKey key{testing::DiskLayout()};

  void Set(const std::string& k, const std::string& v) {
    auto tx = kv->NewTransaction(Background(), true);
    ASSERT_FALSE((*tx)->Set(Background(), k, v));
    ASSERT_FALSE((*tx)->Commit(Background()));
  }
  std::optional<std::string> Get(const std::string& k) {
    auto tx = kv->NewTransaction(Background(), false);
    auto v = (*tx)->Get(Background(), k);
    (*tx)->Discard();
    return *v;
  }
  std::vector<std::string> Keys(std::string_view prefix) {
    std::vector<std::string> out;
    auto tx = kv->NewTransaction(Background(), false);
    EXPECT_FALSE((*tx)->ScanPrefixKeys(Background(), prefix, [&](std::string_view k) {
      out.emplace_back(k);
      return Error();
    }));
    (*tx)->Discard();
    return out;
  }
  gc::RefGraph Graph() {
    return gc::RefGraph(
        std::make_shared<::db::kvtx::prefixer::Prefixer>(kv, std::string(kGraphPrefix)));
  }
  // A graph that tracks one block, as a store written before shared counting.
  void TrackBlock() {
    auto ref = block::BuildBlockRef("tracked", nullptr);
    ASSERT_FALSE(Graph().AddRef(Background(), "bucket:b", gc::BlockIRI(&*ref)));
  }
};

TEST(Format, VersionsAndTheSharingStep) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool tracks;
    bool upgrade;
    uint64_t want;
    std::string stored_after;
    bool permanent;
  };
  const Case cases[] = {
      {"empty store", std::nullopt, false, false, 6, "6", false},
      {"current", "6", true, false, 6, "6", false},
      {"newer", "7", false, false, 0, "7", true},
      {"5 tracking stays", "5", true, false, 5, "5", false},
      {"5 tracking upgraded", "5", true, true, 6, "6", false},
      {"5 untracked", "5", false, false, 6, "6", false},
      {"4 tracking", "4", true, false, 5, "5", false},
      {"4 upgraded", "4", true, true, 6, "6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    if (c.stored) s.Set("h/format", *c.stored);
    if (c.tracks) s.TrackBlock();
    auto v = UpgradeFormat(Background(), *s.kv, s.key, c.upgrade);
    if (c.permanent) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(volume::IsPermanent(v.error()));
      EXPECT_EQ(v.error().Message(), "store format version 7 is newer than supported version 6");
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
    EXPECT_EQ(s.Get("h/format").value_or(""), c.stored_after);
  }
  Store bad;
  bad.Set("h/format", "x6");
  EXPECT_FALSE(ReadFormatVersion(Background(), *bad.kv, bad.key));
  EXPECT_TRUE(NeedsMigration(4, false));
  EXPECT_FALSE(NeedsMigration(5, false));
  EXPECT_TRUE(NeedsMigration(5, true));
  EXPECT_FALSE(NeedsMigration(6, true));
}

TEST(Format, Base58BlockKeysBecomeRawKeys) {
  Store s;
  s.Set("h/format", "0");
  std::vector<block::BlockRef> refs;
  for (int i = 0; i < 5; ++i) {
    std::string data = "block" + std::to_string(i);
    refs.push_back(*block::BuildBlockRef(data, nullptr));
    s.Set("h/b/" + util::base58::Encode(block::MarshalKey(&refs.back())), data);
  }
  // A raw key already in place is not visited.
  auto raw = block::BuildBlockRef("raw", nullptr);
  s.Set("h/b/" + block::MarshalKey(&*raw), "raw");
  s.Set("gc/l/9", std::string("\x48\x01", 2));  // a deleted record
  auto v = UpgradeFormat(Background(), *s.kv, s.key, false);
  ASSERT_TRUE(v) << v.error().Message();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Get("h/b/" + block::MarshalKey(&refs[i])), "block" + std::to_string(i));
  }
  EXPECT_EQ(s.Keys("h/b/").size(), 6u);
  EXPECT_TRUE(s.Keys("gc/").empty());

  Store broken;
  broken.Set("h/format", "0");
  broken.Set("h/b/1O0", "x");  // O and 0 are not base58 digits
  auto b = UpgradeFormat(Background(), *broken.kv, broken.key, false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with(
      "migrate store format version 0 to 5: decode block key \"h/b/1O0\""))
      << b.error().Message();
  EXPECT_EQ(broken.Get("h/format"), "0");
}

// A record of the older quad store: fields 2 to 4 are ids, 8 a node's value.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Bytes(int field, const std::string& b) {
  return Varint(static_cast<uint64_t>(field) << 3 | 2) + Varint(b.size()) + b;
}
std::string Link(uint64_t s, uint64_t p, uint64_t o) {
  return Varint(2 << 3) + Varint(s) + Varint(3 << 3) + Varint(p) + Varint(4 << 3) + Varint(o);
}
std::string IriNode(const std::string& iri) { return Bytes(8, Bytes(3, iri)); }

TEST(Format, QuadStoreGraphBecomesEdges) {
  Store s;
  s.Set("h/format", "1");
  auto parent = block::BuildBlockRef("parent", nullptr);
  auto child = block::BuildBlockRef("child", nullptr);
  auto legacy = [](const block::BlockRef& r) {
    return "block:" + util::base58::Encode(block::MarshalKey(&r));
  };
  s.Set("gc/l/1", IriNode(legacy(*parent)));
  s.Set("gc/l/2", IriNode("gc/ref"));
  s.Set("gc/l/3", IriNode(legacy(*child)));
  s.Set("gc/l/4", IriNode("other/pred"));
  s.Set("gc/l/10", Link(1, 2, 3));
  s.Set("gc/l/11", Link(3, 4, 1));  // another predicate: no edge
  auto v = UpgradeFormat(Background(), *s.kv, s.key, false);
  ASSERT_TRUE(v) << v.error().Message();
  auto g = s.Graph();
  EXPECT_EQ(*g.GetOutgoingRefs(Background(), gc::BlockIRI(&*parent)),
            std::vector<std::string>{gc::BlockIRI(&*child)});
  EXPECT_TRUE(g.GetOutgoingRefs(Background(), gc::BlockIRI(&*child))->empty());
  EXPECT_TRUE(s.Keys("gc/").empty());

  Store missing;
  missing.Set("h/format", "1");
  missing.Set("gc/l/2", IriNode("gc/ref"));
  missing.Set("gc/l/10", Link(1, 2, 3));
  auto m = UpgradeFormat(Background(), *missing.kv, missing.key, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "migrate store format version 1 to 5: reference graph node 1 is missing");
  EXPECT_EQ(missing.Get("h/format"), "1");
}

TEST(Format, LegacyGraphRecordsMoveInBatches) {
  // Exactly one full batch of legacy keys: a second, empty batch ends the move.
  Store s;
  s.Set("h/format", "2");
  auto tx = s.kv->NewTransaction(Background(), true);
  for (int i = 0; i < 8192; ++i) {
    std::string a = "object:a" + std::to_string(i), b = "object:b" + std::to_string(i);
    std::string key = "refs/gc/l/f";
    for (const auto& n : {a, b}) {
      key.push_back(0);
      key.push_back(0);
      key.push_back(0);
      key.push_back(static_cast<char>(n.size()));
      key += n;
    }
    ASSERT_FALSE((*tx)->Set(Background(), key, "old value"));
  }
  ASSERT_FALSE((*tx)->Commit(Background()));
  auto v = UpgradeFormat(Background(), *s.kv, s.key, false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(s.Keys("refs/").empty());
  auto g = s.Graph();
  EXPECT_EQ(*g.GetOutgoingRefs(Background(), "object:a17"),
            std::vector<std::string>{"object:b17"});
  EXPECT_EQ(*g.GetOutgoingRefs(Background(), "object:a8191"),
            std::vector<std::string>{"object:b8191"});
}

}  // namespace
}  // namespace db::volume::common::kvtx
