#include "util/unique/unique.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace util::unique {
namespace {

// A value keyed by its name; cmp compares the payload only.
struct Item {
  std::string name;
  int payload = 0;
  int tag = 0;  // not compared: tells stored and given values apart
};

struct Change {
  std::string key;
  int payload;
  int tag;
  bool added;
  bool removed;
  bool operator==(const Change&) const = default;
};

class KeyedListTest : public ::testing::Test {
 protected:
  KeyedList<std::string, Item> list = NewKeyedList<std::string, Item>(
      [](const Item& v) { return v.name; },
      [](const std::string&, const Item& next, const Item& held) {
        return next.payload == held.payload;
      },
      [this](const std::string& key, const Item& v, bool added, bool removed) {
        changes.push_back({key, v.payload, v.tag, added, removed});
      });
  std::vector<Change> changes;

  std::vector<Change> Take() { return std::exchange(changes, {}); }
  static std::vector<Change> Sorted(std::vector<Change> cs) {
    std::sort(cs.begin(), cs.end(), [](auto& a, auto& b) { return a.key < b.key; });
    return cs;
  }
};

TEST_F(KeyedListTest, SetValuesReportsTheDifference) {
  list.SetValues({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(Take(),
            (std::vector<Change>{
                {"a", 1, 0, true, false}, {"b", 2, 0, true, false}, {"c", 3, 0, true, false}}));

  list.SetValues({{"a", 1, 9}, {"b", 2}, {"c", 3}});  // the same by cmp
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(list.GetValues()[0].tag, 0);  // the held value stays

  // Changes and additions first, in the given order, then removals with the held value.
  list.SetValues({{"d", 4}, {"b", 20, 5}});
  auto got = Take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Change{"d", 4, 0, true, false}));
  EXPECT_EQ(got[1], (Change{"b", 20, 5, false, false}));
  EXPECT_EQ(Sorted({got[2], got[3]}),
            (std::vector<Change>{{"a", 1, 0, false, true}, {"c", 3, 0, false, true}}));
  auto keys = list.GetKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "d"}));

  list.SetValues({});
  EXPECT_EQ(Sorted(Take()),
            (std::vector<Change>{{"b", 20, 5, false, true}, {"d", 4, 0, false, true}}));
  EXPECT_TRUE(list.GetKeys().empty());
  EXPECT_TRUE(list.GetValues().empty());
}

TEST_F(KeyedListTest, RepeatedKeyInOneCallIsComparedWithTheFirst) {
  list.SetValues({{"a", 1, 1}, {"a", 1, 2}, {"a", 2, 3}});
  EXPECT_EQ(Take(), (std::vector<Change>{{"a", 1, 1, true, false}, {"a", 2, 3, false, false}}));
  list.AppendValues({{"a", 2, 4}, {"a", 5, 5}});
  EXPECT_EQ(Take(), (std::vector<Change>{{"a", 5, 5, false, false}}));
  EXPECT_EQ(list.GetValues()[0].tag, 5);
}

TEST_F(KeyedListTest, AppendNeverRemovesAndRemovalsReportTheHeldValue) {
  list.AppendValues({{"a", 1}, {"b", 2}});
  list.AppendValues({{"c", 3}});
  EXPECT_EQ(Take().size(), 3u);
  EXPECT_EQ(list.GetKeys().size(), 3u);

  list.RemoveKeys({"x", "a"});
  EXPECT_EQ(Take(), (std::vector<Change>{{"a", 1, 0, false, true}}));
  // A value that differs from the held one still removes it; unknown keys report nothing.
  list.RemoveValues({{"b", 99, 7}, {"y", 1}});
  EXPECT_EQ(Take(), (std::vector<Change>{{"b", 2, 0, false, true}}));
  list.RemoveKeys({"a"});
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(list.GetKeys(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace util::unique
