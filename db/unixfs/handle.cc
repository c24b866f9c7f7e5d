#include "db/unixfs/handle.h"

#include "db/unixfs/inode.h"

namespace db::unixfs {

namespace be = base::errors;
namespace ue = unixfs::errors;
using base::context::Background;

FSHandlePtr NewFSHandle(FSCursorPtr cursor, IdleTimerFactory timers) {
  auto root = std::make_shared<Inode>(nullptr, "", std::vector<FSCursorPtr>{std::move(cursor)},
                                      std::move(timers));
  return *root->AddReference(Background());
}

Result<FSHandlePtr> NewFSHandleWithPrefix(const Context& ctx, FSCursorPtr cursor,
                                          const Path& prefix, bool create, Time ts) {
  FSHandlePtr root = NewFSHandle(std::move(cursor));
  if (prefix.empty()) return root;
  if (create) {
    if (Error err = root->MkdirAll(ctx, prefix, DefaultPermissions(NodeTypeFlags(true, false, false)),
                                   ts)) {
      root->Release();
      return be::Fail(err);
    }
  }
  auto got = root->LookupPathPts(ctx, prefix);
  root->Release();
  if (got.err) {
    if (got.handle) got.handle->Release();
    return be::Fail(got.err);
  }
  return got.handle;
}

FSHandle::FSHandle(InodePtr inode) : cbs_(std::make_unique<Callbacks>()) {
  inode_.store(std::move(inode));
}

FSHandle::~FSHandle() { Release(); }

std::string FSHandle::GetName() const { return inode_.load()->Name(); }

void FSHandle::runReleaseCallbacks() {
  while (OnceCallbackPtr cb = cbs_->stack.Pop()) cb->Run();
}

void FSHandle::AddReleaseCallback(std::function<void()> cb) {
  if (!cb) return;
  auto once = std::make_shared<OnceCallback>(std::move(cb));
  cbs_->stack.Push(once);
  if (released_.load()) {
    once->Run();
    return;
  }
  for (;;) {
    InodePtr ino = inode_.load();
    if (ino->Released()) {
      once->Run();
      return;
    }
    ino->AddReleaseCallback(once);
    if (!ino->Released() && inode_.load() == ino) return;
  }
}

void FSHandle::Release() {
  if (released_.exchange(true)) return;
  InodePtr ino = inode_.load();
  ino->FlushUnreportedTree();
  ino->DropReference(this);
  runReleaseCallbacks();
}

Error FSHandle::access(const Context& ctx, const OpsFn& fn) {
  InodePtr ino = inode_.load();
  if (Error err = ino->Sync(ctx)) return err;
  return ino->Access(ctx, fn);
}

Error FSHandle::AccessOps(const Context& ctx, const OpsFn& fn) { return access(ctx, fn); }

Result<FSHandle::CursorAndOps> FSHandle::GetOps(const Context& ctx) {
  CursorAndOps out;
  Error err = access(ctx, [&](const FSCursorPtr& c, const FSCursorOpsPtr& ops) -> Error {
    if (ops->CheckReleased() || (c && c->CheckReleased())) return ue::ErrReleased();
    out = {c, ops};
    return nullptr;
  });
  if (err) return be::Fail(err);
  return out;
}

Result<std::vector<FSXattr>> FSHandle::GetXattrs(const Context& ctx) {
  std::vector<FSXattr> out;
  Error err = inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    auto* x = dynamic_cast<FSCursorXattrs*>(ops.get());
    if (!x) return Error();
    auto got = x->GetXattrs(ctx);
    if (!got) return got.error();
    out = std::move(*got);
    return Error();
  });
  if (err) return be::Fail(err);
  return out;
}

namespace {

bool after(const Time& a, const Time& b) { return a && (!b || *a > *b); }

}  // namespace

