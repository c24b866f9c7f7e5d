#include "db/q9db/node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/testing/tempdir.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/overlay.h"
#include "db/q9db/state.h"

namespace db::q9db {
namespace {

using Entries = std::vector<std::pair<std::string_view, Value>>;
using Kids = std::vector<std::pair<std::string_view, uint64_t>>;

// A three-leaf tree under one inner root at page 10: leaves 11, 12, 13.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    Write(11, *EncodeLeafPage(Entries{{"a", Value::Inline("1")}, {"ab", Value::Inline("2")}}));
    Write(12, *EncodeLeafPage(Entries{{std::string_view("ab\0", 3), Value::Inline("3")},
                                      {"b", Value::Deleted()}}));
    Write(13, *EncodeLeafPage(Entries{{"d", Value::Extent({PageOff(20), 5, Crc(AsBytes("hello"))})},
                                      {"e", Value::Extent({PageOff(20), 5, 7})}}));
    Write(10, *EncodeInnerPage(Kids{{"", 11}, {std::string_view("ab\0", 3), 12}, {"c", 13}}));
    std::string v = "hello";
    s_.WriteAt(AsBytes(v), PageOff(20));
  }
  void Write(uint64_t page, const std::string& img) { s_.WriteAt(AsBytes(img), PageOff(page)); }
  std::vector<std::string> Walk(bool reverse, std::optional<std::string_view> from = {}) {
    Cursor c(&p_, 10);
    c.Seek(from, reverse);
    std::vector<std::string> out;
    for (; c.Valid(); c.Step(reverse)) out.emplace_back(c.Key());
    EXPECT_EQ(c.err(), nullptr);
    return out;
  }
  MemStorage s_{std::make_shared<MemDisk>()};
  Pager p_{&s_, 1 << 20};
  base::context::Context ctx_;
};

TEST_F(TreeTest, PointAndBatchLookups) {
  struct Case {
    std::string key;
    bool found;
    std::string inl;
  };
  Case cases[] = {{"a", true, "1"},   {"ab", true, "2"}, {std::string("ab\0", 3), true, "3"},
                  {"aa", false, ""},  {"", false, ""},   {"c", false, ""},
                  {"zzz", false, ""}, {"b", true, ""}};
  for (const Case& c : cases) {
    auto r = p_.Get(10, c.key);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second, c.found) << c.key;
    if (c.found && !r->first.del) {
      EXPECT_EQ(r->first.inl, c.inl) << c.key;
    }
  }
  std::vector<std::string_view> keys = {"a", "aa", "b", "d", "e", "f"};
  auto b = p_.GetBatch(ctx_, 10, keys);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->found, (std::vector<bool>{true, false, true, true, true, false}));
  EXPECT_EQ(*p_.ReadValue(b->values[3]), "hello");
  auto bad = p_.ReadValue(b->values[4]);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::errors::Is(bad.error(), ErrChecksum()));
  EXPECT_EQ(
      bad.error().Message(),
      fmt::format("value checksum mismatch at {}: q9fern database checksum mismatch", PageOff(20)));
  EXPECT_FALSE(p_.Get(0, "a")->second) << "an empty tree";
}

TEST_F(TreeTest, CursorWalksBothWays) {
  std::string abz("ab\0", 3);
  EXPECT_EQ(Walk(false), (std::vector<std::string>{"a", "ab", abz, "b", "d", "e"}));
  EXPECT_EQ(Walk(true), (std::vector<std::string>{"e", "d", "b", abz, "ab", "a"}));
  EXPECT_EQ(Walk(false, "ac"), (std::vector<std::string>{"b", "d", "e"}))
      << "past the end of a leaf moves to the next";
  EXPECT_EQ(Walk(true, "bb"), (std::vector<std::string>{"b", abz, "ab", "a"}));
  EXPECT_EQ(Walk(true, "c"), (std::vector<std::string>{"b", abz, "ab", "a"}))
      << "below every key of a leaf moves to the previous";
  EXPECT_EQ(Walk(true, ""), std::vector<std::string>{});
}

