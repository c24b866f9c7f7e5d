#include "db/world/types/types.h"

#include <gtest/gtest.h>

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