Result<FileInfoPtr> FSHandle::GetFileInfo(const Context& ctx) {
  InodePtr ino = inode_.load();
  auto buffered = ino->BufferedState(ctx);
  if (!buffered) return be::Fail(buffered.error());
  FileInfoPtr out;
  Error err = ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    auto perms = ops->GetPermissions(ctx);
    if (!perms) return perms.error();
    auto size = ops->GetSize(ctx);
    if (!size) return size.error();
    auto mtime = ops->GetModTimestamp(ctx);
    if (!mtime) return mtime.error();
    int64_t sz = std::max(static_cast<int64_t>(*size), buffered->end);
    Time t = after(buffered->ts, *mtime) ? buffered->ts : *mtime;
    out = NewFileInfo(ops->GetName(), sz, NodeTypeToMode(*ops, *perms), t);
    return nullptr;
  });
  if (err) return be::Fail(err);
  return out;
}

Result<std::shared_ptr<FSCursorNodeType>> FSHandle::GetNodeType(const Context& ctx) {
  std::shared_ptr<FSCursorNodeType> out;
  Error err = inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    out = std::make_shared<NodeTypeFlags>(ops->GetIsDirectory(), ops->GetIsFile(),
                                          ops->GetIsSymlink());
    return Error();
  });
  if (err) return be::Fail(err);
  return out;
}

Result<uint64_t> FSHandle::GetSize(const Context& ctx) {
  InodePtr ino = inode_.load();
  auto buffered = ino->BufferedState(ctx);
  if (!buffered) return be::Fail(buffered.error());
  uint64_t size = 0;
  Error err = ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    auto got = ops->GetSize(ctx);
    if (!got) return got.error();
    size = *got;
    return nullptr;
  });
  if (err) return be::Fail(err);
  return std::max(size, static_cast<uint64_t>(buffered->end));
}

Result<int64_t> FSHandle::GetOptimalWriteSize(const Context& ctx) {
  int64_t out = 0;
  Error err = inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    auto got = ops->GetOptimalWriteSize(ctx);
    if (!got) return got.error();
    out = *got;
    return Error();
  });
  if (err) return be::Fail(err);
  return out;
}

Result<Time> FSHandle::GetModTimestamp(const Context& ctx) {
  InodePtr ino = inode_.load();
  auto buffered = ino->BufferedState(ctx);
  if (!buffered) return be::Fail(buffered.error());
  Time out;
  Error err = ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    auto got = ops->GetModTimestamp(ctx);
    if (!got) return got.error();
    out = *got;
    return nullptr;
  });
  if (err) return be::Fail(err);
  return after(buffered->ts, out) ? buffered->ts : out;
}

Result<FileMode> FSHandle::GetPermissions(const Context& ctx) {
  FileMode out = 0;
  Error err = inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    auto got = ops->GetPermissions(ctx);
    if (!got) return got.error();
    out = *got;
    return Error();
  });
  if (err) return be::Fail(err);
  return out;
}

Error FSHandle::SetPermissions(const Context& ctx, FileMode mode, Time ts) {
  return inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->SetPermissions(ctx, mode, ts);
  });
}

Error FSHandle::SetModTimestamp(const Context& ctx, Time mtime) {
  return access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->SetModTimestamp(ctx, mtime);
  });
}

std::pair<int64_t, Error> FSHandle::ReadAt(const Context& ctx, int64_t offset,
                                           std::span<uint8_t> buf) {
  int64_t n = 0;
  Error read_err;
  Error err = access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    if (!ops->GetIsFile()) return ue::ErrNotFile();
    auto [got, e] = ops->ReadAt(ctx, offset, buf);
    n = got;
    read_err = e;
    // The end of the file is a result, not a reason to resolve again.
    return e == ue::ErrReleased() ? e : Error();
  });
  if (err) return {0, err};
  return {n, read_err};
}

Error FSHandle::WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data,
                        Time ts) {
  return inode_.load()->WriteAt(ctx, offset, data, ts);
}

Error FSHandle::Sync(const Context& ctx) { return inode_.load()->SyncTree(ctx); }

Error FSHandle::Truncate(const Context& ctx, uint64_t size, Time ts) {
  return access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    if (!ops->GetIsFile()) return ue::ErrNotFile();
    return ops->Truncate(ctx, size, ts);
  });
}

Error FSHandle::ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb) {
  Error cb_err;
  Error err = inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->ReaddirAll(ctx, skip, [&](const FSCursorDirent& d) {
      Error e = cb(d);
      if (e) cb_err = e;
      return e;
    });
  });
  return cb_err ? cb_err : err;
}