TEST_F(TreeTest, DamagedPages) {
  std::string img = *EncodeLeafPage(Entries{{"x", Value::Inline("1")}});
  struct Case {
    const char* name;
    std::function<void(std::string&)> mutate;
    std::string want;
  };
  auto reseal = [](std::string& s) {
    Put32(reinterpret_cast<uint8_t*>(s.data()) + 4092, Crc(AsBytes(s).first(4092)));
  };
  Case cases[] = {
      {"flipped byte", [](std::string& s) { s[50] ^= 1; },
       "page 30: page checksum mismatch: q9fern database checksum mismatch"},
      {"kind 2", [&](std::string& s) { s[0] = 2, reseal(s); },
       "page 30: unknown page kind: q9fern database checksum mismatch"},
      {"entry past the end", [&](std::string& s) { s[1] = s[2] = char(0xFF), reseal(s); },
       "page 30: truncated encoding"},
  };
  for (const Case& c : cases) {
    std::string s = img;
    c.mutate(s);
    Write(30, s);
    auto n = p_.NodeAt(30);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Message(), c.want) << c.name;
  }
  Write(30, *EncodeLeafPage(Entries{{"y", Value::Inline("1")}, {"x", Value::Inline("2")}}));
  auto n = p_.NodeAt(30);
  ASSERT_FALSE(n) << "keys out of order";
  EXPECT_TRUE(base::errors::Is(n.error(), ErrChecksum()));
  // Child page numbers are not page numbers of another page once multiplied out: a fixed page or
  // one past any offset is refused.
  for (uint64_t kid : {uint64_t{2}, (uint64_t{1} << 52) + 11}) {
    Write(31 + kid % 2, *EncodeInnerPage(Kids{{"", kid}}));
    auto r = p_.Get(31 + kid % 2, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("page {} outside the file's pages: q9fern database checksum mismatch", kid));
  }
}

// Every entry a walk yields, and its error.
std::pair<std::vector<std::string>, std::string> WalkAll(Pager& p, uint64_t root, bool reverse) {
  Cursor c(&p, root);
  c.Seek(std::nullopt, reverse);
  std::vector<std::string> keys;
  for (; c.Valid() && keys.size() < 1000; c.Step(reverse)) keys.emplace_back(c.Key());
  return {keys, c.err() ? c.err().Message() : ""};
}

// An inner page that names itself, or its parent, as a child: every walk, in either direction,
// ends at the depth bound with its error instead of descending for ever or yielding entries
// again and again.
TEST_F(TreeTest, ChildPointingUpTheTreeEndsTheWalk) {
  const std::string want = "tree deeper than 64 levels: q9fern database checksum mismatch";
  Write(40, *EncodeInnerPage(Kids{{"", 41}, {"m", 40}}));
  Write(41, *EncodeInnerPage(Kids{{"", 40}}));
  // A root that is its own first child, before a leaf.
  Write(42, *EncodeInnerPage(Kids{{"", 42}, {"m", 43}}));
  Write(43, *EncodeLeafPage(Entries{{"m", Value::Inline("1")}, {"n", Value::Inline("2")}}));
  for (uint64_t root : {40, 42}) {
    SCOPED_TRACE(root);
    for (std::string_view key : {"a", root == 40 ? "z" : "0"}) {
      auto r = p_.Get(root, key);
      ASSERT_FALSE(r) << key;
      EXPECT_EQ(r.error().Message(), want);
    }
    for (bool reverse : {false, true}) {
      auto [keys, err] = WalkAll(p_, root, reverse);
      EXPECT_EQ(err, want);
      if (root == 42 && reverse) {
        EXPECT_EQ(keys, (std::vector<std::string>{"n", "m"})) << "each entry once";
      } else {
        EXPECT_TRUE(keys.empty());
      }
    }
    std::vector<std::string_view> keys = {"a", "z"};
    auto b = p_.GetBatch(ctx_, root, keys);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), want);
  }
}

