#include "db/unixfs/sync/sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "db/unixfs/errors/errors.h"
#include "platform/beneath/beneath.h"

namespace db::unixfs::sync {

namespace ue = db::unixfs::errors;
namespace bn = platform::beneath;
using hostfile::HostFile;
using hostfile::IoResult;

namespace {

constexpr size_t kCopyBufSize = 4 * 1024 * 1024;

Error ErrnoError(int e) {
  if (e == 0) return nullptr;
  std::string text = std::generic_category().message(e);
  if (e == ENOENT) return base::errors::WithCause(text, ue::ErrNotExist());
  if (e == EEXIST) return base::errors::WithCause(text, ue::ErrExist());
  if (e == EXDEV) return base::errors::WithCause(text, ErrOutsideTarget());
  return base::errors::New(text);
}

Time FromNs(int64_t ns) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
}

std::optional<int64_t> ToNs(Time t) {
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

FileMode KindOf(bn::Type t) {
  switch (t) {
    case bn::Type::kDirectory:
      return kModeDir;
    case bn::Type::kRegular:
      return 0;
    case bn::Type::kSymlink:
      return kModeSymlink;
    case bn::Type::kBlock:
      return kModeDevice;
    case bn::Type::kCharacter:
      return kModeDevice | kModeCharDevice;
    case bn::Type::kSocket:
      return kModeSocket;
    default:
      return kModeIrregular;
  }
}

// A host file opened beneath the target directory.
class BeneathFile final : public HostFile {
 public:
  BeneathFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~BeneathFile() override {
    if (fd_ >= 0) bn::Close(fd_);
  }
  Error Close() override {
    if (fd_ < 0) return ue::ErrClosed();
    int e = bn::Close(fd_);
    fd_ = -1;
    return ErrnoError(e);
  }
  std::string Name() const override { return name_; }
  IoResult Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    if (int e = bn::Read(fd_, buf, &n)) return {0, ErrnoError(e)};
    if (n == 0 && !buf.empty()) return {0, ue::ErrEOF()};
    return {n, nullptr};
  }
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    size_t total = 0;
    while (total < buf.size()) {
      size_t n = 0;
      if (int e = bn::ReadAt(fd_, buf.subspan(total), offset + static_cast<int64_t>(total), &n)) {
        return {total, ErrnoError(e)};
      }
      if (n == 0) return {total, ue::ErrEOF()};
      total += n;
    }
    return {total, nullptr};
  }
  std::pair<int64_t, Error> Seek(int64_t offset, int whence) override {
    uint64_t pos = 0;
    if (int e = bn::Seek(fd_, offset, whence, &pos)) return {0, ErrnoError(e)};
    return {static_cast<int64_t>(pos), nullptr};
  }
  Result<FileInfoPtr> Stat() override {
    bn::Stat st;
    if (int e = bn::FStat(fd_, &st)) return base::errors::Fail(ErrnoError(e));
    return NewFileInfo(name_, static_cast<int64_t>(st.size), KindOf(st.type) | (st.mode & 0777),
                       FromNs(st.mtim_ns));
  }
  Error Truncate(int64_t size) override { return ErrnoError(bn::Truncate(fd_, size)); }
  IoResult Write(std::span<const uint8_t> data) override {
    size_t total = 0;
    while (total < data.size()) {
      size_t n = 0;
      if (int e = bn::Write(fd_, data.subspan(total), &n)) return {total, ErrnoError(e)};
      if (n == 0) return {total, hostfile::ErrShortWrite()};
      total += n;
    }
    return {total, nullptr};
  }
  IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) override {
    size_t total = 0;
    while (total < data.size()) {
      size_t n = 0;
      if (int e = bn::WriteAt(fd_, data.subspan(total), offset + static_cast<int64_t>(total), &n)) {
        return {total, ErrnoError(e)};
      }
      if (n == 0) return {total, hostfile::ErrShortWrite()};
      total += n;
    }
    return {total, nullptr};
  }

 private:
  int fd_;
  std::string name_;
};

class BeneathFS final : public HostFS {
 public:
  explicit BeneathFS(int root) : root_(root) {}

  Result<HostStat> Lstat(const std::string& path) override {
    auto p = Arg(path);
    if (!p) return base::errors::Fail(p.error());
    bn::Stat st;
    if (int e = bn::StatAt(root_, *p, false, &st)) return base::errors::Fail(ErrnoError(e));
    return HostStat{KindOf(st.type) | (st.mode & 0777), static_cast<int64_t>(st.size),
                    FromNs(st.mtim_ns)};
  }