Result<FSHandlePtr> FSHandle::Lookup(const Context& ctx, const std::string& name) {
  return inode_.load()->Lookup(ctx, name);
}

LookupResult FSHandle::LookupPath(const Context& ctx, std::string_view path) {
  auto parts = CleanSplitValidateRelativePath(path);
  if (!parts) return {nullptr, {}, ue::PathError("lookup", path, parts.error())};
  return LookupPathPts(ctx, *parts);
}

LookupHandlesResult FSHandle::LookupPathHandles(const Context& ctx, std::string_view path) {
  auto parts = CleanSplitValidateRelativePath(path);
  if (!parts) return {{}, {}, ue::PathError("lookup", path, parts.error())};
  return LookupPathPtsHandles(ctx, *parts);
}

LookupResult FSHandle::LookupPathPts(const Context& ctx, const Path& parts) {
  auto at = Clone(ctx);
  if (!at) return {nullptr, {}, at.error()};
  FSHandlePtr cur = std::move(*at);
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty() || parts[i] == ".") continue;
    auto next = cur->Lookup(ctx, parts[i]);
    if (!next) {
      return {cur, Path(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i)),
              next.error()};
    }
    cur->Release();
    cur = std::move(*next);
  }
  return {cur, parts, nullptr};
}

LookupHandlesResult FSHandle::LookupPathPtsHandles(const Context& ctx, const Path& parts) {
  LookupHandlesResult out;
  auto at = Clone(ctx);
  if (!at) {
    out.err = at.error();
    return out;
  }
  out.handles.push_back(std::move(*at));
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty() || parts[i] == ".") continue;
    auto next = out.handles.back()->Lookup(ctx, parts[i]);
    if (!next) {
      out.resolved = Path(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
      out.err = next.error();
      return out;
    }
    out.handles.push_back(std::move(*next));
  }
  out.resolved = parts;
  return out;
}

Error FSHandle::Mknod(const Context& ctx, bool check_exist, const std::vector<std::string>& names,
                      const FSCursorNodeType& t, FileMode perms, Time ts) {
  return inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->Mknod(ctx, check_exist, names, t, perms, ts);
  });
}

Error FSHandle::MknodWithContent(const Context& ctx, const std::string& name,
                                 const FSCursorNodeType& t, int64_t data_len, const ReadFn& rdr,
                                 FileMode perms, Time ts) {
  return inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->MknodWithContent(ctx, name, t, data_len, rdr, perms, ts);
  });
}

Error FSHandle::Symlink(const Context& ctx, bool check_exist, const std::string& name,
                        const Path& target, bool target_absolute, Time ts) {
  if (name.empty() || target.empty()) return ue::ErrEmptyPath();
  return inode_.load()->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->Symlink(ctx, check_exist, name, target, target_absolute, ts);
  });
}

Result<LinkTarget> FSHandle::Readlink(const Context& ctx, const std::string& name) {
  FSHandlePtr child;
  InodePtr ino = inode_.load();
  if (!name.empty()) {
    auto got = Lookup(ctx, name);
    if (!got) return be::Fail(got.error());
    child = std::move(*got);
    ino = child->inode_.load();
  }
  LinkTarget out;
  Error err = ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
    auto got = ops->Readlink(ctx, "");
    if (!got) return got.error();
    out = std::move(*got);
    return nullptr;
  });
  if (child) child->Release();
  if (err) return be::Fail(err);
  return out;
}

Result<FSHandlePtr> FSHandle::MkdirLookup(const Context& ctx, const std::string& name,
                                          FileMode perms, Time ts) {
  auto got = Lookup(ctx, name);
  if (!got && got.error() == ue::ErrNotExist()) {
    if (Error err = Mknod(ctx, false, {name}, NodeTypeFlags(true, false, false), perms, ts)) {
      return be::Fail(err);
    }
    got = Lookup(ctx, name);
  }
  if (!got) return got;
  auto t = (*got)->GetNodeType(ctx);
  if (!t || !(*t)->GetIsDirectory()) {
    (*got)->Release();
    return be::Fail(t ? ue::ErrNotDirectory() : t.error());
  }
  return got;
}