// A valid page in the wrong place passes its checksum: its keys are held against the range the
// separators above it give, in every descent, and all of them fail alike.
TEST_F(TreeTest, MisplacedPagesFailEveryDescent) {
  struct Case {
    const char* name;
    uint64_t page;
    std::string img;
    std::string key;  // a key whose lookup reaches the page
  };
  const std::string leaf13 = *EncodeLeafPage(
      Entries{{"d", Value::Extent({PageOff(20), 5, Crc(AsBytes("hello"))})}, {"e", Value::Deleted()}});
  Case cases[] = {
      {"a copy of the last leaf in the middle", 12, leaf13, "b"},
      {"a leaf reaching the next separator", 12,
       *EncodeLeafPage(Entries{{"b", Value::Inline("1")}, {"c", Value::Inline("2")}}), "b"},
      {"a leaf below its separator", 13, *EncodeLeafPage(Entries{{"b", Value::Inline("1")}}), "d"},
      {"an inner page whose separator passes the next one", 11,
       *EncodeInnerPage(Kids{{"", 13}, {"c", 13}}), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pager p(&s_, 1 << 20);
    std::string was(kPageSize, '\0');
    ASSERT_EQ(s_.ReadFull({reinterpret_cast<uint8_t*>(was.data()), kPageSize}, PageOff(c.page)),
              nullptr);
    Write(c.page, c.img);
    const std::string want = fmt::format(
        "page {} lies outside the key range of its parent: q9fern database checksum mismatch",
        c.page);
    auto r = p.Get(10, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    std::vector<std::string_view> keys = {c.key};
    auto b = p.GetBatch(ctx_, 10, keys);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), want);
    for (bool reverse : {false, true}) EXPECT_EQ(WalkAll(p, 10, reverse).second, want);
    Write(c.page, was);
  }
}

// An extent whose length or offset the file cannot hold is damage, found before anything is
// allocated for it.
TEST_F(TreeTest, ExtentsBeyondTheFileAreDamage) {
  for (ExtentRef r : {ExtentRef{PageOff(20), 0x80000000u, 0}, ExtentRef{PageOff(20), 0xFFFFFFFFu, 0},
                      ExtentRef{uint64_t{1} << 63, 5, 0}}) {
    auto v = p_.ReadValue(Value::Extent(r));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              fmt::format("value extent at {} of {} bytes beyond the end of the file: q9fern "
                          "database checksum mismatch",
                          r.off, r.n));
    std::shared_ptr<const std::string> own;
    EXPECT_FALSE(p_.Extent(r, true, own));
  }
}

TEST(Cache, ClockEvictionProtectsInnerNodes) {
  auto leaf = *Node::Decode(std::make_shared<std::string>(*EncodeLeafPage({})));
  auto inner = *Node::Decode(std::make_shared<std::string>(*EncodeInnerPage(Kids{{"", 5}})));
  // Pages of one shard.
  std::vector<uint64_t> same;
  for (uint64_t p = 1; same.size() < 4; p++) {
    if (Cache::ShardOf(p) == Cache::ShardOf(1)) same.push_back(p);
  }
  Cache small(64 * 4096);
  small.Put(same[0], leaf);
  small.Put(same[1], leaf);
  EXPECT_EQ(small.Get(same[0]), nullptr);
  EXPECT_NE(small.Get(same[1]), nullptr);

  Cache c(64 * 4 * 4106);
  c.Put(same[0], inner);
  c.Put(same[1], leaf);
  c.Put(same[2], leaf);
  c.Put(same[3], leaf);
  c.Put(same[3] + 64 * 1000, leaf);  // another shard
  EXPECT_NE(c.Get(same[0]), nullptr);
  c.Drop(same[1], 1);
  EXPECT_EQ(c.Get(same[1]), nullptr);
  c.Clear();
  EXPECT_EQ(c.Size(), 0);
}

// Many pages coming and going in a cache that never evicts: every lookup agrees with a plain map,
// also after removals in the middle of a crowded table.
TEST(Cache, LookupsFollowPutsAndDrops) {
  auto leaf = *Node::Decode(std::make_shared<std::string>(*EncodeLeafPage({})));
  Cache c(int64_t(1) << 34);
  std::map<uint64_t, bool> model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40000; i++) {
    uint64_t p = 4 + rng() % 5000;
    if (rng() % 3 == 0) {
      uint64_t n = 1 + rng() % 4;
      c.Drop(p, n);
      for (uint64_t q = p; q < p + n; q++) model.erase(q);
    } else {
      c.Put(p, leaf);
      model[p] = true;
    }
  }
  for (uint64_t p = 0; p < 5010; p++) {
    ASSERT_EQ(c.Get(p) != nullptr, model.count(p) == 1) << "page " << p;
  }
  EXPECT_EQ(c.Size(), int64_t(model.size()) * leaf->cost());
}

