#include "db/unixfs/world/ops.h"

#include "db/block/blob/blob.h"
#include "db/block/blockref.h"
#include "db/bucket/objectref.h"
#include "db/unixfs/block/ops.h"
#include "db/unixfs/errors/errors.h"
#include "db/world/types/types.h"

namespace db::unixfs::world {

namespace ublock = ::db::unixfs::block;
namespace wd = ::db::world;
using base::errors::Fail;
using proto::runtime::Owned;
using ublock::FSPath;
using ublock::FSTreePtr;

const Error& ErrCannotModifyHostVolume() {
  static const Error e = base::errors::New("cannot modify host volume this way");
  return e;
}

const Error& ErrPathRequired() {
  static const Error e = base::errors::New("path is required");
  return e;
}

namespace {

Error InvalidFSTypeOf(FSType t) { return base::errors::Wrap(ErrInvalidFSType(), String(t)); }

Error Todo(std::string_view what) { return base::errors::New(std::string(what)); }

// A required timestamp: present, not the epoch itself, and within the standard range.
Error RequireTimestamp(const TimestampPtr& ts) {
  if (!ts || (ts->seconds == 0 && ts->nanos == 0)) return ::db::unixfs::errors::ErrEmptyTimestamp();
  return ublock::ValidateTimestamp(*ts);
}

std::vector<const FSPath*> PathPtrs(const std::vector<Owned<FSPath>>& paths) {
  std::vector<const FSPath*> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.get());
  return out;
}

Path NamesOf(const Owned<FSPath>& p) { return p ? p->nodes : Path{}; }

std::vector<Path> NamesOf(const std::vector<Owned<FSPath>>& paths) {
  std::vector<Path> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(NamesOf(p));
  return out;
}

Owned<FSPath> RelativePath(const Path& names) {
  FSPath p;
  p.nodes = names;
  return p;
}

std::vector<Owned<FSPath>> RelativePaths(const std::vector<Path>& paths) {
  std::vector<Owned<FSPath>> out;
  out.reserve(paths.size());
  for (const Path& p : paths) out.push_back(RelativePath(p));
  return out;
}

TimestampPtr OrPlaceholder(const TimestampPtr& ts) { return ublock::FillPlaceholderTimestamp(ts); }
TimestampPtr OrEpoch(const TimestampPtr& ts) { return ts ? ts : TimestampPtr(ublock::Timestamp{}); }

// What sets each record apart inside the shared frame: its type id, its checks before it is
// applied (Validate) and when it is applied (Recheck), and its change of a tree of nodes.
struct RulesBase {
  static Error OnHostVolume(FSType) { return ErrCannotModifyHostVolume(); }
};

template <class R>
struct Rules;

template <>
struct Rules<FsInitOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/init";
  static Error Validate(const FsInitOp& r) {
    if (r.object_key.empty()) return base::errors::New("object key cannot be empty");
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (r.fs_ref && !::db::bucket::GetEmpty(r.fs_ref.get()))
      return ::db::bucket::Validate(r.fs_ref.get());
    return nullptr;
  }
};

template <>
struct Rules<FsMknodOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/mknod";
  static Error Recheck(const FsMknodOp& r) {
    return ublock::ValidateMknod(PathPtrs(r.paths), r.node_type);
  }
  static Error Validate(const FsMknodOp& r) {
    if (Error e = Recheck(r)) return e;
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    return world::Validate(r.fs_type, true);
  }
  static Error OnFsObject(FSType) { return Todo("TODO apply mknod to fsobject"); }
  static Error OnTree(const Context&, const FsMknodOp& r, const FSTreePtr& root) {
    return ublock::Mknod(root, NamesOf(r.paths), r.node_type, r.permissions, r.timestamp);
  }
};