Error FSHandle::MkdirAll(const Context& ctx, const Path& parts, FileMode perms, Time ts) {
  auto at = Clone(ctx);
  if (!at) return at.error();
  FSHandlePtr cur = std::move(*at);
  for (const std::string& part : parts) {
    if (part == ".") continue;
    auto next = cur->MkdirLookup(ctx, part, perms, ts);
    cur->Release();
    if (!next) return next.error();
    cur = std::move(*next);
  }
  cur->Release();
  return nullptr;
}

Error FSHandle::MkdirAllPath(const Context& ctx, std::string_view path, FileMode perms, Time ts) {
  if (path.empty() || path == ".") return nullptr;
  return MkdirAll(ctx, SplitPath(path).parts, perms, ts);
}

Result<FSHandlePtr> FSHandle::MkdirAllLookup(const Context& ctx, const Path& parts,
                                             FileMode perms, Time ts) {
  auto at = Clone(ctx);
  if (!at) return at;
  FSHandlePtr cur = std::move(*at);
  for (const std::string& part : parts) {
    if (part == ".") continue;
    auto next = cur->MkdirLookup(ctx, part, perms, ts);
    cur->Release();
    if (!next) return next;
    cur = std::move(*next);
  }
  return cur;
}

Result<FSHandlePtr> FSHandle::MkdirAllPathLookup(const Context& ctx, std::string_view path,
                                                 FileMode perms, Time ts) {
  if (path.empty() || path == ".") return Clone(ctx);
  return MkdirAllLookup(ctx, SplitPath(path).parts, perms, ts);
}

Error FSHandle::Copy(const Context& ctx, const FSHandlePtr& dst_dir, const std::string& dst_name,
                     Time ts) {
  if (!dst_dir || released_.load() || dst_dir->released_.load()) return ue::ErrReleased();
  if (dst_dir.get() == this) return nullptr;
  InodePtr ino = inode_.load();
  if (Error err = ino->SyncTree(ctx)) return err;
  return ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& src) {
    return dst_dir->inode_.load()->Access(
        ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& dst) -> Error {
          auto done = src->CopyTo(ctx, dst, dst_name, ts);
          if (!done) return done.error();
          if (*done) return nullptr;
          done = dst->CopyFrom(ctx, dst_name, src, ts);
          if (!done) return done.error();
          if (*done) return nullptr;
          return be::New("unable to copy between these locations");
        });
  });
}

Error FSHandle::Rename(const Context& ctx, const FSHandlePtr& dst_dir, const std::string& dst_name,
                       Time ts) {
  if (!dst_dir || released_.load() || dst_dir->released_.load()) return ue::ErrReleased();
  return Inode::Rename(ctx, *this, *dst_dir, dst_name, ts);
}

Error FSHandle::Remove(const Context& ctx, const std::vector<std::string>& names, Time ts) {
  if (names.empty()) return nullptr;
  InodePtr ino = inode_.load();
  if (Error err = ino->SyncTree(ctx)) return err;
  return ino->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->Remove(ctx, names, ts);
  });
}

Result<FSHandlePtr> FSHandle::Clone(const Context& ctx) {
  return inode_.load()->AddReference(ctx);
}

std::pair<int64_t, Error> HandlePosition::Read(const Context& ctx, FSHandle& h,
                                               std::span<uint8_t> buf) {
  auto [n, err] = h.ReadAt(ctx, pos_.load(), buf);
  if (n > 0 && err && base::errors::Is(err, ue::ErrEOF())) err = nullptr;
  if (!err) pos_.fetch_add(n);
  return {n, err};
}

std::pair<int64_t, Error> HandlePosition::Seek(const Context& ctx, FSHandle& h, int64_t offset,
                                               int whence) {
  int64_t pos = 0;
  switch (whence) {
    case 0:
      pos_.store(offset);
      pos = offset;
      break;
    case 1:
      pos = pos_.fetch_add(offset) + offset;
      break;
    case 2: {
      auto size = h.GetSize(ctx);
      if (!size) return {0, size.error()};
      pos = static_cast<int64_t>(*size) + offset;
      pos_.store(pos);
      break;
    }
    default:
      return {0, nullptr};
  }
  if (pos < 0) return {pos, ue::ErrEOF()};
  return {pos, nullptr};
}

}  // namespace db::unixfs