TEST(ValueCache, HitsMatchTheWholeExtentAndStayInBudget) {
  ValueCache c(64 * 8 * 200);  // 1,600 bytes a shard: values of up to 136 bytes are kept
  auto b = std::make_shared<const std::string>(100, 'x');
  ExtentRef r{4096, 100, Crc(AsBytes(*b))};
  c.Put(r, b);
  EXPECT_EQ(c.Get(r), b);
  EXPECT_EQ(c.Get({4096, 100, r.crc ^ 1}), nullptr) << "another checksum";
  EXPECT_EQ(c.Get({4096, 99, r.crc}), nullptr) << "another length";
  c.Put({8192, 137, 0}, std::make_shared<const std::string>(137, 'y'));
  EXPECT_EQ(c.Get({8192, 137, 0}), nullptr) << "too large for its shard";
  // Offsets of one shard: the budget holds nine values of 100 bytes (164 charged each).
  std::vector<uint64_t> same;
  for (uint64_t off = 1; same.size() < 20; off++) {
    if ((off * 0x9E3779B97F4A7C15ull) >> 58 == (4096 * 0x9E3779B97F4A7C15ull) >> 58)
      same.push_back(off);
  }
  for (uint64_t off : same) c.Put({off, 100, r.crc}, b);
  EXPECT_LE(c.Size(), 64 * 8 * 200);
  EXPECT_NE(c.Get({same.back(), 100, r.crc}), nullptr);
  c.Drop(same.back());
  EXPECT_EQ(c.Get({same.back(), 100, r.crc}), nullptr);
  ValueCache off(0);
  off.Put(r, b);
  EXPECT_EQ(off.Get(r), nullptr);
}

// A file storage hands out its bytes in place only below the end it knows, trusts an extent it
// has verified until the extent's offset is dropped, and never lets a reference beyond the file
// reach the mapping.
TEST(MappedFile, ViewsStayInsideTheFileAndMarksEndWithDrops) {
  base::testing::TempDir dir("ost-q9db-map");
  std::string path = dir.Path("f");
  auto f = platform::file::File::Open(path, false);
  ASSERT_TRUE(f);
  auto id = f->Identify();
  ASSERT_TRUE(id);
  auto s = *OpenFileStorage(std::move(*f), path, *id);
  EXPECT_EQ(s->View(0, 1), nullptr) << "empty file";
  std::string v(5000, 'v');
  ASSERT_EQ(s->WriteFull(AsBytes(v), PageOff(2)), nullptr);
  uint64_t end = PageOff(2) + v.size();
  ASSERT_NE(s->View(0, end), nullptr);
  EXPECT_EQ(s->View(0, end + 1), nullptr);
  EXPECT_EQ(s->View(end, ~uint64_t{0}), nullptr) << "a length that wraps around";

  Pager p(s.get(), 1 << 20, 1 << 20);
  ExtentRef r{PageOff(2), uint32_t(v.size()), Crc(AsBytes(v))};
  std::shared_ptr<const std::string> own;
  auto leaf = *Node::Decode(std::make_shared<std::string>(*EncodeLeafPage(Entries{{"k", Value::Extent(r)}})));
  auto got = p.Extent(r, true, own, leaf.get(), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v);
  EXPECT_EQ(own, nullptr) << "served in place";
  // Bytes changed behind the verified extent are trusted until its offset is dropped, by the
  // value cache and by the leaf that remembered it alike.
  std::string w(5000, 'w');
  ASSERT_EQ(s->WriteFull(AsBytes(w), PageOff(2)), nullptr);
  EXPECT_TRUE(p.Extent(r, true, own, leaf.get(), 0));
  EXPECT_TRUE(p.Extent(r, true, own));
  p.values().Drop(r.off);
  for (const Node* l : {leaf.get(), static_cast<const Node*>(nullptr)}) {
    auto bad = p.Extent(r, true, own, l, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "value checksum mismatch at 8192: q9fern database checksum mismatch");
  }
  auto past = p.Extent({end - 10, 20, 0}, true, own);
  ASSERT_FALSE(past) << "an extent beyond the file";
  EXPECT_EQ(past.error().Message(),
            fmt::format("value extent at {} of 20 bytes beyond the end of the file: q9fern "
                        "database checksum mismatch",
                        end - 10));

  ASSERT_EQ(s->Truncate(PageOff(2)), nullptr);
  EXPECT_EQ(s->View(PageOff(2), 1), nullptr) << "cut away";
  EXPECT_NE(s->View(0, PageOff(2)), nullptr);
  ASSERT_EQ(s->Close(), nullptr);
  EXPECT_EQ(s->View(0, 1), nullptr) << "closed";
}