template <>
struct Rules<FsSymlinkOp> {
  static constexpr std::string_view kID = "mirel/unixfs/symlink";
  static Error Recheck(const FsSymlinkOp& r) {
    return ublock::ValidateSymlink(r.path.get(), r.symlink.get());
  }
  static Error Validate(const FsSymlinkOp& r) {
    if (Error e = Recheck(r)) return e;
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    return world::Validate(r.fs_type, true);
  }
  // A link is made only in a tree of nodes; every other kind is the wrong kind.
  static Error OnFsObject(FSType t) { return InvalidFSTypeOf(t); }
  static Error OnHostVolume(FSType t) { return InvalidFSTypeOf(t); }
  static Error OnTree(const Context&, const FsSymlinkOp& r, const FSTreePtr& root) {
    auto made = ublock::Symlink(root, NamesOf(r.path), r.symlink ? *r.symlink : ublock::FSSymlink{},
                                r.timestamp);
    return made ? nullptr : made.error();
  }
};

template <>
struct Rules<FsMknodWithContentOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/mknod-with-content";
  static Error Validate(const FsMknodWithContentOp& r) {
    if (!r.path || r.path->nodes.empty()) return ErrPathRequired();
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (Error e = world::Validate(r.fs_type, true)) return e;
    return ::db::block::Validate(r.blob_ref.get(), false);
  }
  static Error Recheck(const FsMknodWithContentOp& r) { return Validate(r); }
  static Error OnFsObject(FSType) { return Todo("TODO apply mknod-with-content to fsobject"); }
  static Error OnTree(const Context& ctx, const FsMknodWithContentOp& r, const FSTreePtr& root) {
    return ublock::MknodWithContent(ctx, root, NamesOf(r.path), r.node_type, r.permissions,
                                    r.timestamp, r.blob_ref.get());
  }
};

template <>
struct Rules<FsSetPermissionsOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/set-permissions";
  static Error Recheck(const FsSetPermissionsOp& r) {
    return ublock::ValidateSetPermissions(PathPtrs(r.paths), r.permissions);
  }
  static Error Validate(const FsSetPermissionsOp& r) {
    if (Error e = Recheck(r)) return e;
    return world::Validate(r.fs_type, true);
  }
  static Error OnFsObject(FSType) { return Todo("TODO apply set-permissions to fsobject"); }
  static Error OnTree(const Context&, const FsSetPermissionsOp& r, const FSTreePtr& root) {
    return ublock::SetPermissions(root, NamesOf(r.paths), r.permissions,
                                  OrPlaceholder(r.timestamp));
  }
};

template <>
struct Rules<FsSetModTimestampOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/set-mod-timestamp";
  static Error Recheck(const FsSetModTimestampOp& r) {
    return ublock::ValidateSetModTimestamp(PathPtrs(r.paths));
  }
  static Error Validate(const FsSetModTimestampOp& r) {
    if (Error e = Recheck(r)) return e;
    return world::Validate(r.fs_type, true);
  }
  static Error OnFsObject(FSType) { return Todo("TODO apply set-mod-timestamp to fsobject"); }
  static Error OnTree(const Context&, const FsSetModTimestampOp& r, const FSTreePtr& root) {
    // No timestamp stamps the epoch, not the placeholder.
    return ublock::SetModTimestamp(root, NamesOf(r.paths), OrEpoch(r.timestamp));
  }
};

template <>
struct Rules<FsWriteAtOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/write-at";
  static Error Validate(const FsWriteAtOp& r) {
    if (Error e = world::Validate(r.fs_type, true)) return e;
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (::db::block::GetEmpty(r.blob_ref.get())) return ::db::block::ErrEmptyBlockRef;
    return nullptr;
  }
  static Error Recheck(const FsWriteAtOp& r) {
    return ublock::ValidateWrite(r.path.get(), r.offset);
  }
  static Error OnFsObject(FSType) { return Todo("TODO apply write to fsobject"); }
  static Error OnTree(const Context& ctx, const FsWriteAtOp& r, const FSTreePtr& root) {
    return ublock::WriteBlob(ctx, root, NamesOf(r.path), r.offset, r.blob_ref.get(), true, false,
                             OrPlaceholder(r.timestamp));
  }
};