  Error MkdirAll(const std::string& path, FileMode perm) override {
    auto p = Arg(path);
    if (!p) return p.error();
    if (path.empty()) return nullptr;
    for (size_t at = 0;;) {
      size_t slash = path.find('/', at);
      std::string prefix = path.substr(0, slash);
      int e = bn::Mkdir(root_, prefix, perm & 0777);
      if (e == EEXIST) {
        bn::Stat st;
        if (int se = bn::StatAt(root_, prefix, true, &st)) return ErrnoError(se);
        if (st.type != bn::Type::kDirectory) return ErrnoError(ENOTDIR);
      } else if (e) {
        return ErrnoError(e);
      }
      if (slash == std::string::npos) return nullptr;
      at = slash + 1;
    }
  }

  Result<std::vector<HostEntry>> ReadDir(const std::string& path) override {
    auto p = Arg(path);
    if (!p) return base::errors::Fail(p.error());
    bn::OpenOptions o;
    o.directory = true;
    o.follow = false;
    int fd = -1;
    if (int e = bn::Open(root_, *p, o, &fd)) return base::errors::Fail(ErrnoError(e));
    std::vector<bn::DirEntry> ents;
    int e = bn::ListDir(fd, &ents);
    bn::Close(fd);
    if (e) return base::errors::Fail(ErrnoError(e));
    std::vector<HostEntry> out;
    for (auto& d : ents) {
      if (d.name == "." || d.name == "..") continue;
      FileMode kind = KindOf(d.type);
      if (d.type == bn::Type::kUnknown) {
        bn::Stat st;
        if (bn::StatAt(root_, Join(path, d.name), false, &st) == 0) kind = KindOf(st.type);
      }
      out.push_back({std::move(d.name), kind});
    }
    return out;
  }

  Error Remove(const std::string& path) override {
    auto st = Lstat(path);
    if (!st) return st.error();
    if (IsDir(st->mode)) return ErrnoError(bn::Rmdir(root_, *Arg(path)));
    return ErrnoError(bn::Unlink(root_, *Arg(path)));
  }

  Error RemoveAll(const std::string& path) override {
    if (path.empty()) return ErrnoError(EINVAL);  // never the target itself
    auto st = Lstat(path);
    if (!st) return base::errors::Is(st.error(), ue::ErrNotExist()) ? Error() : st.error();
    if (IsDir(st->mode)) {
      auto ents = ReadDir(path);
      if (!ents) return base::errors::Is(ents.error(), ue::ErrNotExist()) ? Error() : ents.error();
      for (const auto& d : *ents) {
        if (Error err = RemoveAll(Join(path, d.name))) return err;
      }
      int e = bn::Rmdir(root_, path);
      return e == ENOENT ? Error() : ErrnoError(e);
    }
    int e = bn::Unlink(root_, path);
    return e == ENOENT ? Error() : ErrnoError(e);
  }

  Result<std::string> Readlink(const std::string& path) override {
    auto p = Arg(path);
    if (!p) return base::errors::Fail(p.error());
    std::string target;
    if (int e = bn::Readlink(root_, *p, &target)) return base::errors::Fail(ErrnoError(e));
    return target;
  }

  Error Symlink(const std::string& target, const std::string& path) override {
    auto p = Arg(path);
    if (!p) return p.error();
    return ErrnoError(bn::Symlink(root_, target, *p));
  }

  Result<std::unique_ptr<HostFile>> OpenFile(const std::string& path, bool create,
                                             FileMode perm) override {
    auto p = Arg(path);
    if (!p) return base::errors::Fail(p.error());
    bn::OpenOptions o;
    o.read = o.write = true;
    o.create = o.truncate = create;
    o.follow = false;  // never write through a link
    o.mode = perm & 0777;
    int fd = -1;
    if (int e = bn::Open(root_, *p, o, &fd)) return base::errors::Fail(ErrnoError(e));
    return std::unique_ptr<HostFile>(std::make_unique<BeneathFile>(fd, path));
  }

  Error Chtimes(const std::string& path, Time atime, Time mtime) override {
    auto p = Arg(path);
    if (!p) return p.error();
    return ErrnoError(bn::SetTimes(root_, *p, false, ToNs(atime), ToNs(mtime)));
  }

 private:
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  // The path as the kernel gets it: "." for the target; names that climb or start at the host's
  // root are refused here already.
  static Result<std::string> Arg(const std::string& path) {
    if (path.empty()) return std::string(".");
    for (size_t at = 0;;) {
      size_t slash = path.find('/', at);
      std::string_view el = std::string_view(path).substr(at, slash - at);
      if (el.empty() || el == "." || el == "..") {
        return base::errors::Fail(ue::PathError("resolve", path, ErrOutsideTarget()));
      }
      if (slash == std::string::npos) return path;
      at = slash + 1;
    }
  }

