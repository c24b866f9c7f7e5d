#include "db/unixfs/block/object.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"
#include "proto/testing/forms.h"

namespace db::unixfs::block {
namespace {

TEST(UnixFSObject, Forms) {
  proto::testing::ExpectForms(FSObject(), {.hex = ""});
  FSObject with_config;
  with_config.config.emplace();
  proto::testing::ExpectForms(with_config, {.hex = "0a 00"});
  EXPECT_FALSE(with_config.EqualVT(FSObject()));
  FSConfig off;
  off.disable_changelog = true;
  proto::testing::ExpectForms(off, {.hex = "08 01"});
  FSChange ch;
  ch.seqno = 5;
  ch.change_type = FSChangeType_MKNOD;
  proto::testing::ExpectForms(ch, {.hex = "08 05 18 01",
                                   .json = R"({"seqno":"5","changeType":"FSChangeType_MKNOD"})"});
  FSChange seven;
  ASSERT_FALSE(seven.UnmarshalVT(proto::testing::Bytes("38 01 42 00")));
  EXPECT_EQ(proto::testing::Hex(seven.MarshalVT()), "42 00 38 01");
  FSChange a, b;
  a.paths.emplace_back();
  b.paths.emplace_back().emplace();
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(String(static_cast<FSChangeType>(9)), "9");
  FSChangeType t{};
  EXPECT_FALSE(UnmarshalText("FSChangeType_FILE_REMOVE", &t));
  EXPECT_EQ(t, FSChangeType_FILE_REMOVE);
  EXPECT_FALSE(UnmarshalText("2", &t));
  EXPECT_EQ(t, FSChangeType_FILE_WRITE);
  FSObject from_json;
  EXPECT_FALSE(from_json.UnmarshalJSON(R"({"fs_node":{"nodeType":1},"lastChange":null,"x":1})"));
  EXPECT_TRUE(from_json.fs_node);
  EXPECT_FALSE(from_json.last_change);
  EXPECT_EQ(proto::testing::BinaryError<FSChange>("0a 00"),
            "proto: wrong wireType = 2 for field Seqno");
}

TEST(UnixFSObject, SubBlocksAndTypes) {
  FSObjectBlock o;
  auto subs = o.GetSubBlocks();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(subs[1]->IsNil());
  EXPECT_TRUE(subs[3]->IsNil());
  EXPECT_FALSE(o.GetSubBlockCtor(2));
  EXPECT_FALSE(o.ApplySubBlock(2, std::make_shared<FSChangeBlock>()));
  EXPECT_EQ(o.ApplySubBlock(1, std::make_shared<FSChangeBlock>()), db::block::ErrUnexpectedType);
  EXPECT_FALSE(o.node);

  auto store = std::make_shared<db::block::MemStore>();
  auto [tx, root] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
  auto obj = std::make_shared<FSObjectBlock>();
  root.SetBlock(obj, true);
  auto [node, at] = obj->FollowFSNode(root);
  EXPECT_FALSE(node);
  EXPECT_TRUE(at);
  EXPECT_TRUE(obj->node);

  EXPECT_EQ(Validate(static_cast<const FSHostVolume*>(nullptr)).Message(),
            "volume id cannot be empty");
  FSHostVolume v;
  v.volume_id = "vol";
  EXPECT_FALSE(Validate(&v));
  EXPECT_EQ(TypeID(static_cast<const FSObject*>(nullptr)), "unixfs/fs-object");
  ASSERT_EQ(ObjectTypes().size(), 3u);
  EXPECT_EQ(ObjectTypes()[2].ID, "unixfs/fs-host-volume");
  EXPECT_EQ(ObjectTypes()[1].New()->TypeName(), "FSObject");
}

}  // namespace
}  // namespace db::unixfs::block