template <>
struct Rules<FsTruncateOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/truncate";
  static Error Validate(const FsTruncateOp& r) {
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (Error e = world::Validate(r.fs_type, true)) return e;
    if (r.file_size < 0)
      return base::errors::Errorf("file size cannot be less than zero: {}", r.file_size);
    return nullptr;
  }
  static Error Recheck(const FsTruncateOp& r) {
    return ublock::ValidateTruncate(r.path.get(), r.file_size);
  }
  static Error OnFsObject(FSType) { return Todo("TODO apply truncate to fsobject"); }
  static Error OnTree(const Context& ctx, const FsTruncateOp& r, const FSTreePtr& root) {
    return ublock::TruncateFile(ctx, root, NamesOf(r.path), r.file_size,
                                OrPlaceholder(r.timestamp));
  }
};

// Copy and rename share their record shape, checks and tree step.
template <class R, bool kRename>
struct MoveRules : RulesBase {
  static Error Validate(const R& r) {
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (Error e = Recheck(r)) return e;
    if (r.object_key.empty()) return base::errors::New("object key cannot be empty");
    return world::Validate(r.fs_type, true);
  }
  static Error Recheck(const R& r) {
    return ublock::ValidateCopy(r.src_path.get(), r.dest_path.get());
  }
  static Error OnFsObject(FSType) {
    return Todo(kRename ? "TODO rename on fsobject" : "TODO copy on fsobject");
  }
  static Error OnTree(const Context&, const R& r, const FSTreePtr& root) {
    return ublock::CopyOrRename(root, NamesOf(r.src_path), NamesOf(r.dest_path), kRename,
                                OrEpoch(r.timestamp));
  }
};
template <>
struct Rules<FsCopyOp> : MoveRules<FsCopyOp, false> {
  static constexpr std::string_view kID = "mirel/unixfs/copy";
};
template <>
struct Rules<FsRenameOp> : MoveRules<FsRenameOp, true> {
  static constexpr std::string_view kID = "mirel/unixfs/rename";
};

template <>
struct Rules<FsRemoveOp> : RulesBase {
  static constexpr std::string_view kID = "mirel/unixfs/remove";
  static Error Recheck(const FsRemoveOp& r) { return ublock::ValidateRemove(PathPtrs(r.paths)); }
  static Error Validate(const FsRemoveOp& r) {
    if (Error e = RequireTimestamp(r.timestamp)) return e;
    if (Error e = Recheck(r)) return e;
    return world::Validate(r.fs_type, true);
  }
  static Error OnFsObject(FSType) { return Todo("TODO remove from fsobject"); }
  static Error OnTree(const Context&, const FsRemoveOp& r, const FSTreePtr& root) {
    auto removed = ublock::Remove(root, NamesOf(r.paths), OrEpoch(r.timestamp));
    return removed ? nullptr : removed.error();
  }
};

void ReleaseState(const wd::ObjectStatePtr& os) {
  if (auto* r = dynamic_cast<wd::ReleasableObjectState*>(os.get())) r->Release();
}

// The access of a world state, stage or object state, as a function value.
template <class S>
wd::AccessFunc AccessOf(S& storage) {
  return [&storage](const Context& ctx, const wd::ObjectRef* ref, const wd::AccessFn& fn) {
    return storage.AccessWorldState(ctx, ref, fn);
  };
}

}  // namespace

template <class R>
std::string FsOp<R>::TypeID() const {
  return std::string(Rules<R>::kID);
}

template <class R>
Error FsOp<R>::Validate() const {
  return Rules<R>::Validate(rec);
}