  int root_;
};

std::string JoinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Refuses a link target that is absolute or climbs above the target directory from the link's
// own directory (depth: the number of names above the link).
Error CheckLinkTarget(const std::string& path, const LinkTarget& target) {
  if (target.absolute) return ue::PathError("symlink", path, ue::ErrAbsolutePath());
  int64_t depth = std::count(path.begin(), path.end(), '/');
  for (const std::string& part : target.parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return ue::PathError("symlink", path, ErrOutsideTarget());
    } else if (part.find('/') != std::string::npos) {
      return ue::PathError("symlink", path, ErrOutsideTarget());
    } else {
      ++depth;
    }
  }
  return nullptr;
}

bool ValidChildName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct StackElem {
  FSHandlePtr handle;
  std::string path;
};

class Pass {
 public:
  Pass(const Context& ctx, HostFS& host, const FSHandlePtr& root, bool del, bool write,
       const FilterCb& filter)
      : ctx_(ctx), host_(host), root_(root), del_(del), write_(write), filter_(filter) {}

  Error Run() {
    std::vector<StackElem> stack;
    stack.reserve(10);
    stack.push_back({root_, ""});
    Error err;
    while (!stack.empty() && !err) {
      StackElem e = std::move(stack.back());
      stack.pop_back();
      err = handle(e, stack);
      if (e.handle != root_) e.handle->Release();
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (it->handle != root_) it->handle->Release();
    }
    return err;
  }

 private:
  Error handle(const StackElem& e, std::vector<StackElem>& stack) {
    auto info = e.handle->GetFileInfo(ctx_);
    if (!info) return ue::PathError("stat", e.path, info.error());
    const FileMode mode = (*info)->Mode();
    if (!write_) {
      auto st = host_.Lstat(e.path);
      if (!st) {
        if (base::errors::Is(st.error(), ue::ErrNotExist())) return nullptr;
        return ue::PathError("stat", e.path, st.error());
      }
    }
    if (IsDir(mode)) return directory(e, mode, stack);
    if (!write_) return nullptr;
    return nonDirectory(e, **info);
  }

  Error directory(const StackElem& e, FileMode mode, std::vector<StackElem>& stack) {
    if (write_) {
      if (Error err = host_.MkdirAll(e.path, mode & kModePerm)) {
        return ue::PathError("mkdir", e.path, err);
      }
    }
    // The listing is taken whole first: the filter may use the tree, which the listing holds.
    std::vector<std::pair<std::string, NodeTypeFlags>> children;
    Error lerr = e.handle->ReaddirAll(ctx_, 0, [&](const FSCursorDirent& d) -> Error {
      std::string name = d.GetName();
      if (!ValidChildName(name)) return ErrOutsideTarget();
      children.emplace_back(std::move(name), NodeTypeFlags(d.GetIsDirectory(), d.GetIsFile(),
                                                           d.GetIsSymlink()));
      return nullptr;
    });
    if (lerr) return ue::PathError("readdir", e.path, lerr);
    std::vector<std::string> names;
    for (auto& [name, type] : children) {
      if (filter_) {
        auto [ok, err] = filter_(ctx_, JoinRel(e.path, name), type);
        if (err) return ue::PathError("readdir", e.path, err);
        if (!ok) continue;
      }
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (del_) {
      auto ents = host_.ReadDir(e.path);
      if (!ents) return ents.error();
      for (const HostEntry& h : *ents) {
        if (std::binary_search(names.begin(), names.end(), h.name)) continue;
        std::string path = JoinRel(e.path, h.name);
        if (filter_) {
          auto t = FileModeToNodeType(h.kind);
          if (!t) return t.error();
          auto [ok, err] = filter_(ctx_, path, **t);
          if (err) return err;
          if (!ok) continue;
        }
        if (Error err = host_.RemoveAll(path)) return err;
      }
    }
    for (const std::string& name : names) {
      std::string path = JoinRel(e.path, name);
      auto child = e.handle->Lookup(ctx_, name);
      if (!child) {
        if (base::errors::Is(child.error(), ue::ErrNotExist())) continue;
        return ue::PathError("lookup", path, child.error());
      }
      stack.push_back({*child, std::move(path)});
    }
    return nullptr;
  }

  Error nonDirectory(const StackElem& e, const FileInfo& info) {
    const FileMode mode = info.Mode();
    const bool link = (mode & kModeSymlink) != 0;
    if (!link && !IsRegular(mode)) return nullptr;
    std::string target;
    if (link) {
      auto t = e.handle->Readlink(ctx_, "");
      if (!t) return ue::PathError("readlink", e.path, t.error());
      if (Error err = CheckLinkTarget(e.path, *t)) return err;
      target = JoinPath(t->parts, t->absolute);
    }
    auto st = host_.Lstat(e.path);
    bool missing = !st;
    bool replaced = missing || ((st->mode & kModeType) != (mode & kModeType));
    bool unchanged = false;
    if (!replaced && !link) {
      unchanged = st->size == info.Size() && st->mod_time && info.ModTime() &&
                  *st->mod_time == *info.ModTime();
      if ((st->mode & kModePerm) != (mode & kModePerm)) replaced = true;
    } else if (!replaced && link) {
      auto have = host_.Readlink(e.path);
      unchanged = have && *have == target;
    }
    if (unchanged && !replaced) return nullptr;

    if (link) {
      if (!missing || !base::errors::Is(st.error(), ue::ErrNotExist())) {
        Error err = host_.Remove(e.path);
        if (err && !base::errors::Is(err, ue::ErrNotExist())) {
          return ue::PathError("remove", e.path, err);
        }
      }
      return host_.Symlink(target, e.path);
    }

    if (!missing && (st->mode & kModeSymlink) != 0) {
      // A host link in the file's place is removed rather than written through.
      if (Error err = host_.Remove(e.path); err && !base::errors::Is(err, ue::ErrNotExist())) {
        return ue::PathError("remove", e.path, err);
      }
    }
    auto f = host_.OpenFile(e.path, replaced, mode & kModePerm);
    if (!f) return ue::PathError("openfile", e.path, f.error());
    if (buf_.empty()) buf_.assign(kCopyBufSize, 0);
    Error err;
    if (replaced) {
      err = hostfile::CopyToHostFSFile(ctx_, **f, e.handle, buf_);
    } else {
      if (cmp_.empty()) cmp_.assign(kCopyBufSize, 0);
      err = hostfile::SyncToHostFSFile(ctx_, **f, e.handle, buf_, cmp_).second;
    }
    std::fill(buf_.begin(), buf_.end(), 0);
    Error cerr = (*f)->Close();
    if (!err) err = cerr;
    if (err) return ue::PathError("write", e.path, err);
    if (info.ModTime()) {
      if (Error terr = host_.Chtimes(e.path, info.ModTime(), info.ModTime())) {
        return ue::PathError("chtimes", e.path, terr);
      }
    }
    return nullptr;
  }

  const Context& ctx_;
  HostFS& host_;
  const FSHandlePtr& root_;
  bool del_, write_;
  const FilterCb& filter_;
  std::vector<uint8_t> buf_, cmp_;
};

}  // namespace

