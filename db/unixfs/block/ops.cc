#include "db/unixfs/block/ops.h"

#include <algorithm>

namespace db::unixfs::block {

namespace be = base::errors;
namespace ue = unixfs::errors;
namespace blob = db::block::blob;
namespace file = db::block::file;

namespace {

Path parentOf(const Path& p) { return Path(p.begin(), p.end() - 1); }

// The placeholder time for none, and for the epoch itself, which the node check refuses as an
// empty time; each use gets its own record.
TimestampPtr stamp(const TimestampPtr& ts) {
  if (!ts || (ts->seconds == 0 && ts->nanos == 0)) return FillPlaceholderTimestamp(nullptr);
  return TimestampPtr(*ts);
}

// Walks path; the tree reached must exist.
Result<FSTreePtr> walk(const FSTreePtr& root, const Path& path) {
  auto got = LookupFSTreePath(root, path);
  if (got.err) return be::Fail(got.err);
  return got.tree;
}

// Runs fn on the file handle of node t and closes the handle afterwards.
Error withFileHandle(const Context& ctx, const FSTreePtr& t,
                     const std::function<Error(file::Handle&)>& fn) {
  auto h = t->BuildFileHandle(ctx);
  if (!h) return h.error();
  Error err = fn(**h);
  (*h)->Close();
  return err;
}

// Sets the node record again at its cursor, with a new time.
void stampNode(const FSTreePtr& t, const TimestampPtr& ts) {
  t->SetModTimestamp(stamp(ts));
  t->GetCursor().SetBlock(t->GetFSNode(), true);
}

}  // namespace

PathResult LookupFSTreePath(const FSTreePtr& root, const Path& path) {
  FSTreePtr at = root;
  for (size_t i = 0; i < path.size(); i++) {
    auto next = at->LookupFollowDirent(path[i]);
    Error err = next.err;
    if (!err && !next.dirent) err = ue::ErrNotExist();
    if (err) return {at, Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i)), err};
    at = std::move(next.tree);
  }
  return {at, path, nullptr};
}

Error VisitPaths(const FSTreePtr& root, const std::vector<Path>& paths, const PathVisitor& visit) {
  for (const Path& p : paths) {
    if (p.empty()) continue;
    auto got = LookupFSTreePath(root, p);
    if (got.err) return got.err;
    if (Error err = visit(p, got.tree)) return err;
  }
  return nullptr;
}

Error Mknod(const FSTreePtr& root, const std::vector<Path>& paths, NodeType t, FileMode perms,
            TimestampPtr ts) {
  ts = stamp(ts);
  for (const Path& p : paths) {
    if (p.empty()) continue;
    auto parent = walk(root, parentOf(p));
    if (!parent) return parent.error();
    if (t == NodeType_DIRECTORY) {
      auto made = (*parent)->Mkdir(perms, stamp(ts), {p.back()});
      if (!made) return made.error();
    } else {
      auto made = (*parent)->Mknod(p.back(), t, nullptr, perms, stamp(ts));
      if (made.err) return made.err;
    }
  }
  return nullptr;
}

Result<FSTreePtr> Symlink(const FSTreePtr& root, const Path& path, const FSSymlink& link,
                          TimestampPtr ts) {
  if (path.empty()) return be::Fail(ue::ErrEmptyPath());
  ts = stamp(ts);
  auto parent = walk(root, parentOf(path));
  if (!parent) return be::Fail(parent.error());
  auto made = (*parent)->Symlink(false, path.back(), link, std::move(ts));
  if (made.err) return be::Fail(made.err);
  return made.tree;
}

Error SetPermissions(const FSTreePtr& root, const std::vector<Path>& paths, FileMode perms,
                     TimestampPtr ts) {
  ts = stamp(ts);
  return VisitPaths(root, paths, [&](const Path&, const FSTreePtr& t) {
    t->SetPermissions(perms);
    t->SetModTimestamp(stamp(ts));
    return Error();
  });
}

Error SetModTimestamp(const FSTreePtr& root, const std::vector<Path>& paths, TimestampPtr ts) {
  return VisitPaths(root, paths, [&](const Path&, const FSTreePtr& t) {
    t->SetModTimestamp(stamp(ts));
    return Error();
  });
}

Error WriteAt(const Context& ctx, const FSTreePtr& root, const BuildBlobOpts* opts,
              const Path& path, int64_t offset, int64_t length, const ReadFn& rdr,
              TimestampPtr ts) {
  if (path.empty()) return ue::ErrEmptyPath();
  auto t = walk(root, path);
  if (!t) return t.error();
  Error err = withFileHandle(ctx, *t, [&](file::Handle& h) {
    file::Writer w(&h, opts);
    return w.WriteFrom(static_cast<uint64_t>(offset), length, rdr);
  });
  if (err) return err;
  stampNode(*t, ts);
  return nullptr;
}

