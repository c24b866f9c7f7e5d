#include "db/world/batch.h"

#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/mock/mock.h"
#include "db/world/access.h"
#include "db/world/testing/memworld.h"

namespace db::world {
namespace {

using base::context::Background;

TEST(ObjectBodies, EncodedSizes) {
  ObjectBody big{"k", std::string(200, 'x'), 300, 7, true, nullptr};
  EXPECT_EQ(ObjectBodyEncodedSize(&big), 216);
  ObjectBody missing{"abcde", std::nullopt, 0, 0, false, nullptr};
  EXPECT_EQ(ObjectBodyEncodedSize(&missing), 9);
  ObjectBody small{"k", std::string(10, 'x'), 1, 0, true, nullptr};
  EXPECT_EQ(ObjectBodyEncodedSize(&small), 21);
  ObjectBody empty;
  EXPECT_EQ(ObjectBodyEncodedSize(&empty), 2);
  EXPECT_EQ(ObjectBodyEncodedSize(nullptr), 0);
}

struct World {
  World() {
    for (auto [k, n] : {std::pair{"a", 10}, {"b", 10}, {"c", 1}}) {
      auto made = CreateWorldObject(Background(), *w, k, [n](block::Cursor& c) -> Error {
        auto b = std::make_shared<block::mock::ExampleBlock>();
        b->rec.msg = std::string(n, 'm');
        c.SetBlock(b, true);
        return nullptr;
      });
      EXPECT_TRUE(made);
    }
    auto all = GetObjectBodiesBatch(Background(), *w, keys);
    EXPECT_TRUE(all);
    for (const auto& b : *all) sizes.push_back(ObjectBodyEncodedSize(&b));
  }
  std::shared_ptr<testing::MemWorld> w = testing::MemWorld::New();
  std::vector<std::string> keys{"a", "b", "c"};
  std::vector<int64_t> sizes;
};

TEST(ObjectBodies, PagesStopAtTheBudget) {
  World t;
  const auto ctx = Background();
  auto one = GetObjectBodiesBatchPage(ctx, *t.w, t.keys, t.sizes[0] + t.sizes[1] - 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bodies.size(), 1u);
  EXPECT_EQ(one->next, 1u);
  auto two = GetObjectBodiesBatchPage(ctx, *t.w, t.keys, t.sizes[0] + t.sizes[1]);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bodies.size(), 2u);
  EXPECT_EQ(two->next, 2u);
  auto all = GetObjectBodiesBatchPage(ctx, *t.w, t.keys, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bodies.size(), 3u);
  EXPECT_EQ(all->next, 0u);
  EXPECT_TRUE(all->bodies[0].exists);
  EXPECT_EQ(all->bodies[0].body->size(), 12u);  // the example block's stored bytes

  auto big = GetObjectBodiesBatchPage(ctx, *t.w, {"c", "a"}, t.sizes[0] - 1);
  ASSERT_FALSE(big);
  const auto* tl = base::errors::As<ObjectBodyTooLargeError>(big.error());
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->key, "a");
  EXPECT_EQ(tl->encoded_size, t.sizes[0]);

  EXPECT_TRUE(GetObjectBodiesBatchPageWithSeqno(ctx, *t.w, {}, 10)->bodies.empty());
}

TEST(ObjectBodies, RootRefsAndMissingKeys) {
  World t;
  auto refs = GetObjectRootRefsBatch(Background(), *t.w, {"a", "zz"});
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_TRUE((*refs)[0].exists);
  EXPECT_NE((*refs)[0].root_ref, nullptr);
  EXPECT_FALSE((*refs)[1].exists);
  EXPECT_EQ((*refs)[1].root_ref, nullptr);
  auto bodies = GetObjectBodiesBatch(Background(), *t.w, {"zz"});
  ASSERT_TRUE(bodies);
  EXPECT_FALSE((*bodies)[0].exists);
  EXPECT_FALSE((*bodies)[0].body);
}

}  // namespace
}  // namespace db::world
