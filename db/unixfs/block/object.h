// The three kinds of file-system root, known by their object type ids: a bare node, a
// file-system object (a node with settings and the newest change-log entry) and a host volume.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "db/unixfs/block/node.h"
#include "db/unixfs/block/object.pb.h"

namespace db::unixfs::block {

inline constexpr std::string_view kFSNodeTypeID = "unixfs/fs-node";
inline constexpr std::string_view kFSObjectTypeID = "unixfs/fs-object";
inline constexpr std::string_view kFSHostVolumeTypeID = "unixfs/fs-host-volume";

inline std::string_view TypeID(const FSNode*) { return kFSNodeTypeID; }
inline std::string_view TypeID(const FSObject*) { return kFSObjectTypeID; }
inline std::string_view TypeID(const FSHostVolume*) { return kFSHostVolumeTypeID; }

// One entry of the package's object-type list.
struct ObjectType {
  std::string_view ID;
  std::function<std::unique_ptr<proto::runtime::Message>()> New;
};
const std::vector<ObjectType>& ObjectTypes();

// "volume id cannot be empty" for an empty or absent id.
Error Validate(const FSHostVolume* v);

// A change-log entry as an inline part; its references are plain data to the block graph.
class FSChangeBlock final : public db::block::SubBlock {
 public:
  FSChangeBlock() = default;
  explicit FSChangeBlock(FSChange r) : rec(std::move(r)) {}
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }
  FSChange rec;
};
using FSChangePtr = std::shared_ptr<FSChangeBlock>;

class FSObjectBlock final : public db::block::Block,
                            public db::block::BlockWithSubBlocks,
                            public db::block::BlockWithClone {
 public:
  FSObjectBlock() = default;
  explicit FSObjectBlock(FSObject r);
  FSObject Record() const;

  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<db::block::BlockPtr> CloneBlock() const override;

  // The node as it was (none when absent) and the cursor of sub-block 1, which creates an empty
  // node when there was none.
  std::pair<FSNodePtr, Cursor> FollowFSNode(const Cursor& bcs) const;

  // config and unknown fields; the parts live beside.
  FSObject rec;
  FSNodePtr node;
  FSChangePtr change;
};

db::block::Ctor NewFSObjectBlock();
db::block::Ctor NewFSHostVolumeBlock();

}  // namespace db::unixfs::block
