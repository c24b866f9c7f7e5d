#include "db/unixfs/world/fs.h"

#include <gtest/gtest.h>

#include "db/bucket/objectref.h"
#include "db/world/testing/memworld.h"

namespace db::unixfs::world {
namespace {

namespace ublock = ::db::unixfs::block;
using base::context::Background;

std::string Text(const Error& e) { return e ? std::string(e.Message()) : "ok"; }

TEST(FSTypes, ValidationAndTypeIDs) {
  struct Case {
    int value;
    bool allow_unknown;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, true, "ok"},
           {0, false, "FSType_UNKNOWN: invalid fs type"},
           {1, false, "ok"},
           {2, false, "ok"},
           {3, false, "ok"},
           {7, true, "7: invalid fs type"},
           {7, false, "7: invalid fs type"},
       }) {
    Error e = Validate(static_cast<FSType>(c.value), c.allow_unknown);
    EXPECT_EQ(Text(e), c.want) << c.value;
    if (e) {
      EXPECT_TRUE(base::errors::Is(e, ErrInvalidFSType()));
    }
  }
  struct IdCase {
    std::string id;
    FSType want;
  };
  for (const IdCase& c :
       std::initializer_list<IdCase>{{"", FSType_UNKNOWN},
                                     {"unixfs/fs-node", FSType_FS_NODE},
                                     {"unixfs/fs-object", FSType_FS_OBJECT},
                                     {"unixfs/fs-host-volume", FSType_FS_HOST_VOLUME}}) {
    auto got = TypeIDToFSType(c.id);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.want);
  }
  auto bad = TypeIDToFSType("Unixfs/fs-node");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Text(bad.error()), "Unixfs/fs-node: invalid fs type");
  EXPECT_EQ(Text(GetFSRootWithType(static_cast<FSType>(9)).error()), "9: invalid fs type");
}

TEST(FSTypes, NewRootsOfEachKind) {
  ublock::TimestampPtr ts = ublock::Timestamp{};
  ts->seconds = 1700000000;
  ublock::NodeTypeOf dir(ublock::NodeType_DIRECTORY);

  auto unknown = NewFSRootWithType(FSType_UNKNOWN, nullptr, ts);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type_id, "unixfs/fs-node");
  auto* node = dynamic_cast<ublock::FSNodeBlock*>(unknown->root.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Type(), ublock::NodeType_DIRECTORY);  // no node type: a directory
  EXPECT_EQ(GetFSRootWithType(FSType_UNKNOWN)->type_id, "unixfs/fs-node");

  auto obj = NewFSRootWithType(FSType_FS_OBJECT, &dir, ts);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->type_id, "unixfs/fs-object");
  auto* o = dynamic_cast<ublock::FSObjectBlock*>(obj->root.get());
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->node);
  EXPECT_EQ(o->node->Type(), ublock::NodeType_DIRECTORY);
  EXPECT_EQ(o->node->rec.permissions, 0755u);
  ASSERT_TRUE(o->node->rec.mod_time);
  EXPECT_EQ(o->node->rec.mod_time->seconds, 1700000000);
  EXPECT_FALSE(o->rec.config);
  EXPECT_FALSE(o->change);

  auto hv = NewFSRootWithType(FSType_FS_HOST_VOLUME, &dir, ts);
  ASSERT_TRUE(hv);
  EXPECT_EQ(hv->type_id, "unixfs/fs-host-volume");
}

TEST(UnixfsRefs, ValidationCloneAndJSON) {
  UnixfsRef ref;
  EXPECT_EQ(Text(Validate(&ref)), "object key cannot be empty");
  ref.object_key = "fs";
  EXPECT_EQ(Text(Validate(&ref)), "ok");  // an unknown kind is read from the object
  ref.fs_type = static_cast<FSType>(5);
  EXPECT_EQ(Text(Validate(&ref)), "5: invalid fs type");

  for (const char* json : {R"({"objectKey":"k","fsType":"FSType_FS_NODE"})",
                           R"({"object_key":"k","fs_type":1,"other":true})"}) {
    UnixfsRef back;
    ASSERT_FALSE(back.UnmarshalJSON(json)) << json;
    EXPECT_EQ(back.object_key, "k");
    EXPECT_EQ(back.fs_type, FSType_FS_NODE) << json;
  }
  UnixfsRef bad;
  Error e = bad.UnmarshalJSON(R"({"fsType":"FSType_NOPE"})");
  ASSERT_TRUE(e);
  EXPECT_NE(std::string(e.Message()).find("could not read FSType enum: unknown value for enum"),
            std::string::npos)
      << e.Message();

  UnixfsRef known;
  known.object_key = "k";
  ublock::FSPath p;
  p.nodes = {"a", "b"};
  known.path = p;
  UnixfsRef src;
  ASSERT_FALSE(src.UnmarshalVT(known.MarshalVT() + std::string("\x28\x01", 2)));  // field 5
  UnixfsRef c = Clone(src);
  EXPECT_EQ(c.path->nodes, p.nodes);
  EXPECT_LT(c.SizeVT(), src.SizeVT());  // the unknown field stays behind
  EXPECT_EQ(src.CloneVT().SizeVT(), src.SizeVT());
}

