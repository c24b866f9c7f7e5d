#include "util/ptree/ptree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace util::ptree {
namespace {

using IntMap = Map<int, int>;

std::vector<std::pair<int, int>> Entries(const IntMap& m) {
  std::vector<std::pair<int, int>> out;
  m.ForEach([&](int k, int v) { out.emplace_back(k, v); });
  return out;
}

std::vector<std::pair<int, int>> Entries(const std::map<int, int>& m) {
  return {m.begin(), m.end()};
}

// Random writes against std::map, with snapshots kept along the way that must never change.
TEST(Map, MatchesStdMapAndSnapshotsStayFixed) {
  std::mt19937 rng(7);
  IntMap m;
  std::map<int, int> ref;
  std::vector<std::pair<IntMap, std::map<int, int>>> snaps;
  for (int step = 0; step < 20000; ++step) {
    int key = static_cast<int>(rng() % 500);
    switch (rng() % 4) {
      case 0:
      case 1:
        EXPECT_EQ(m.Set(key, step), !ref.contains(key));
        ref[key] = step;
        break;
      case 2:
        EXPECT_EQ(m.Erase(key), ref.erase(key) == 1);
        break;
      case 3: {
        const int* v = m.Find(key);
        auto it = ref.find(key);
        ASSERT_EQ(v != nullptr, it != ref.end());
        if (v) {
          EXPECT_EQ(*v, it->second);
        }
        break;
      }
    }
    ASSERT_EQ(m.Size(), ref.size());
    if (step % 1000 == 0) snaps.emplace_back(m, ref);
  }
  EXPECT_EQ(Entries(m), Entries(ref));
  for (auto& [snap, snap_ref] : snaps) {
    EXPECT_EQ(snap.Size(), snap_ref.size());
    EXPECT_EQ(Entries(snap), Entries(snap_ref));
  }
}

// Deleting every key, in an order that forces rebalancing through shared nodes.
TEST(Map, EraseAllThroughASnapshot) {
  IntMap m;
  for (int i = 0; i < 1000; ++i) m.Set(i, i);
  IntMap snap = m;
  for (int i = 0; i < 1000; i += 2) m.Erase(i);
  for (int i = 999; i > 0; i -= 2) m.Erase(i);
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(Entries(m), (std::vector<std::pair<int, int>>{}));
  ASSERT_EQ(snap.Size(), 1000u);
  int want = 0;
  for (auto c = snap.Begin(); c.Valid(); c.Next()) EXPECT_EQ(c.key(), want++);
  EXPECT_EQ(want, 1000);
}

TEST(Map, CursorSeeksAndMovesBothWays) {
  IntMap m;
  for (int k : {10, 20, 30, 40}) m.Set(k, k * 2);
  struct Case {
    int key;
    bool ge_valid;
    int ge;
    bool le_valid;
    int le;
  };
  for (const Case& c : std::vector<Case>{{5, true, 10, false, 0},
                                         {10, true, 10, true, 10},
                                         {25, true, 30, true, 20},
                                         {40, true, 40, true, 40},
                                         {45, false, 0, true, 40}}) {
    auto ge = m.LowerBound(c.key);
    ASSERT_EQ(ge.Valid(), c.ge_valid) << c.key;
    if (c.ge_valid) {
      EXPECT_EQ(ge.key(), c.ge) << c.key;
    }
    auto le = m.Floor(c.key);
    ASSERT_EQ(le.Valid(), c.le_valid) << c.key;
    if (c.le_valid) {
      EXPECT_EQ(le.key(), c.le) << c.key;
    }
  }
  std::vector<int> down;
  for (auto c = m.Last(); c.Valid(); c.Prev()) down.push_back(c.key());
  EXPECT_EQ(down, (std::vector<int>{40, 30, 20, 10}));

  // A cursor keeps its own snapshot: later writes do not reach it.
  auto c = m.Begin();
  m.Erase(20);
  m.Set(15, 0);
  std::vector<int> seen;
  for (; c.Valid(); c.Next()) seen.push_back(c.key());
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40}));
  EXPECT_FALSE(IntMap().Begin().Valid());
}

TEST(Map, StringKeysFindByView) {
  Map<std::string, std::string> m;
  m.Set(std::string("b"), std::string("2"));
  m.Set(std::string("a"), std::string("1"));
  std::string_view k = "a";
  ASSERT_NE(m.Find(k), nullptr);
  EXPECT_EQ(*m.Find(k), "1");
  EXPECT_EQ(m.LowerBound(std::string_view("aa")).key(), "b");
}

// A snapshot read by another task while the owner keeps writing (run under ThreadSanitizer).
TEST(Map, SnapshotReadWhileOwnerWrites) {
  IntMap m;
  for (int i = 0; i < 2000; ++i) m.Set(i, i);
  std::vector<IntMap> snaps;
  for (int round = 0; round < 4; ++round) {
    snaps.push_back(m);
    for (int i = 0; i < 2000; i += 3) m.Set(i, -round);
  }
  std::vector<std::thread> readers;
  std::vector<long> sums(snaps.size());
  for (size_t i = 0; i < snaps.size(); ++i) {
    readers.emplace_back([&, i] {
      long s = 0;
      for (auto c = snaps[i].Begin(); c.Valid(); c.Next()) s += c.value();
      sums[i] = s;
      snaps[i].Clear();
    });
  }
  for (int i = 0; i < 2000; ++i) m.Erase(i);
  for (auto& t : readers) t.join();
  EXPECT_EQ(sums[0], 1999L * 2000 / 2);
  EXPECT_TRUE(m.Empty());
}

}  // namespace
}  // namespace util::ptree