template <class R>
OpOutcome FsOp<R>::ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                                const PeerID& sender) {
  auto os = wd::MustGetObject(ctx, ws, rec.object_key);
  if (!os) return {false, os.error()};
  OpOutcome out = ApplyWorldObjectOp(ctx, le, **os, sender);
  ReleaseState(*os);
  return out;
}

template <class R>
OpOutcome FsOp<R>::ApplyWorldObjectOp(const Context& ctx, const Logger&, ObjectState& os,
                                      const PeerID&) {
  if (Error e = Rules<R>::Recheck(rec)) return {false, e};
  auto done = wd::AccessObjectState(ctx, &os, true, [&](::db::block::Cursor& c) -> Error {
    switch (rec.fs_type) {
      case FSType_FS_NODE: {
        auto tree = ublock::FSTree::New(ctx, c, ublock::NodeType_UNKNOWN);
        if (!tree) return tree.error();
        return Rules<R>::OnTree(ctx, rec, *tree);
      }
      case FSType_FS_OBJECT:
        return Rules<R>::OnFsObject(rec.fs_type);
      case FSType_FS_HOST_VOLUME:
        return Rules<R>::OnHostVolume(rec.fs_type);
      default:
        return InvalidFSTypeOf(rec.fs_type);
    }
  });
  return {false, done.err};
}

// --- init ----------------------------------------------------------------------------------------

Result<CheckedRoot> ValidateOrCreateFs(const Context& ctx, const FsInitOp& op,
                                       const wd::AccessFunc& access) {
  return ValidateOrCreateFs(ctx, access, op.fs_type, op.fs_ref.get(), op.timestamp);
}

template <>
OpOutcome FsOp<FsInitOp>::ApplyWorldOp(const Context& ctx, const Logger&, WorldState& ws,
                                       const PeerID&) {
  // The root is made before the key is looked at: a refused record commits nothing anyway.
  auto root = world::ValidateOrCreateFs(ctx, rec, AccessOf(ws));
  if (!root) return {false, root.error()};
  auto existing = ws.GetObject(ctx, rec.object_key);
  if (!existing) return {false, existing.error()};
  Error err;
  if (*existing) {
    if (rec.fs_overwrite) {
      auto set = (*existing)->SetRootRef(ctx, *root->ref);
      if (!set) err = set.error();
    } else {
      err = wd::ErrObjectExists();
    }
    ReleaseState(*existing);
    return {false, err};
  }
  auto made = ws.CreateObject(ctx, rec.object_key, root->ref.get());
  if (!made) return {false, made.error()};
  ReleaseState(*made);
  return {false, wd::types::SetObjectType(ctx, ws, rec.object_key, root->type_id)};
}

template <>
OpOutcome FsOp<FsInitOp>::ApplyWorldObjectOp(const Context& ctx, const Logger&, ObjectState& os,
                                             const PeerID&) {
  auto root = world::ValidateOrCreateFs(ctx, rec, AccessOf(os));
  if (!root) return {false, root.error()};
  auto set = os.SetRootRef(ctx, *root->ref);
  return {false, set ? Error() : set.error()};
}

template class FsOp<FsInitOp>;
template class FsOp<FsMknodOp>;
template class FsOp<FsSymlinkOp>;
template class FsOp<FsSetPermissionsOp>;
template class FsOp<FsSetModTimestampOp>;
template class FsOp<FsWriteAtOp>;
template class FsOp<FsTruncateOp>;
template class FsOp<FsCopyOp>;
template class FsOp<FsRenameOp>;
template class FsOp<FsMknodWithContentOp>;
template class FsOp<FsRemoveOp>;

