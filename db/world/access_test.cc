#include "db/world/access.h"

#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/mock/mock.h"
#include "db/bucket/objectref.pb.h"
#include "db/world/mock/mock.h"
#include "db/world/testing/memworld.h"
#include "net/peer/id.h"

namespace db::world {
namespace {

using base::context::Background;
using testing::MemWorld;

BlockFn WriteMsg(std::string msg) {
  return [msg](block::Cursor& c) -> Error {
    auto b = std::make_shared<block::mock::ExampleBlock>();
    b->rec.msg = msg;
    c.SetBlock(b, true);
    return nullptr;
  };
}

std::string ReadMsg(WorldState& ws, std::string_view key) {
  std::string out = "<missing>";
  auto got = AccessWorldObject(Background(), ws, key, false, [&](block::Cursor& c) -> Error {
    auto ex = block::mock::UnmarshalExample(Background(), c);
    if (!ex) return ex.error();
    out = *ex ? (*ex)->rec.msg : "<empty>";
    return nullptr;
  });
  EXPECT_FALSE(got.err) << got.err.Message();
  return out;
}

std::vector<std::string> Keys(WorldState& ws, std::string_view prefix, bool reversed) {
  std::vector<std::string> out;
  auto it = ws.IterateObjects(Background(), prefix, reversed);
  while (it->Next()) out.push_back(it->Key());
  EXPECT_FALSE(it->Err());
  it->Close();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Err(), base::context::Canceled());
  return out;
}

TEST(Access, CreateRenameDeleteIterateThroughTheInterfaces) {
  auto w = MemWorld::New();
  const auto ctx = Background();
  for (auto key : {"a", "a/b", "a/b/c", "ab", "z"}) {
    auto made = CreateWorldObject(ctx, *w, key, WriteMsg(key));
    ASSERT_TRUE(made) << made.error().Message();
    auto rev = (*made).state->GetRootRef(ctx);
    ASSERT_TRUE(rev);
    EXPECT_EQ(rev->rev, 1u);
  }
  auto again = CreateWorldObject(ctx, *w, "a", WriteMsg("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrObjectExists());

  EXPECT_EQ(Keys(*w, "", false), (std::vector<std::string>{"a", "a/b", "a/b/c", "ab", "z"}));
  EXPECT_EQ(Keys(*w, "a/", true), (std::vector<std::string>{"a/b/c", "a/b"}));

  // With descendants: "a/..." moves, "ab" (same letters, no "/") stays.
  auto moved = w->RenameObject(ctx, "a", "m", true);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved)->GetKey(), "m");
  EXPECT_EQ(Keys(*w, "", false), (std::vector<std::string>{"ab", "m", "m/b", "m/b/c", "z"}));
  EXPECT_EQ(ReadMsg(*w, "m/b/c"), "a/b/c");
  auto rv = GetObjectRev(ctx, *w, "m/b");
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->rev, 2u);
  EXPECT_EQ(w->RenameObject(ctx, "", "q", false).error(), ErrEmptyObjectKey());

  auto del = w->DeleteObject(ctx, "ab");
  ASSERT_TRUE(del && *del);
  del = w->DeleteObject(ctx, "ab");
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);
  auto missing = GetObjectRev(ctx, *w, "ab");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->rev, 0u);
  auto os = w->GetObject(ctx, "ab");
  ASSERT_TRUE(os);
  EXPECT_EQ(*os, nullptr);
  EXPECT_EQ(MustGetObject(ctx, *w, "ab").error(), ErrObjectNotFound());
}

TEST(Access, AccessWorldObjectCreatesOnlyWhenWriting) {
  auto w = MemWorld::New();
  const auto ctx = Background();
  auto dry = AccessWorldObject(ctx, *w, "k", false, WriteMsg("m"));
  ASSERT_FALSE(dry.err);
  EXPECT_TRUE(dry.value.changed);
  ASSERT_TRUE(dry.value.ref);
  EXPECT_FALSE(*w->HasObject(ctx, "k"));

  auto wet = AccessWorldObject(ctx, *w, "k", true, WriteMsg("m"));
  ASSERT_FALSE(wet.err) << wet.err.Message();
  EXPECT_TRUE(*w->HasObject(ctx, "k"));
  EXPECT_EQ(ReadMsg(*w, "k"), "m");

  // A callback that changes nothing: unchanged, nothing stored.
  auto seq = *w->GetSeqno(ctx);
  auto os = *MustGetObject(ctx, *w, "k");
  auto same = AccessObjectState(ctx, os.get(), true, [](block::Cursor&) { return Error(); });
  ASSERT_FALSE(same.err);
  EXPECT_FALSE(same.value.changed);
  EXPECT_EQ(*w->GetSeqno(ctx), seq);

  // write false reports the change without storing it.
  auto shown = AccessObjectState(ctx, os.get(), false, WriteMsg("other"));
  ASSERT_FALSE(shown.err);
  EXPECT_TRUE(shown.value.changed);
  EXPECT_EQ(ReadMsg(*w, "k"), "m");
  EXPECT_EQ(AccessObjectState(ctx, nullptr, true, WriteMsg("x")).err, ErrObjectNotFound());

  // A read-only world never creates.
  auto ro = MemWorld::New(true);
  auto forced = AccessWorldObject(ctx, *ro, "k", true, WriteMsg("m"));
  EXPECT_FALSE(forced.err);
  EXPECT_FALSE(*ro->HasObject(ctx, "k"));
  EXPECT_EQ(PurgeObject(ctx, *w, "k").error(), ErrCannotPurge());
}

TEST(Access, MockOperationsApply) {
  auto w = MemWorld::New();
  const auto ctx = Background();
  ASSERT_TRUE(w->CreateObject(ctx, "k", nullptr));

  mock::WorldOp op;
  op.rec.object_key = "k";
  op.rec.next_msg = "m";
  auto out = w->ApplyWorldOp(ctx, &op, net::peer::ID());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ReadMsg(*w, "k"), "m");

  op.rec.object_key = "gone";
  auto miss = w->ApplyWorldOp(ctx, &op, net::peer::ID());
  EXPECT_EQ(miss.err, ErrObjectNotFound());
  EXPECT_FALSE(miss.system);
  EXPECT_FALSE(*w->HasObject(ctx, "gone"));

  mock::ObjectOp oop;
  oop.rec.next_msg = "n";
  auto world_level = w->ApplyWorldOp(ctx, &oop, net::peer::ID());
  EXPECT_EQ(world_level.err, ErrUnhandledOp());
  EXPECT_FALSE(world_level.system);

  auto os = *MustGetObject(ctx, *w, "k");
  auto applied = os->ApplyObjectOp(ctx, oop, net::peer::ID());
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_EQ(ReadMsg(*w, "k"), "n");

  mock::WorldOp empty;
  EXPECT_EQ(w->ApplyWorldOp(ctx, &empty, net::peer::ID()).err, mock::ErrEmptyNextMsg());
  EXPECT_EQ(w->ApplyWorldOp(ctx, nullptr, net::peer::ID()).err, ErrEmptyOp());
}

}  // namespace
}  // namespace db::world