Error WriteBlob(const Context& ctx, const FSTreePtr& root, const Path& path, int64_t offset,
                const BlockRef* ref, bool validate, bool ref_only, TimestampPtr ts) {
  if (path.empty()) return ue::ErrEmptyPath();
  if (offset < 0) return be::New("negative offset not supported");
  auto t = walk(root, path);
  if (!t) return t.error();
  Cursor bc = (*t)->GetCursor().DetachTransaction();
  bc.SetRefAtCursor(db::block::Clone(ref), true);
  auto obj = bc.Unmarshal(ctx, blob::NewBlobBlock());
  if (!obj) return obj.error();
  auto b = std::dynamic_pointer_cast<blob::BlobBlock>(*obj);
  if (!b) return db::block::ErrUnexpectedType;
  uint64_t size = b->rec.total_size;
  if (size == 0) return be::New("empty blob");
  bool appended = false;  // copied at the end: the node keeps its time and record
  Error err = withFileHandle(ctx, *t, [&](file::Handle& h) -> Error {
    file::Writer w(&h, nullptr);
    if (!ref_only && static_cast<uint64_t>(offset) == h.Size()) {
      appended = true;
      auto rd = blob::NewReader(ctx, bc);
      if (!rd) return rd.error();
      blob::Reader* r = rd->get();
      Error err = w.WriteFrom(static_cast<uint64_t>(offset), static_cast<int64_t>(size),
                              [r](std::span<uint8_t> p) { return r->Read(p); });
      r->Close();
      return err;
    }
    if (validate) {
      if (Error err = blob::ValidateFull(ctx, b.get(), &bc)) return err;
    }
    return w.WriteBlob(static_cast<uint64_t>(offset), size, ref);
  });
  if (err || appended) return err;
  stampNode(*t, ts);
  return nullptr;
}

Error CopyOrRename(const FSTreePtr& root, const Path& src, const Path& dst, bool rename,
                   TimestampPtr ts) {
  if (src.empty() || dst.empty()) return ue::ErrEmptyPath();
  ts = stamp(ts);
  if (dst.size() >= src.size() && std::equal(src.begin(), src.end(), dst.begin())) {
    return ue::ErrMoveToSelf();
  }
  auto sparent = walk(root, parentOf(src));
  if (!sparent) return sparent.error();
  auto node = (*sparent)->LookupFollowDirent(src.back());
  if (node.err) return node.err;
  if (!node.dirent) return ue::ErrNotExist();
  auto dparent = walk(root, parentOf(dst));
  if (!dparent) return dparent.error();
  const Cursor& sc = node.tree->GetCursor();
  // A source changed earlier in this transaction has no stored reference yet: its copy stays in
  // the transaction and is linked to the new entry, so the commit writes it. A stored source is
  // shared by reference.
  Cursor copy = sc.IsDirty() ? sc.DetachRecursive(false, true, true) : sc.DetachTransaction();
  if (Error err = (*dparent)->SetDirent(dst.back(), node.tree->Type(), copy)) return err;
  if (rename) {
    // The walk again: the destination's entry may have moved the source's parent's cursors.
    auto again = walk(root, parentOf(src));
    if (!again) return again.error();
    auto rm = (*again)->Remove({src.back()}, std::move(ts));
    if (!rm) return rm.error();
  }
  return nullptr;
}

Error TruncateFile(const Context& ctx, const FSTreePtr& root, const Path& path, int64_t size,
                   TimestampPtr ts) {
  if (path.empty()) return ue::ErrEmptyPath();
  if (size < 0) return be::New("expected positive file size");
  ts = stamp(ts);
  auto t = walk(root, path);
  if (!t) return t.error();
  bool same = false;
  Error err = withFileHandle(ctx, *t, [&](file::Handle& h) -> Error {
    if (h.Size() == static_cast<uint64_t>(size)) {
      same = true;
      return nullptr;
    }
    file::Writer w(&h, nullptr);
    return w.Truncate(static_cast<uint64_t>(size));
  });
  if (err || same) return err;
  stampNode(*t, ts);
  return nullptr;
}

Result<bool> Remove(const FSTreePtr& root, const std::vector<Path>& paths, TimestampPtr ts) {
  ts = stamp(ts);
  bool any = false;
  for (const Path& p : paths) {
    if (p.empty()) continue;
    auto parent = walk(root, parentOf(p));
    if (!parent) return be::Fail(parent.error());
    if ((*parent)->Type() != NodeType_DIRECTORY) return be::Fail(ue::ErrNotDirectory());
    auto rm = (*parent)->Remove({p.back()}, stamp(ts));
    if (!rm) return rm;
    any |= *rm;
  }
  return any;
}

Error MknodWithContent(const Context& ctx, const FSTreePtr& root, const Path& path, NodeType t,
                       FileMode perms, TimestampPtr ts, const BlockRef* ref) {
  if (path.empty()) return ue::ErrEmptyPath();
  ts = stamp(ts);
  auto parent = walk(root, parentOf(path));
  if (!parent) return parent.error();
  auto made = (*parent)->Mknod(path.back(), t, nullptr, perms, stamp(ts));
  if (made.err) return made.err;
  if (!db::block::GetEmpty(ref)) {
    return WriteBlob(ctx, root, path, 0, ref, false, true, std::move(ts));
  }
  made.tree->GetCursor().MarkDirty();
  return nullptr;
}

