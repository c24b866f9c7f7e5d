#include "db/block/blob/blob.h"
#include "db/kvtx/block/iavl/iavl.h"

namespace db::kvtx::block::iavl {

namespace errors = base::errors;
namespace blob = bk::blob;

NodeBlock::NodeBlock(Node r) {
  if (r.value_blob) {
    blob = std::make_shared<blob::BlobBlock>(std::move(*r.value_blob));
    r.value_blob.reset();
  }
  rec = std::move(r);
}

Node NodeBlock::Record() const {
  Node out = rec;
  if (blob) out.value_blob = blob->Record();
  return out;
}

Result<std::string> NodeBlock::MarshalVT() const { return Record().MarshalVT(); }

Error NodeBlock::UnmarshalVT(std::string_view data) {
  Node r = Record();
  Error err = r.UnmarshalVT(data);
  NodeBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  blob = std::move(parsed.blob);
  return err;
}

Error NodeBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  proto::runtime::Owned<bk::BlockRef>* field = nullptr;
  switch (id) {
    case kLeftRefID:
      field = &rec.left_child_ref;
      break;
    case kRightRefID:
      field = &rec.right_child_ref;
      break;
    case kValueRefID:
      field = &rec.value_ref;
      break;
    default:
      return nullptr;
  }
  if (ref) {
    *field = *ref;
  } else {
    field->reset();
  }
  return nullptr;
}

bk::Ctor NodeBlock::GetBlockRefCtor(uint32_t id) {
  if (id == kLeftRefID || id == kRightRefID) return NewNodeBlock();
  return nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> NodeBlock::GetBlockRefs() const {
  return std::map<uint32_t, const bk::BlockRef*>{{kLeftRefID, rec.left_child_ref.get()},
                                                 {kRightRefID, rec.right_child_ref.get()},
                                                 {kValueRefID, rec.value_ref.get()}};
}

Error NodeBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  if (id != kValueBlobID) return nullptr;
  if (!sub) {
    blob = nullptr;
    return nullptr;
  }
  auto b = std::dynamic_pointer_cast<blob::BlobBlock>(sub);
  if (!b) return bk::ErrUnexpectedType;
  blob = std::move(b);
  return nullptr;
}

bk::SubBlockCtor NodeBlock::GetSubBlockCtor(uint32_t id) {
  if (id != kValueBlobID) return nullptr;
  return blob::NewBlobSubBlockCtor(&blob);
}

std::map<uint32_t, bk::SubBlockPtr> NodeBlock::GetSubBlocks() const {
  if (!blob) return {};
  return {{kValueBlobID, blob}};
}

Result<bk::BlockPtr> NodeBlock::CloneBlock() const { return std::make_shared<NodeBlock>(Record()); }

bool NodeBlock::ValueIsBlob() const { return blob && blob->rec.total_size != 0; }

Error Validate(const Node* n) {
  if (!n) return nullptr;
  bool ref_present = n->value_ref && n->value_ref->SizeVT() != 0;
  bool blob_present = n->value_blob && n->value_blob->SizeVT() != 0;
  if (n->height != 0) {
    if (ref_present) return errors::New("unexpected value ref in non-leaf node");
    if (blob_present) return errors::New("unexpected value ref blob flag in non-leaf node");
  } else {
    if (ref_present && blob_present) {
      return errors::New("value_blob cannot be set simultaneously with value_ref");
    }
    if (Error err = blob::Validate(n->value_blob.get())) return err;
  }
  if (Error err = bk::Validate(n->left_child_ref.get(), true)) return err;
  return bk::Validate(n->right_child_ref.get(), true);
}

Error NodeBlock::Validate() const {
  Node r = Record();
  return iavl::Validate(&r);
}

bk::Ctor NewNodeBlock() {
  return [] { return std::make_shared<NodeBlock>(); };
}

Result<NodePtr> LoadNode(const Context& ctx, const bk::Cursor& c) {
  if (!c) return NodePtr();
  auto obj = c.Unmarshal(ctx, NewNodeBlock());
  if (!obj) return errors::Fail(obj.error());
  auto n = std::dynamic_pointer_cast<NodeBlock>(*obj);
  if (!n) return NodePtr();
  if (Error err = n->Validate()) return errors::Fail(err);
  return n;
}

namespace {

Result<Followed> follow(const Context& ctx, const bk::Cursor& c, uint32_t id,
                        const bk::BlockRef* ref) {
  Followed out;
  out.cursor = c.FollowRef(id, bk::Clone(ref));
  auto n = LoadNode(ctx, out.cursor);
  if (!n) return errors::Fail(n.error());
  out.node = std::move(*n);
  return out;
}

}  // namespace

Result<Followed> FollowLeft(const NodeBlock& n, const Context& ctx, const bk::Cursor& c) {
  return follow(ctx, c, kLeftRefID, n.rec.left_child_ref.get());
}

Result<Followed> FollowRight(const NodeBlock& n, const Context& ctx, const bk::Cursor& c) {
  return follow(ctx, c, kRightRefID, n.rec.right_child_ref.get());
}

std::pair<bk::Cursor, bool> FollowValue(const NodeBlock& n, const bk::Cursor& c) {
  if (n.ValueIsBlob()) return {c.FollowSubBlock(kValueBlobID), true};
  return {c.FollowRef(kValueRefID, bk::Clone(n.rec.value_ref.get())), false};
}

}  // namespace db::kvtx::block::iavl