// Readers load while writers replace and compare-and-swap: every load sees one of the values
// stored, and every replaced value is released.
TEST(SharedCell, LoadsRaceReplacements) {
  SharedCell<int> cell;
  auto first = std::make_shared<int>(0);
  std::weak_ptr<int> gone = first;
  cell.store(first);
  first.reset();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = cell.load();
        if (p && (*p < 0 || *p > 2000)) std::abort();
      }
    });
  }
  for (int i = 1; i <= 2000; i++) {
    if (i % 2) {
      cell.store(std::make_shared<int>(i));
    } else {
      auto cur = cell.load();
      EXPECT_TRUE(cell.compare_exchange_strong(cur, std::make_shared<int>(i)));
      EXPECT_FALSE(cell.compare_exchange_strong(cur, nullptr)) << "no longer the current value";
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*cell.load(), 2000);
  cell.store(nullptr);
  EXPECT_EQ(cell.load(), nullptr);
  EXPECT_TRUE(gone.expired()) << "a replaced value was kept";
}

TEST(Overlay, TombstonesMoveBetweenTrees) {
  Overlay o;
  auto own = std::make_shared<std::string>("k");
  OEntry set{*own, false, Value::Inline("v"), 1, own};
  OEntry del{*own, true, Value::Deleted(), 2, own};
  EXPECT_FALSE(o.Set(set));
  auto prev = o.Set(del);
  ASSERT_TRUE(prev);
  EXPECT_FALSE(prev->del);
  EXPECT_TRUE(o.GetDead("k"));
  EXPECT_TRUE(o.Get("k")->del);
  EXPECT_EQ(o.Len(), 1u);
  o.Set(set);
  EXPECT_FALSE(o.GetDead("k"));
  Overlay copy = o;
  o.Set(del);
  EXPECT_FALSE(copy.Get("k")->del) << "a copy does not see later changes";
}

TEST(Overlay, StatesApplyRecordsAndRebase) {
  Superblock sb;
  sb.gen = 1;
  sb.seq = 0;
  auto st = NewState({}, 1 << 20, sb);
  Record j;
  j.seq = 1;
  j.kind = kJump;
  j.size = 33;
  j.crc = 9;
  Record a;
  a.seq = 2;
  a.delta = 2;
  a.size = 50;
  auto own = std::make_shared<std::string>("ab");
  a.ops = {{std::string_view(*own).substr(0, 1), Value::Inline("b"), false},
           {std::string_view(*own).substr(1, 1), Value::Inline(""), false}};
  a.own = own;
  Record b = a;
  b.seq = 3;
  b.delta = 0;
  b.ops.resize(1);
  st->Apply(std::vector<Record>{j});
  EXPECT_EQ(st->seq, 1u);
  EXPECT_EQ(st->crc, 9u);
  EXPECT_EQ(st->count, 0);
  EXPECT_EQ(st->overlay.Len(), 0u);
  st->Apply(std::vector<Record>{a, b});
  EXPECT_EQ(st->count, 2);
  EXPECT_EQ(st->overlay.Len(), 2u);
  EXPECT_EQ(st->overlay_bytes, 129 + 1 + 128 + 1) << "the replaced entry counted once";
  EXPECT_EQ(st->log_bytes, 33 + 50 + 50);
  Superblock nsb = sb;
  nsb.gen = 2;
  nsb.seq = 2;
  auto r = Rebase(*st, {}, 1 << 20, nsb);
  EXPECT_EQ(r->overlay.Len(), 1u) << "only what came after the checkpoint";
  EXPECT_EQ(r->overlay_bytes, 130);
  EXPECT_EQ(r->seq, 3u);
  EXPECT_EQ(r->ckpt, 2u);
}