const std::vector<wd::Type>& UnixfsOpTypes() {
  static const std::vector<wd::Type> types = [] {
    std::vector<wd::Type> v;
    auto add = [&v]<class R>(std::type_identity<R>) {
      v.push_back(wd::MakeType<FsOp<R>>(std::string(Rules<R>::kID)));
    };
    add(std::type_identity<FsInitOp>{});
    add(std::type_identity<FsMknodOp>{});
    add(std::type_identity<FsSymlinkOp>{});
    add(std::type_identity<FsSetPermissionsOp>{});
    add(std::type_identity<FsSetModTimestampOp>{});
    add(std::type_identity<FsWriteAtOp>{});
    add(std::type_identity<FsTruncateOp>{});
    add(std::type_identity<FsCopyOp>{});
    add(std::type_identity<FsRenameOp>{});
    add(std::type_identity<FsMknodWithContentOp>{});
    add(std::type_identity<FsRemoveOp>{});
    return v;
  }();
  return types;
}

// --- builders ------------------------------------------------------------------------------------

namespace {

TimestampPtr StampOf(Time t) { return ublock::ToTimestamp(t, true); }

template <class R>
ApplyOutcome ApplyToObject(const Context& ctx, ObjectState& os, const PeerID& sender, R rec) {
  FsOp<R> op(std::move(rec));
  return os.ApplyObjectOp(ctx, op, sender);
}

template <class R>
ApplyOutcome ApplyToWorld(const Context& ctx, WorldState& ws, const PeerID& sender, R rec) {
  std::string key = rec.object_key;
  FsOp<R> op(std::move(rec));
  ApplyOutcome out = ws.ApplyWorldOp(ctx, &op, sender);
  if (out.err) return {0, out.system, out.err};
  auto os = wd::MustGetObject(ctx, ws, key);
  if (!os) return {0, false, os.error()};
  auto root = (*os)->GetRootRef(ctx);
  ReleaseState(*os);
  if (!root) return {0, false, root.error()};
  return {root->rev, false, nullptr};
}

// Stores the content as a blob in a stage of the world's storage, outside the world's
// transaction, and hands its root to make; the stage lives until the record was applied.
template <class Make>
ApplyOutcome WithStagedBlob(const Context& ctx, WorldState& ws, ObjectState& os,
                            const PeerID& sender, int64_t size, const ::db::unixfs::ReadFn& rdr,
                            Make&& make) {
  auto stage = ws.StageWorldState(ctx);
  if (!stage) return {0, true, stage.error()};
  struct Releaser {
    wd::WorldStagePtr s;
    ~Releaser() { s->Release(); }
  } release{*stage};
  auto stored = wd::AccessObject(ctx, AccessOf(**stage), nullptr, [&](::db::block::Cursor& c) {
    c.SetRefAtCursor(nullptr, true);
    auto blob = ::db::block::blob::BuildBlob(ctx, size, rdr, c, nullptr);
    return blob ? Error() : blob.error();
  });
  if (stored.err) return {0, true, stored.err};
  ::db::block::BlockRef blob_ref;
  if (stored.ref && stored.ref->root_ref) blob_ref = ::db::block::CloneRef(*stored.ref->root_ref);
  return ApplyToObject(ctx, os, sender, make(blob_ref));
}

}  // namespace

