#include "db/unixfs/world/fs.h"

#include <string>

#include "db/block/blockref.h"
#include "db/bucket/objectref.h"

namespace db::unixfs::world {

namespace ublock = ::db::unixfs::block;
using base::errors::Fail;

const Error& ErrInvalidFSType() {
  static const Error e = base::errors::New("invalid fs type");
  return e;
}

namespace {

Error InvalidType(std::string_view context) {
  return base::errors::Wrap(ErrInvalidFSType(), context);
}
Error InvalidType(FSType t) { return InvalidType(String(t)); }

}  // namespace

Error Validate(FSType t, bool allow_unknown) {
  if (t == FSType_UNKNOWN && allow_unknown) return nullptr;
  if (t == FSType_FS_NODE || t == FSType_FS_OBJECT || t == FSType_FS_HOST_VOLUME) return nullptr;
  return InvalidType(t);
}

Result<FSType> TypeIDToFSType(std::string_view type_id) {
  if (type_id.empty()) return FSType_UNKNOWN;
  if (type_id == ublock::kFSNodeTypeID) return FSType_FS_NODE;
  if (type_id == ublock::kFSObjectTypeID) return FSType_FS_OBJECT;
  if (type_id == ublock::kFSHostVolumeTypeID) return FSType_FS_HOST_VOLUME;
  return Fail(InvalidType(type_id));
}

Result<FSRootCtor> GetFSRootWithType(FSType t) {
  switch (t) {
    case FSType_UNKNOWN:
    case FSType_FS_NODE:
      return FSRootCtor{ublock::NewFSNodeBlock(), ublock::kFSNodeTypeID};
    case FSType_FS_OBJECT:
      return FSRootCtor{ublock::NewFSObjectBlock(), ublock::kFSObjectTypeID};
    case FSType_FS_HOST_VOLUME:
      return FSRootCtor{ublock::NewFSHostVolumeBlock(), ublock::kFSHostVolumeTypeID};
    default:
      return Fail(InvalidType(t));
  }
}

Result<FSRoot> NewFSRootWithType(FSType t, const FSCursorNodeType* node_type, TimestampPtr ts) {
  const ublock::NodeType nt = ublock::FSCursorNodeTypeToNodeType(node_type);
  switch (t) {
    case FSType_UNKNOWN:
    case FSType_FS_NODE:
      return FSRoot{ublock::NewFSNode(nt, 0, std::move(ts)), ublock::kFSNodeTypeID};
    case FSType_FS_OBJECT: {
      auto obj = std::make_shared<ublock::FSObjectBlock>();
      obj->node = ublock::NewFSNode(nt, 0, std::move(ts));
      return FSRoot{obj, ublock::kFSObjectTypeID};
    }
    case FSType_FS_HOST_VOLUME:
      return FSRoot{std::make_shared<::db::block::RecordBlock<ublock::FSHostVolume>>(),
                    ublock::kFSHostVolumeTypeID};
    default:
      return Fail(InvalidType(t));
  }
}

Result<FSRoot> UnmarshalFSRootWithType(const Context& ctx, const ::db::block::Cursor& c, FSType t) {
  auto ctor = GetFSRootWithType(t);
  if (!ctor) return Fail(ctor.error());
  auto blk = c.Unmarshal(ctx, ctor->ctor);
  if (!blk) return Fail(blk.error());
  return FSRoot{*blk, ctor->type_id};
}

Error Validate(const UnixfsRef* ref) {
  if (ref == nullptr || ref->object_key.empty()) {
    static const Error e = base::errors::New("object key cannot be empty");
    return e;
  }
  return Validate(ref->fs_type, true);
}

UnixfsRef Clone(const UnixfsRef& ref) {
  UnixfsRef out;
  out.object_key = ref.object_key;
  out.fs_type = ref.fs_type;
  if (ref.path) {
    ublock::FSPath p;
    p.nodes = ref.path->nodes;
    p.absolute = ref.path->absolute;
    out.path = std::move(p);
  }
  return out;
}

namespace {

// The one root record that checks itself with no argument.
Error ValidateRootRecord(const ::db::block::BlockPtr& root) {
  if (auto* hv = dynamic_cast<::db::block::RecordBlock<ublock::FSHostVolume>*>(root.get())) {
    return ublock::Validate(&hv->rec);
  }
  return nullptr;
}

bool RootExists(const ::db::block::Cursor& c) {
  if (c.GetBlock().second) return true;
  ::db::block::RefPtr ref = c.GetRef();
  return ref && ref->hash && ref->hash->hash_type != 0 && !ref->hash->hash.empty();
}

}  // namespace

Result<CheckedRoot> ValidateOrCreateFs(const Context& ctx, const ::db::world::AccessFunc& access,
                                       FSType t, const ::db::bucket::ObjectRef* fs_ref,
                                       TimestampPtr ts) {
  if (fs_ref != nullptr && ::db::bucket::GetEmpty(fs_ref)) fs_ref = nullptr;
  if (fs_ref != nullptr) {
    if (Error e = ::db::bucket::Validate(fs_ref)) return Fail(e);
  }
  std::string_view type_id;
  auto got = ::db::world::AccessObject(ctx, access, fs_ref, [&](::db::block::Cursor& c) -> Error {
    ::db::block::BlockPtr root;
    if (RootExists(c)) {
      auto read = UnmarshalFSRootWithType(ctx, c, t);
      if (!read) return read.error();
      if (!read->root) return ::db::block::ErrNotFound;
      root = read->root;
      type_id = read->type_id;
    } else {
      ublock::NodeTypeOf dir(ublock::NodeType_DIRECTORY);
      auto made = NewFSRootWithType(t, &dir, ts);
      if (!made) return made.error();
      root = made->root;
      type_id = made->type_id;
      c.SetBlock(root, true);
    }
    return ValidateRootRecord(root);
  });
  if (got.err) return Fail(got.err);
  return CheckedRoot{got.ref, type_id};
}

::db::world::ChangedRefOutcome AccessUnixfsObject(const Context& ctx, ::db::world::ObjectState& os,
                                                  bool write, FSType t, const TreeFn& tree_fn,
                                                  const HostVolumeFn& host_fn) {
  return ::db::world::AccessObjectState(ctx, &os, write, [&](::db::block::Cursor& c) -> Error {
    if (t == FSType_FS_NODE && tree_fn) {
      auto tree = ublock::FSTree::New(ctx, c, ublock::NodeType_UNKNOWN);
      if (!tree) return tree.error();
      return tree_fn(**tree);
    }
    if (t == FSType_FS_HOST_VOLUME && host_fn) {
      auto blk = c.Unmarshal(ctx, ublock::NewFSHostVolumeBlock());
      if (!blk) return blk.error();
      auto* hv = dynamic_cast<::db::block::RecordBlock<ublock::FSHostVolume>*>(blk->get());
      if (hv == nullptr) return ::db::block::ErrNotFound;
      return host_fn(hv->rec);
    }
    return InvalidType(t);
  });
}

}  // namespace db::unixfs::world