// --- checks -------------------------------------------------------------------------------------

namespace {

Error validatePath(const FSPath* p) { return Validate(p, false, false); }

Error validatePaths(const std::vector<const FSPath*>& paths, const char* none) {
  if (paths.empty()) return be::New(none);
  for (const FSPath* p : paths) {
    if (Error err = validatePath(p)) return err;
  }
  return nullptr;
}

}  // namespace

Error ValidateMknod(const std::vector<const FSPath*>& paths, NodeType t) {
  if (paths.empty()) return be::New("expected at least one path for mknod");
  if (t != NodeType_DIRECTORY && t != NodeType_FILE) {
    return be::Errorf("invalid node type for mknod: {}", String(t));
  }
  return validatePaths(paths, "expected at least one path for mknod");
}

Error ValidateSymlink(const FSPath* path, const FSSymlink* link) {
  if (Error err = Validate(link)) return err;
  return validatePath(path);
}

Error ValidateSetModTimestamp(const std::vector<const FSPath*>& paths) {
  return validatePaths(paths, "expected at least one path for set modification timestamp");
}

Error ValidateSetPermissions(const std::vector<const FSPath*>& paths, FileMode) {
  return validatePaths(paths, "expected at least one path for set permissions");
}

Error ValidateRemove(const std::vector<const FSPath*>& paths) {
  return validatePaths(paths, "expected at least one path for remove");
}

Error ValidateWrite(const FSPath* path, int64_t offset) {
  if (offset < 0) return be::New("expected positive offset");
  return validatePath(path);
}

Error ValidateTruncate(const FSPath* path, int64_t size) {
  if (size < 0) return be::New("expected positive file size");
  return validatePath(path);
}

Error ValidateCopy(const FSPath* src, const FSPath* dst) {
  if (Error err = validatePath(src)) return err;
  return validatePath(dst);
}

// --- the tree-level writer ----------------------------------------------------------------------

Error TreeWriter::Copy(const Context&, const Path& src, const Path& dst, Time ts) {
  return CopyOrRename(tree_, src, dst, false, ToTimestamp(ts, true));
}

Error TreeWriter::Mknod(const Context&, const std::vector<Path>& paths, const FSCursorNodeType& t,
                        FileMode perms, Time ts) {
  return block::Mknod(tree_, paths, FSCursorNodeTypeToNodeType(&t), perms, ToTimestamp(ts, true));
}

Error TreeWriter::MknodWithContent(const Context& ctx, const Path& path, const FSCursorNodeType& t,
                                   int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts) {
  NodeType nt = FSCursorNodeTypeToNodeType(&t);
  TimestampPtr stamp = ToTimestamp(ts, true);
  Cursor bc = tree_->GetCursor().DetachTransaction();
  bc.SetRefAtCursor(nullptr, true);
  auto b = blob::BuildBlob(ctx, data_len, rdr, bc, nullptr);
  if (!b) return b.error();
  auto w = bc.GetTransaction()->WriteAtRoot(ctx, false, nullptr);
  if (w.err) return w.err;
  return block::MknodWithContent(ctx, tree_, path, nt, perms, std::move(stamp), w.ref.get());
}

Error TreeWriter::Remove(const Context&, const std::vector<Path>& paths, Time ts) {
  auto rm = block::Remove(tree_, paths, ToTimestamp(ts, true));
  return rm ? Error() : rm.error();
}

Error TreeWriter::Rename(const Context&, const Path& src, const Path& dst, Time ts) {
  return CopyOrRename(tree_, src, dst, true, ToTimestamp(ts, true));
}

Error TreeWriter::SetModTimestamp(const Context&, const std::vector<Path>& paths, Time mtime) {
  return block::SetModTimestamp(tree_, paths, ToTimestamp(mtime, false));
}

Error TreeWriter::SetPermissions(const Context&, const std::vector<Path>& paths, FileMode perms,
                                 Time ts) {
  return block::SetPermissions(tree_, paths, perms, ToTimestamp(ts, true));
}

Error TreeWriter::Symlink(const Context&, const Path& path, const Path& target,
                          bool target_absolute, Time ts) {
  FSSymlink link;
  auto& p = link.target_path.emplace();
  p.nodes = target;
  p.absolute = target_absolute;
  auto made = block::Symlink(tree_, path, link, ToTimestamp(ts, true));
  return made ? Error() : made.error();
}

Error TreeWriter::Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) {
  return TruncateFile(ctx, tree_, path, size, ToTimestamp(ts, true));
}

Error TreeWriter::WriteAt(const Context& ctx, const Path& path, int64_t offset,
                          std::span<const uint8_t> data, Time ts) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return block::WriteAt(ctx, tree_, nullptr, path, offset, static_cast<int64_t>(data.size()),
                        blob::BytesReader(bytes), ToTimestamp(ts, true));
}

}  // namespace db::unixfs::block