// Prefix walks over leaves that lie wholly inside the prefix, straddle either end of it or lie
// outside, over the tree alone and with overlay entries merged in.
TEST(IteratorTest, PrefixWalksAcrossLeaves) {
  MemStorage s{std::make_shared<MemDisk>()};
  Pager p{&s, 1 << 20};
  auto write = [&](uint64_t page, const std::string& img) {
    s.WriteAt(AsBytes(img), PageOff(page));
  };
  auto in = [](const char* v) { return Value::Inline(v); };
  write(11, *EncodeLeafPage(Entries{{"a1", in("1")}, {"a2", in("2")}}));
  write(12, *EncodeLeafPage(Entries{{"a3", in("3")}, {"b1", in("4")}}));
  write(13, *EncodeLeafPage(Entries{{"b2", in("5")}, {"b3", in("6")}}));
  write(14, *EncodeLeafPage(Entries{{"b4", in("7")}, {"c1", in("8")}}));
  write(15, *EncodeLeafPage(Entries{{"c2", in("9")}}));
  write(10, *EncodeInnerPage(Kids{{"", 11}, {"a3", 12}, {"b2", 13}, {"b4", 14}, {"c2", 15}}));
  Superblock sb;
  sb.root = 10;
  auto tree = NewState({}, 1 << 20, sb);
  auto merged = NewState({}, 1 << 20, sb);
  for (auto [k, del] : {std::pair{"b25", false}, {"b3", true}, {"a0", false}}) {
    merged->overlay.Set(OEntry{k, del, del ? Value::Deleted() : in("o"), 1, nullptr});
    merged->filter->Add(k);
  }
  auto walk = [&](const StatePtr& st, std::string prefix, bool reverse,
                  std::optional<std::string_view> from = {}) {
    Iterator it(&p, st, nullptr, prefix, reverse, false);
    EXPECT_EQ(it.SeekTo(from), nullptr);
    std::string out;
    for (; it.Valid(); it.Next()) out += std::string(it.Key()) + "=" + std::string(*it.Value()) + " ";
    EXPECT_EQ(it.Err(), nullptr);
    return out;
  };
  struct Case {
    const StatePtr& st;
    std::string prefix;
    bool reverse;
    std::optional<std::string_view> from;
    std::string want;
  };
  Case cases[] = {
      {tree, "b", false, {}, "b1=4 b2=5 b3=6 b4=7 "},
      {tree, "b", true, {}, "b4=7 b3=6 b2=5 b1=4 "},
      {tree, "b", false, "b3", "b3=6 b4=7 "},
      {tree, "b", true, "b2", "b2=5 b1=4 "},
      {tree, "b", false, "a", "b1=4 b2=5 b3=6 b4=7 "},
      {tree, "b", true, "z", "b4=7 b3=6 b2=5 b1=4 "},
      {tree, "a", false, {}, "a1=1 a2=2 a3=3 "},
      {tree, "c", true, {}, "c2=9 c1=8 "},
      {tree, "bb", false, {}, ""},
      {tree, "", false, "b4", "b4=7 c1=8 c2=9 "},
      {merged, "b", false, {}, "b1=4 b2=5 b25=o b4=7 "},
      {merged, "b", true, {}, "b4=7 b25=o b2=5 b1=4 "},
      {merged, "a", true, {}, "a3=3 a2=2 a1=1 a0=o "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.st, c.prefix, c.reverse, c.from), c.want)
        << "prefix " << c.prefix << (c.reverse ? " reverse" : "") << " from "
        << c.from.value_or("(none)");
  }
}

TEST(Delta, HeadAndFilterPages) {
  std::vector<uint64_t> words(3, 0);
  AddDeltaFilter(words, "key");
  MemStorage s(std::make_shared<MemDisk>());
  std::vector<db::q9db::Run> runs = {{40, 1}};
  s.WriteAt(AsBytes(EncodeDeltaFilter(words)), PageOff(40));
  auto head = EncodeDeltaHead(words, runs);
  s.WriteAt(AsBytes(*head), PageOff(41));
  auto d = LoadDelta(&s, {0, 41, 3});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE((*d)->Has("key"));
  std::vector<db::q9db::Run> many(341, db::q9db::Run{1, 1});
  EXPECT_EQ(EncodeDeltaHead(words, many).error().Message(),
            "delta filter spans too many page runs");
  std::string flipped = EncodeDeltaFilter(words);
  flipped[3] ^= 1;
  s.WriteAt(AsBytes(flipped), PageOff(40));
  EXPECT_EQ(LoadDelta(&s, {0, 41, 3}).error().Message(),
            "delta filter checksum mismatch: q9fern database checksum mismatch");
  std::string zero = *EncodeDeltaHead({}, runs);
  s.WriteAt(AsBytes(zero), PageOff(41));
  EXPECT_EQ(LoadDelta(&s, {0, 41, 3}).error().Message(),
            "delta head out of range: q9fern database checksum mismatch");
}

}  // namespace
}  // namespace db::q9db
