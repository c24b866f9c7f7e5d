#include "db/world/change.h"

#include <gtest/gtest.h>

#include "db/world/testing/quads.h"

namespace db::world {
namespace {

using testing::KnownChange;
using testing::Q;

TEST(ChangeSet, MergeIntoAbsentReturnsSecondItself) {
  auto second = KnownChange(std::vector<std::string>(10, "k"));
  EXPECT_EQ(MergeChangeSets(nullptr, second, 1).get(), second.get());
  auto empty = MergeChangeSets(KnownChange({}), KnownChange({}), kMergeLimit);
  EXPECT_FALSE(empty->unknown);
  EXPECT_TRUE(empty->keys.empty() && empty->quads.empty());
}

TEST(ChangeSet, MergeSortsKeysOnceAndKeepsQuadDuplicates) {
  auto a = KnownChange({"a", "c"}, {Q("<x>", "<p>", "<y>")});
  auto b = KnownChange({"b", "a"}, {Q("<x>", "<p>", "<y>")});
  auto m = MergeChangeSets(a, b, kMergeLimit);
  EXPECT_EQ(m->keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m->quads.size(), 2u);
  EXPECT_EQ(a->keys, (std::vector<std::string>{"a", "c"}));  // untouched
}

TEST(ChangeSet, MergeLimitAndUnknown) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; i++) keys.push_back("k" + std::to_string(i));
  std::vector<GraphQuad> q96(96, Q("<s>", "<p>", "<o>"));
  auto at = MergeChangeSets(KnownChange(keys), KnownChange({}, q96), kMergeLimit);
  EXPECT_FALSE(at->unknown);
  q96.push_back(Q("<s>", "<p>", "<o>"));
  EXPECT_TRUE(MergeChangeSets(KnownChange(keys), KnownChange({}, q96), kMergeLimit)->unknown);
  EXPECT_TRUE(MergeChangeSets(NewUnknownChangeSet(), KnownChange({"a"}), kMergeLimit)->unknown);
  EXPECT_TRUE(MergeChangeSets(KnownChange({"a"}), NewUnknownChangeSet(), kMergeLimit)->unknown);
}

TEST(ChangeSet, AcceptsUnknownAndAbsent) {
  ChangeFilter never = [](const ChangeSetPtr&) { return false; };
  EXPECT_TRUE(Accepts(never, NewUnknownChangeSet()));
  EXPECT_FALSE(Accepts(never, KnownChange({"a"})));
  EXPECT_TRUE(Accepts(ChangeFilter{}, KnownChange({"a"})));
  EXPECT_TRUE(Accepts(static_cast<const ChangeInterest*>(nullptr), KnownChange({"a"})));
  auto in = NewChangeInterest(never);
  EXPECT_TRUE(in.all);
  EXPECT_FALSE(Accepts(&in, KnownChange({"a"})));
}

TEST(ChangeSet, QuadTermsInPositionOrder) {
  auto t = QuadTerms(Q("<s>", "<p>", "<o>"));
  EXPECT_EQ(t[0], (QuadTerm{QuadField::kSubject, "<s>"}));
  EXPECT_EQ(t[2], (QuadTerm{QuadField::kObject, "<o>"}));
  EXPECT_EQ(t[3], (QuadTerm{QuadField::kLabel, ""}));
}

}  // namespace
}  // namespace db::world
