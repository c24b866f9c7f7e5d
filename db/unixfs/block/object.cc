#include "db/unixfs/block/object.h"

#include "db/block/typed.h"

namespace db::unixfs::block {

namespace be = base::errors;

const std::vector<ObjectType>& ObjectTypes() {
  static const std::vector<ObjectType> types = {
      {kFSNodeTypeID, [] { return std::make_unique<FSNode>(); }},
      {kFSObjectTypeID, [] { return std::make_unique<FSObject>(); }},
      {kFSHostVolumeTypeID, [] { return std::make_unique<FSHostVolume>(); }},
  };
  return types;
}

Error Validate(const FSHostVolume* v) {
  if (!v || v->volume_id.empty()) return be::New("volume id cannot be empty");
  return nullptr;
}

FSObjectBlock::FSObjectBlock(FSObject r) : rec(std::move(r)) {
  if (rec.fs_node) node = std::make_shared<FSNodeBlock>(std::move(*rec.fs_node));
  rec.fs_node = nullptr;
  if (rec.last_change) change = std::make_shared<FSChangeBlock>(std::move(*rec.last_change));
  rec.last_change = nullptr;
}

FSObject FSObjectBlock::Record() const {
  FSObject out = rec;
  if (node) out.fs_node = node->Record();
  if (change) out.last_change = change->rec;
  return out;
}

Error FSObjectBlock::UnmarshalVT(std::string_view data) {
  FSObject r = Record();
  Error err = r.UnmarshalVT(data);
  FSObjectBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  node = std::move(parsed.node);
  change = std::move(parsed.change);
  return err;
}

Error FSObjectBlock::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id == 1) {
    node = std::dynamic_pointer_cast<FSNodeBlock>(sub);
    return node ? nullptr : db::block::ErrUnexpectedType;
  }
  if (id == 3) {
    change = std::dynamic_pointer_cast<FSChangeBlock>(sub);
    return change ? nullptr : db::block::ErrUnexpectedType;
  }
  return nullptr;
}

db::block::SubBlockCtor FSObjectBlock::GetSubBlockCtor(uint32_t id) {
  if (id == 1) return db::block::NewSubBlockCtor(&node, [] { return std::make_shared<FSNodeBlock>(); });
  if (id == 3) {
    return db::block::NewSubBlockCtor(&change, [] { return std::make_shared<FSChangeBlock>(); });
  }
  return nullptr;
}

namespace {

class AbsentObjectPart final : public db::block::SubBlock {
 public:
  bool IsNil() const override { return true; }
};

}  // namespace

std::map<uint32_t, SubBlockPtr> FSObjectBlock::GetSubBlocks() const {
  SubBlockPtr n = node ? SubBlockPtr(node) : std::make_shared<AbsentObjectPart>();
  SubBlockPtr c = change ? SubBlockPtr(change) : std::make_shared<AbsentObjectPart>();
  return {{1, n}, {3, c}};
}

Result<db::block::BlockPtr> FSObjectBlock::CloneBlock() const {
  return std::make_shared<FSObjectBlock>(Record());
}

std::pair<FSNodePtr, Cursor> FSObjectBlock::FollowFSNode(const Cursor& bcs) const {
  FSNodePtr before = node;
  return {before, bcs ? bcs.FollowSubBlock(1) : Cursor()};
}

db::block::Ctor NewFSObjectBlock() {
  return [] { return std::make_shared<FSObjectBlock>(); };
}

db::block::Ctor NewFSHostVolumeBlock() {
  return [] { return std::make_shared<db::block::RecordBlock<FSHostVolume>>(); };
}

}  // namespace db::unixfs::block
