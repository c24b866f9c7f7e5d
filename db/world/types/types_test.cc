#include "db/world/types/types.h"

#include <gtest/gtest.h>

#include <set>

#include "db/kvtx/inmem/inmem.h"
#include "db/world/parent/parent.h"
#include "db/world/testing/memworld.h"

namespace db::world {
namespace {

using base::context::Background;

TEST(ObjectTypes, SetGetCheckAndList) {
  auto w = testing::MemWorld::New();
  const auto ctx = Background();
  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(w->CreateObject(ctx, k, nullptr));

  EXPECT_EQ(*types::GetObjectType(ctx, *w, "a"), "");
  EXPECT_EQ(types::CheckObjectType(ctx, *w, "a", "x").Message(),
            "object a: expected object to exist w/ a valid type");
  EXPECT_FALSE(types::CheckObjectType(ctx, *w, "a", ""));

  ASSERT_FALSE(types::SetObjectType(ctx, *w, "a", "area/t1"));
  EXPECT_TRUE(*w->HasObject(ctx, "types/area/t1"));
  const uint64_t before = *w->GetSeqno(ctx);
  ASSERT_FALSE(types::SetObjectType(ctx, *w, "a", "area/t1"));
  EXPECT_EQ(*w->GetSeqno(ctx), before);  // already so: nothing changes
  ASSERT_FALSE(types::SetObjectType(ctx, *w, "a", "area/t2"));
  EXPECT_EQ(*types::GetObjectType(ctx, *w, "a"), "area/t2");
  GraphQuad f;
  f.subject = "<a>";
  f.predicate = "<type>";
  EXPECT_EQ(w->LookupGraphQuads(ctx, f, 0)->size(), 1u);
  EXPECT_EQ(types::CheckObjectType(ctx, *w, "a", "area/t1").Message(),
            "object a: expected type area/t1 but got \"area/t2\"");
  EXPECT_EQ(types::SetObjectType(ctx, *w, "a", ""), ErrEmptyObjectKey());

  ASSERT_FALSE(types::SetObjectType(ctx, *w, "c", "area/t2"));
  EXPECT_EQ(*types::ListObjectsWithType(ctx, *w, "area/t2"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(types::ListObjectsWithType(ctx, *w, "").error(), types::ErrEmptyTypeID());

  int seen = 0;
  ASSERT_FALSE(
      types::IterateObjectsWithType(ctx, *w, "area/t2", [&](const std::string&) -> Result<bool> {
        seen++;
        return false;
      }));
  EXPECT_EQ(seen, 1);
}

TEST(ObjectTypes, ListingPagesThroughMoreThanOnePage) {
  auto w = testing::MemWorld::New();
  const auto ctx = Background();
  for (int i = 0; i < 1001; i++) {
    ASSERT_FALSE(types::SetObjectType(ctx, *w, "o/" + std::to_string(1000 + i), "t"));
  }
  auto all = types::ListObjectsWithType(ctx, *w, "t");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1001u);
}

TEST(ParentLinks, SetReplaceAndClear) {
  auto w = testing::MemWorld::New();
  const auto ctx = Background();
  EXPECT_EQ(*parent::GetObjectParent(ctx, *w, "c"), "");
  ASSERT_FALSE(parent::SetObjectParent(ctx, *w, "c", "p", false));
  ASSERT_FALSE(parent::SetObjectParent(ctx, *w, "c", "p", true));
  GraphQuad f;
  f.subject = "<c>";
  f.predicate = "<parent>";
  EXPECT_EQ(w->LookupGraphQuads(ctx, f, 0)->size(), 1u);
  EXPECT_EQ(*parent::GetObjectParent(ctx, *w, "c"), "p");

  ASSERT_FALSE(parent::SetObjectParent(ctx, *w, "c", "q", true));
  EXPECT_EQ(*parent::GetObjectParent(ctx, *w, "c"), "q");
  EXPECT_EQ(w->LookupGraphQuads(ctx, f, 0)->size(), 1u);
  ASSERT_FALSE(parent::SetObjectParent(ctx, *w, "c", "", false));
  EXPECT_EQ(*parent::GetObjectParent(ctx, *w, "c"), "q");
  ASSERT_FALSE(parent::SetObjectParent(ctx, *w, "c", "", true));
  EXPECT_EQ(*parent::GetObjectParent(ctx, *w, "c"), "");
  EXPECT_EQ(parent::SetObjectParent(ctx, *w, "", "p", true), ErrEmptyObjectKey());
}

}  // namespace
}  // namespace db::world

namespace db::world::types {
namespace {

struct TypedGraph {
  explicit TypedGraph(int n, quadstore::Options o = {}) {
    auto g = quadstore::NewGraph(base::context::Background(),
                                 std::make_shared<kvtx::inmem::Store>(), std::move(o));
    EXPECT_TRUE(g);
    store = g->store;
    std::vector<QuadDelta> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back({CayleyQuad{{GraphValue::IRI("k" + std::to_string(i)),
                                   ParseGraphValue(kTypePredicate), GraphValue::IRI("types/t"),
                                   std::nullopt}}});
    }
    batch.push_back({CayleyQuad{{GraphValue::IRI("other"), ParseGraphValue(kTypePredicate),
                                 GraphValue::IRI("types/u"), std::nullopt}}});
    EXPECT_FALSE(store->ApplyDeltas(base::context::Background(), batch, false, false));
  }
  std::shared_ptr<quadstore::QuadStore> store;
};

TEST(ObjectTypesOnGraph, PagesOfAtMostAThousand) {
  const auto ctx = base::context::Background();
  struct Case {
    int subjects;
    uint32_t limit;
    size_t keys;
    bool more;
  };
  for (auto c : {Case{1000, 1000, 1000, false}, Case{1001, 1000, 1000, true},
                 Case{1500, 5000, 1000, true}, Case{3, 2, 2, true}, Case{3, 3, 3, false}}) {
    SCOPED_TRACE(c.subjects);
    TypedGraph g(c.subjects);
    auto got = ListObjectsWithTypeOnGraph(ctx, *g.store, "t", "", c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->keys.size(), c.keys);
    EXPECT_EQ(got->more, c.more);
    // The next page goes on behind the last key, and the pages together hold every subject once.
    std::set<std::string> seen(got->keys.begin(), got->keys.end());
    while (got->more) {
      got = ListObjectsWithTypeOnGraph(ctx, *g.store, "t", got->keys.back(), c.limit);
      ASSERT_TRUE(got);
      seen.insert(got->keys.begin(), got->keys.end());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.subjects));
  }
}

TEST(ObjectTypesOnGraph, RefusalsAndEmptyAnswers) {
  const auto ctx = base::context::Background();
  TypedGraph g(2);
  EXPECT_EQ(ListObjectsWithTypeOnGraph(ctx, *g.store, "", "", 1).error().Message(),
            "type ID empty");
  EXPECT_EQ(ListObjectsWithTypeOnGraph(ctx, *g.store, "t", "", 0).error().Message(),
            "limit must be non-zero");
  // A type without a node answers nothing before the start key is looked at.
  auto none = ListObjectsWithTypeOnGraph(ctx, *g.store, "nope", "missing", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->keys.empty());
  EXPECT_FALSE(none->more);
  EXPECT_EQ(ListObjectsWithTypeOnGraph(ctx, *g.store, "t", "missing", 10).error().Message(),
            "start_after has no graph node");
  quadstore::Options sp;
  sp.trust_quad_indexes = {quadstore::QuadIndex{{QuadDir::kSubject, QuadDir::kPredicate}}};
  TypedGraph bare(1, sp);
  EXPECT_EQ(ListObjectsWithTypeOnGraph(ctx, *bare.store, "t", "", 10).error().Message(),
            "graph has no complete [object predicate subject] index");
}

}  // namespace
}  // namespace db::world::types
