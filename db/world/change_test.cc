#include "db/world/change.h"

#include <gtest/gtest.h>

namespace db::world {
namespace {

GraphQuad Q(std::string s, std::string p, std::string o, std::string l = "") {
  GraphQuad q;
  q.subject = std::move(s);
  q.predicate = std::move(p);
  q.obj = std::move(o);
  q.label = std::move(l);
  return q;
}

ChangeSetPtr Known(std::vector<std::string> keys, std::vector<GraphQuad> quads = {}) {
  auto cs = std::make_shared<ChangeSet>();
  cs->keys = std::move(keys);
  cs->quads = std::move(quads);
  return cs;
}

TEST(ChangeSet, MergeIntoAbsentReturnsSecondItself) {
  auto second = Known(std::vector<std::string>(10, "k"));
  EXPECT_EQ(MergeChangeSets(nullptr, second, 1).get(), second.get());
  auto empty = MergeChangeSets(Known({}), Known({}), kMergeLimit);
  EXPECT_FALSE(empty->unknown);
  EXPECT_TRUE(empty->keys.empty() && empty->quads.empty());
}

TEST(ChangeSet, MergeSortsKeysOnceAndKeepsQuadDuplicates) {
  auto a = Known({"a", "c"}, {Q("<x>", "<p>", "<y>")});
  auto b = Known({"b", "a"}, {Q("<x>", "<p>", "<y>")});
  auto m = MergeChangeSets(a, b, kMergeLimit);
  EXPECT_EQ(m->keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m->quads.size(), 2u);
  EXPECT_EQ(a->keys, (std::vector<std::string>{"a", "c"}));  // untouched
}

TEST(ChangeSet, MergeLimitAndUnknown) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; i++) keys.push_back("k" + std::to_string(i));
  std::vector<GraphQuad> q96(96, Q("<s>", "<p>", "<o>"));
  auto at = MergeChangeSets(Known(keys), Known({}, q96), kMergeLimit);
  EXPECT_FALSE(at->unknown);
  q96.push_back(Q("<s>", "<p>", "<o>"));
  EXPECT_TRUE(MergeChangeSets(Known(keys), Known({}, q96), kMergeLimit)->unknown);
  EXPECT_TRUE(MergeChangeSets(NewUnknownChangeSet(), Known({"a"}), kMergeLimit)->unknown);
  EXPECT_TRUE(MergeChangeSets(Known({"a"}), NewUnknownChangeSet(), kMergeLimit)->unknown);
}

TEST(ChangeSet, AcceptsUnknownAndAbsent) {
  ChangeFilter never = [](const ChangeSetPtr&) { return false; };
  EXPECT_TRUE(Accepts(never, NewUnknownChangeSet()));
  EXPECT_FALSE(Accepts(never, Known({"a"})));
  EXPECT_TRUE(Accepts(ChangeFilter{}, Known({"a"})));
  EXPECT_TRUE(Accepts(static_cast<const ChangeInterest*>(nullptr), Known({"a"})));
  auto in = NewChangeInterest(never);
  EXPECT_TRUE(in.all);
  EXPECT_FALSE(Accepts(&in, Known({"a"})));
}

TEST(ChangeSet, QuadTermsInPositionOrder) {
  auto t = QuadTerms(Q("<s>", "<p>", "<o>"));
  EXPECT_EQ(t[0], (QuadTerm{QuadField::kSubject, "<s>"}));
  EXPECT_EQ(t[2], (QuadTerm{QuadField::kObject, "<o>"}));
  EXPECT_EQ(t[3], (QuadTerm{QuadField::kLabel, ""}));
}

}  // namespace
}  // namespace db::world
