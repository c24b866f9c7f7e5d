#include "db/world/registry.h"

#include <gtest/gtest.h>

#include "db/world/mock/mock.h"

namespace db::world {
namespace {

using base::context::Background;

struct NotAnOp {};

TEST(Registry, SchemaLooksUpRegisteredOperations) {
  auto schema = NewSchema({mock::Types()});
  auto op = schema->LookupOp(Background(), mock::kMockWorldOpID);
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->TypeID(), mock::kMockWorldOpID);
  EXPECT_NE(dynamic_cast<mock::WorldOp*>(op->get()), nullptr);

  auto unknown = schema->LookupOp(Background(), "other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nullptr);

  auto bad = BuildSchema({{MakeType<NotAnOp>("x/not-op")}});
  ASSERT_TRUE(bad);
  auto got = (*bad)->LookupOp(Background(), "x/not-op");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "type id x/not-op is not an operation");
}

TEST(Registry, DuplicateTypeIdIsRefusedNamingTheId) {
  auto dup =
      BuildSchema({mock::Types(), {MakeType<mock::ObjectOp>("mirel/world/mock/mock-world-op")}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "world: type id declared twice: mirel/world/mock/mock-world-op");

  Schema s;
  EXPECT_FALSE(s.Register(MakeType<mock::ObjectOp>("a")));
  EXPECT_TRUE(s.Register(MakeType<mock::WorldOp>("a")));
  EXPECT_EQ(s.size(), 1u);

  EXPECT_DEATH(NewSchema({mock::Types(), mock::Types()}),
               "world: type id declared twice: mirel/world/mock/mock-object-op");
}

TEST(Registry, SliceAsksInOrderAndStopsAtTheFirstError) {
  int third_calls = 0;
  LookupOpSlice slice{
      nullptr,
      [](const Context&, std::string_view) -> Result<OperationPtr> { return OperationPtr{}; },
      [](const Context&, std::string_view) -> Result<OperationPtr> {
        return base::errors::Fail(base::errors::New("second failed"));
      },
      [&](const Context& ctx, std::string_view id) {
        third_calls++;
        return mock::LookupMockOp(ctx, id);
      },
  };
  auto got = NewLookupOpFromSlice(slice)(Background(), mock::kMockObjectOpID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "second failed");
  EXPECT_EQ(third_calls, 0);

  slice.erase(slice.begin() + 2);
  auto found = NewLookupOpFromSlice(slice)(Background(), mock::kMockObjectOpID);
  ASSERT_TRUE(found && *found);
  auto none = NewLookupOpFromSlice(slice)(Background(), "nobody/knows");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(MockOps, RecordsGoldenVectors) {
  mock::MockObjectOp o;
  o.next_msg = "hi";
  EXPECT_EQ(o.MarshalVT(), std::string("\x0a\x02hi", 4));
  EXPECT_EQ(*o.MarshalJSON(), R"({"nextMsg":"hi"})");

  mock::MockWorldOp w;
  w.object_key = "k";
  w.next_msg = "m";
  EXPECT_EQ(w.MarshalVT(), std::string("\x0a\x01k\x12\x01m", 6));
  EXPECT_EQ(*w.MarshalJSON(), R"({"objectKey":"k","nextMsg":"m"})");

  // Fields of other numbers are kept and written back after the known ones.
  mock::MockWorldOp back;
  ASSERT_FALSE(back.UnmarshalVT(std::string("\x1a\x01x\x0a\x01k", 6)));
  EXPECT_EQ(back.object_key, "k");
  EXPECT_EQ(back.MarshalVT(), std::string("\x0a\x01k\x1a\x01x", 6));

  mock::MockWorldOp snake;
  ASSERT_FALSE(snake.UnmarshalJSON(R"({"object_key":"a","next_msg":"b"})"));
  EXPECT_EQ(snake.object_key, "a");
  EXPECT_EQ(snake.next_msg, "b");
}

TEST(MockOps, Validate) {
  mock::ObjectOp o;
  EXPECT_EQ(o.Validate(), mock::ErrEmptyNextMsg());
  mock::WorldOp w;
  EXPECT_EQ(w.Validate().Message(), "next_msg field cannot be empty");
  w.rec.next_msg = "m";
  EXPECT_FALSE(w.Validate());  // an empty object key passes
}

}  // namespace
}  // namespace db::world