::db::world::AccessFunc AccessOf(::db::world::WorldState& ws) {
  return [&ws](const Context& ctx, const ::db::bucket::ObjectRef* ref,
               const ::db::world::AccessFn& fn) { return ws.AccessWorldState(ctx, ref, fn); };
}

TEST(ValidateOrCreateFs, NewRootsStoredRootsAndRefusals) {
  auto w = ::db::world::testing::MemWorld::New();
  const auto ctx = Background();
  ublock::TimestampPtr ts = ublock::Timestamp{};
  ts->seconds = 1600000000;

  auto hv = ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_HOST_VOLUME, nullptr, ts);
  ASSERT_FALSE(hv);
  EXPECT_EQ(Text(hv.error()), "volume id cannot be empty");

  auto made = ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_NODE, nullptr, ts);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->type_id, "unixfs/fs-node");
  ASSERT_TRUE(made->ref);

  // The stored root reads back as an empty directory; read as another kind it is refused or
  // read as that kind's record.
  auto again = ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_NODE, made->ref.get(), ts);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(::db::bucket::EqualsRef(again->ref.get(), made->ref.get()));

  // A stored host volume with an id passes and keeps its root.
  auto stored = ::db::world::AccessObject(ctx, AccessOf(*w), nullptr, [](::db::block::Cursor& c) {
    auto blk = std::make_shared<::db::block::RecordBlock<ublock::FSHostVolume>>();
    blk->rec.volume_id = "vol-1";
    c.SetBlock(blk, true);
    return Error();
  });
  ASSERT_FALSE(stored.err);
  auto host = ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_HOST_VOLUME, stored.ref.get(), ts);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->type_id, "unixfs/fs-host-volume");
  EXPECT_TRUE(::db::bucket::EqualsRef(host->ref.get(), stored.ref.get()));

  // An empty reference counts as none.
  ::db::bucket::ObjectRef empty;
  auto fresh = ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_OBJECT, &empty, ts);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->type_id, "unixfs/fs-object");
}

TEST(AccessUnixfsObject, TreesHostVolumesAndOtherKinds) {
  auto w = ::db::world::testing::MemWorld::New();
  const auto ctx = Background();
  auto root =
      ValidateOrCreateFs(ctx, AccessOf(*w), FSType_FS_NODE, nullptr, ublock::TimestampPtr());
  ASSERT_TRUE(root);
  auto os = w->CreateObject(ctx, "fs", root->ref.get());
  ASSERT_TRUE(os) << os.error().Message();

  auto wrote = AccessUnixfsObject(
      ctx, **os, true, FSType_FS_NODE,
      [](ublock::FSTree& tree) {
        return tree.Mknod("a", ublock::NodeType_FILE, nullptr, 0644, ublock::TimestampPtr()).err;
      },
      nullptr);
  ASSERT_FALSE(wrote.err) << wrote.err.Message();
  EXPECT_TRUE(wrote.value.changed);

  bool seen = false;
  auto read = AccessUnixfsObject(
      ctx, **os, false, FSType_FS_NODE,
      [&](ublock::FSTree& tree) {
        seen = tree.LookupFollowDirent("a").tree != nullptr;
        return Error();
      },
      nullptr);
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(read.value.changed);

  for (FSType t : {FSType_FS_OBJECT, FSType_UNKNOWN, FSType_FS_HOST_VOLUME}) {
    auto refused = AccessUnixfsObject(
        ctx, **os, false, t, [](ublock::FSTree&) { return Error(); }, nullptr);
    EXPECT_EQ(Text(refused.err), String(t) + ": invalid fs type");
  }
}

}  // namespace
}  // namespace db::unixfs::world