ApplyOutcome FsMknod(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                     const std::vector<Path>& paths, const FSCursorNodeType& node_type,
                     FileMode perms, Time ts) {
  FsMknodOp r;
  r.fs_type = t;
  r.paths = RelativePaths(paths);
  r.permissions = perms & kModePerm;
  r.node_type = ublock::FSCursorNodeTypeToNodeType(&node_type);
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

ApplyOutcome FsSymlink(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                       const Path& path, const Path& target, bool target_absolute, Time ts) {
  FsSymlinkOp r;
  r.fs_type = t;
  r.path = RelativePath(path);
  ublock::FSSymlink link;
  FSPath to;
  to.nodes = target;
  to.absolute = target_absolute;
  link.target_path = std::move(to);
  r.symlink = std::move(link);
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

FsMknodWithContentOp NewFsMknodWithContentOp(std::string object_key, FSType t, const Path& path,
                                             ublock::NodeType node_type, FileMode perms, Time ts,
                                             const ::db::block::BlockRef& blob_ref) {
  FsMknodWithContentOp r;
  r.object_key = std::move(object_key);
  r.fs_type = t;
  r.path = RelativePath(path);
  r.permissions = perms & kModePerm;
  r.node_type = node_type;
  r.timestamp = StampOf(ts);
  r.blob_ref = ::db::block::CloneRef(blob_ref);
  return r;
}

ApplyOutcome FsMknodWithContent(const Context& ctx, WorldState& ws, ObjectState& os,
                                const PeerID& sender, FSType t, const Path& path,
                                const FSCursorNodeType& node_type, int64_t size,
                                const ::db::unixfs::ReadFn& rdr, FileMode perms, Time ts) {
  return WithStagedBlob(ctx, ws, os, sender, size, rdr, [&](const ::db::block::BlockRef& ref) {
    return NewFsMknodWithContentOp("", t, path, ublock::FSCursorNodeTypeToNodeType(&node_type),
                                   perms, ts, ref);
  });
}

ApplyOutcome FsSetPermissions(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                              const std::vector<Path>& paths, FileMode perms, Time ts) {
  FsSetPermissionsOp r;
  r.fs_type = t;
  r.paths = RelativePaths(paths);
  r.permissions = perms & kModePerm;
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

ApplyOutcome FsSetModTimestamp(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                               const std::vector<Path>& paths, Time ts) {
  FsSetModTimestampOp r;
  r.fs_type = t;
  r.paths = RelativePaths(paths);
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

ApplyOutcome FsWriteAt(const Context& ctx, WorldState& ws, ObjectState& os, const PeerID& sender,
                       FSType t, const Path& path, int64_t offset, std::string_view data, Time ts) {
  return WithStagedBlob(ctx, ws, os, sender, static_cast<int64_t>(data.size()),
                        ::db::block::blob::BytesReader(data),
                        [&](const ::db::block::BlockRef& ref) {
                          FsWriteAtOp r;
                          r.fs_type = t;
                          r.path = RelativePath(path);
                          r.offset = offset;
                          r.blob_ref = ::db::block::CloneRef(ref);
                          r.timestamp = StampOf(ts);
                          return r;
                        });
}

ApplyOutcome FsTruncate(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                        const Path& path, int64_t size, Time ts) {
  FsTruncateOp r;
  r.fs_type = t;
  r.path = RelativePath(path);
  r.file_size = size;
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

namespace {
template <class R>
ApplyOutcome MoveIn(const Context& ctx, WorldState& ws, const PeerID& sender,
                    std::string_view object_key, FSType t, const Path& src, const Path& dst,
                    Time ts) {
  R r;
  r.object_key = std::string(object_key);
  r.fs_type = t;
  r.src_path = RelativePath(src);
  r.dest_path = RelativePath(dst);
  r.timestamp = StampOf(ts);
  return ApplyToWorld(ctx, ws, sender, std::move(r));
}
}  // namespace

ApplyOutcome FsCopy(const Context& ctx, WorldState& ws, const PeerID& sender,
                    std::string_view object_key, FSType t, const Path& src, const Path& dst,
                    Time ts) {
  return MoveIn<FsCopyOp>(ctx, ws, sender, object_key, t, src, dst, ts);
}

ApplyOutcome FsRename(const Context& ctx, WorldState& ws, const PeerID& sender,
                      std::string_view object_key, FSType t, const Path& src, const Path& dst,
                      Time ts) {
  return MoveIn<FsRenameOp>(ctx, ws, sender, object_key, t, src, dst, ts);
}

ApplyOutcome FsRemove(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                      const std::vector<Path>& paths, Time ts) {
  FsRemoveOp r;
  r.fs_type = t;
  r.paths = RelativePaths(paths);
  r.timestamp = StampOf(ts);
  return ApplyToObject(ctx, os, sender, std::move(r));
}

}  // namespace db::unixfs::world