const Error& ErrOutsideTarget() {
  static const Error err = base::errors::New("path leads outside the target directory");
  return err;
}

std::string DeleteModeString(DeleteMode mode) {
  switch (mode) {
    case DeleteMode::kNone:
      return "DeleteMode_NONE";
    case DeleteMode::kBefore:
      return "DeleteMode_BEFORE";
    case DeleteMode::kDuring:
      return "DeleteMode_DURING";
    case DeleteMode::kAfter:
      return "DeleteMode_AFTER";
    case DeleteMode::kOnly:
      return "DeleteMode_ONLY";
  }
  return std::to_string(static_cast<int>(mode));
}

std::unique_ptr<HostFS> NewBeneathFS(int root_fd) { return std::make_unique<BeneathFS>(root_fd); }

Error SyncTo(const Context& ctx, HostFS& host, const FSHandlePtr& handle, DeleteMode mode,
             const FilterCb& filter) {
  auto pass = [&](bool del, bool write) { return Pass(ctx, host, handle, del, write, filter).Run(); };
  switch (mode) {
    case DeleteMode::kNone:
      return pass(false, true);
    case DeleteMode::kBefore:
      if (Error err = pass(true, false)) return err;
      return pass(false, true);
    case DeleteMode::kDuring:
      return pass(true, true);
    case DeleteMode::kAfter:
      if (Error err = pass(false, true)) return err;
      return pass(true, false);
    case DeleteMode::kOnly:
      return pass(true, false);
  }
  return base::errors::Errorf("unknown delete mode: {}", DeleteModeString(mode));
}

Error Sync(const Context& ctx, const std::string& out_dir, const FSHandlePtr& handle,
           DeleteMode mode, const FilterCb& filter) {
  if (!handle || handle->CheckReleased()) return ue::ErrReleased();
  if (int e = bn::MkdirAllHost(out_dir, 0755)) return ErrnoError(e);
  int root = -1;
  if (int e = bn::OpenRoot(out_dir, &root)) return ErrnoError(e);
  auto host = NewBeneathFS(root);
  Error err = SyncTo(ctx, *host, handle, mode, filter);
  bn::Close(root);
  return err;
}

}  // namespace db::unixfs::sync
