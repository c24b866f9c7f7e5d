#include "db/world/cayley.h"

#include <gtest/gtest.h>

#include "db/world/testing/memgraph.h"
#include "db/world/testing/quads.h"

namespace db::world {
namespace {

using testing::Q;

using base::context::Background;

CayleyQuad F(std::string s, std::string p, std::string o, std::string l = "") {
  auto q = Q(std::move(s), std::move(p), std::move(o), std::move(l));
  return GraphQuadToCayleyQuad(&q, false).quad;
}

testing::MemGraph Small() {
  testing::MemGraph g;
  g.Add(Q("<a>", "<p>", "<x>", "\"l1\""));
  g.Add(Q("<a>", "<q>", "<y>"));
  g.Add(Q("<a>", "<p>", "<z>"));
  g.Add(Q("<b>", "<p>", "<x>"));
  for (int i = 0; i < 5; i++) g.Add(Q("<c" + std::to_string(i) + ">", "<p>", "<w>"));
  return g;
}

TEST(QuadFilters, BatchSharesTheCheapestScan) {
  auto g = Small();
  // Both filters choose the subject iterator of <a> (3 quads against 7 for <p>).
  auto got = CollectFilteredFullQuadsBatch(
      Background(), g, {F("<a>", "<p>", ""), F("<a>", "", ""), F("<nobody>", "", "")}, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(g.iterators_opened, 1);
  EXPECT_EQ((*got)[0].size(), 2u);
  EXPECT_EQ((*got)[1].size(), 3u);
  EXPECT_TRUE((*got)[2].empty());

  // With limit 1 the group scan stops once each filter holds one quad.
  g.quads_read = 0;
  auto one =
      CollectFilteredFullQuadsBatch(Background(), g, {F("<a>", "<p>", ""), F("<a>", "", "")}, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].size(), 1u);
  EXPECT_EQ((*one)[1].size(), 1u);
  EXPECT_EQ(g.quads_read, 1);

  auto all = CollectFilteredFullQuadsBatch(Background(), g, {F("", "", "")}, 0);
  EXPECT_EQ((*all)[0].size(), 9u);
}

TEST(QuadFilters, IteratorChoiceAndExistence) {
  auto g = Small();
  auto sel = SelectQuadFilterIterator(Background(), g, F("<b>", "", "<y>"));
  ASSERT_TRUE(sel && sel->chosen);
  EXPECT_EQ(sel->dir, QuadDir::kSubject);  // sizes 1 and 1: the subject keeps its place
  auto obj = SelectQuadFilterIterator(Background(), g, F("", "<p>", "<y>"));
  EXPECT_EQ(obj->dir, QuadDir::kObject);
  EXPECT_FALSE(SelectQuadFilterIterator(Background(), g, F("<none>", "", ""))->chosen);

  EXPECT_TRUE(*CheckQuadExists(Background(), g, F("<a>", "<p>", "<x>")));  // any label
  EXPECT_TRUE(*CheckQuadExists(Background(), g, F("<a>", "<p>", "<x>", "\"l1\"")));
  EXPECT_FALSE(*CheckQuadExists(Background(), g, F("<a>", "<p>", "<x>", "\"l2\"")));
  EXPECT_FALSE(*CheckQuadExists(Background(), g, F("<a>", "<p>", "<w>")));
}

TEST(QuadFilters, CachedHandleRemembersLookups) {
  auto g = Small();
  auto cached = NewCachedCayleyHandle(g);
  for (int i = 0; i < 3; i++) {
    auto got = CollectFilteredFullQuadsBatch(Background(), *cached, {F("<a>", "<p>", "")}, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].size(), 2u);
  }
  EXPECT_EQ(g.value_of_calls, 2);  // <a> and <p>, once each
  auto q = cached->Quad(Background(), NodeRef{(uint64_t{1} << 63) | 0});
  ASSERT_TRUE(q);
  EXPECT_EQ(CayleyQuadToGraphQuad(*q), Q("<a>", "<p>", "<x>", "\"l1\""));

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_FALSE(cached->ValueOf(ctx, GraphValue::IRI("a")));
}

}  // namespace
}  // namespace db::world
