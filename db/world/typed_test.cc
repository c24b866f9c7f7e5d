#include "db/world/typed.h"

#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/mock/mock.h"
#include "db/world/testing/memworld.h"

namespace db::world {
namespace {

using base::context::Background;
using block::mock::ExampleBlock;

// A block of raw bytes.
class RawBlock final : public block::Block {
 public:
  Result<std::string> MarshalVT() const override { return bytes; }
  Error UnmarshalVT(std::string_view data) override {
    bytes.assign(data);
    return nullptr;
  }
  std::string bytes = "\xff\xff\xff";
};

// "full" holds a message, "empty" has no root block, "bad" holds bytes that are no Example.
struct TypedWorld {
  TypedWorld() {
    const auto ctx = Background();
    EXPECT_TRUE(CreateWorldObject(ctx, *w, "full", [](block::Cursor& c) -> Error {
      auto b = std::make_shared<ExampleBlock>();
      b->rec.msg = "hello";
      c.SetBlock(b, true);
      return nullptr;
    }));
    EXPECT_TRUE(w->CreateObject(ctx, "empty", nullptr));
    EXPECT_TRUE(CreateWorldObject(ctx, *w, "bad", [](block::Cursor& c) -> Error {
      c.SetBlock(std::make_shared<RawBlock>(), true);
      return nullptr;
    }));
  }
  std::shared_ptr<testing::MemWorld> w = testing::MemWorld::New();
};

TEST(TypedLookup, BodiesInRequestOrder) {
  TypedWorld t;
  auto got = LookupObjectBodies<ExampleBlock>(Background(), *t.w, {"missing", "full", "empty"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].object_key, "missing");
  EXPECT_FALSE((*got)[0].exists);
  EXPECT_FALSE((*got)[0].body);
  EXPECT_TRUE((*got)[1].exists);
  ASSERT_TRUE((*got)[1].body);
  EXPECT_EQ((*got)[1].body->rec.msg, "hello");
  // An object without bytes gives a new, empty record.
  EXPECT_TRUE((*got)[2].exists);
  ASSERT_TRUE((*got)[2].body);
  EXPECT_EQ((*got)[2].body->rec.msg, "");
}

TEST(TypedLookup, OneBodyAndOneObject) {
  TypedWorld t;
  const auto ctx = Background();
  auto one = LookupObjectBody<ExampleBlock>(ctx, *t.w, "full");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->rec.msg, "hello");
  EXPECT_EQ(LookupObjectBody<ExampleBlock>(ctx, *t.w, "missing").error().Message(),
            "object not found");
  auto obj = LookupObject<ExampleBlock>(ctx, *t.w, "full");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->body->rec.msg, "hello");
  ASSERT_TRUE(obj->state);
  EXPECT_EQ(obj->state->GetKey(), "full");
  ReleaseObjectState(obj->state.get());
  EXPECT_EQ(LookupObject<ExampleBlock>(ctx, *t.w, "missing").error().Message(),
            "object not found");
  // A body that does not decode fails the batch; the single lookup retries through the block
  // decoder, which fails too.
  EXPECT_FALSE(LookupObjectBodies<ExampleBlock>(ctx, *t.w, {"bad"}));
  EXPECT_FALSE(LookupObjectBody<ExampleBlock>(ctx, *t.w, "bad"));
}

TEST(TypedLookup, KeepGetsTheRecordsReferencesUnderAnUncancelledContext) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel(nullptr);
  int calls = 0;
  std::vector<const BlockRef*> seen;
  ObjectBody body{"k", std::string("x"), 1, 0, true,
                  [&](const Context& c, const std::vector<const BlockRef*>& refs) {
                    ++calls;
                    EXPECT_FALSE(c.Err());
                    seen = refs;
                  }};
  ExampleBlock plain;
  KeepDecoded(ctx, body, plain);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.empty());
  body.keep = nullptr;
  KeepDecoded(ctx, body, plain);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace db::world
