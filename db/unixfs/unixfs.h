// The file system's cursor interfaces, the records a handle hands out, node types and file modes,
// and the path helpers that turn text paths into lists of names.
//
// A cursor (FSCursor) stands for a position in a tree; its operations (FSCursorOps) read and
// change the node there. Backing trees implement both; the handle works over any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "db/unixfs/errors/errors.h"

namespace db::unixfs {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// --- file modes ---------------------------------------------------------------------------------

using FileMode = uint32_t;

inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                                      kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

inline bool IsDir(FileMode m) { return (m & kModeDir) != 0; }
inline bool IsRegular(FileMode m) { return (m & kModeType) == 0; }
// One letter per set flag from bit 31 down ("-" for none), then "rwxrwxrwx".
std::string ModeString(FileMode m);

// A point in wall-clock time; nullopt is the zero time (no time at all).
using Time = std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>;

// --- node types ---------------------------------------------------------------------------------

class FSCursorNodeType {
 public:
  virtual ~FSCursorNodeType() = default;
  virtual bool GetIsDirectory() const = 0;
  virtual bool GetIsFile() const = 0;
  virtual bool GetIsSymlink() const = 0;
};

// The plain record of a node type.
class NodeTypeFlags final : public FSCursorNodeType {
 public:
  NodeTypeFlags(bool dir, bool file, bool symlink) : dir_(dir), file_(file), symlink_(symlink) {}
  bool GetIsDirectory() const override { return dir_; }
  bool GetIsFile() const override { return file_; }
  bool GetIsSymlink() const override { return symlink_; }

 private:
  bool dir_, file_, symlink_;
};
std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_Dir();
std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_File();
std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_Symlink();

// One entry of a directory listing.
class FSCursorDirent : public FSCursorNodeType {
 public:
  virtual std::string GetName() const = 0;
};
using FSCursorDirentPtr = std::shared_ptr<const FSCursorDirent>;

// 0o777 for a symbolic link, else 0o755 for a directory, else 0o644.
FileMode DefaultPermissions(const FSCursorNodeType& t);
// The permission bits of mode with the type flag of t; the irregular flag alone for no known type.
FileMode NodeTypeToMode(const FSCursorNodeType& t, FileMode mode);
// The node type of a mode: directory, regular file or symbolic link.
Result<std::shared_ptr<FSCursorNodeType>> FileModeToNodeType(FileMode mode);

// --- records handed out -------------------------------------------------------------------------

struct FSXattr {
  std::string Name;
  std::string Value;
};

class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, FileMode mode, Time mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  Time ModTime() const { return mod_time_; }
  bool IsDir() const { return unixfs::IsDir(mode_); }

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_ = 0;
  Time mod_time_;
};
using FileInfoPtr = std::shared_ptr<const FileInfo>;
inline FileInfoPtr NewFileInfo(std::string name, int64_t size, FileMode mode, Time mod_time) {
  return std::make_shared<const FileInfo>(std::move(name), size, mode, mod_time);
}

// A directory entry with its file information, when known.
class FSDirEntry {
 public:
  FSDirEntry(FSCursorDirentPtr ent, FileInfoPtr info)
      : ent_(std::move(ent)), info_(std::move(info)) {}
  std::string Name() const { return ent_->GetName(); }
  bool IsDir() const { return ent_->GetIsDirectory(); }
  // "file info unavailable" without information.
  Result<FileInfoPtr> Info() const;
  // The entry's type bits.
  FileMode Type() const;

 private:
  FSCursorDirentPtr ent_;
  FileInfoPtr info_;
};

// --- cursors ------------------------------------------------------------------------------------

class FSCursor;
class FSCursorOps;
using FSCursorPtr = std::shared_ptr<FSCursor>;
using FSCursorOpsPtr = std::shared_ptr<FSCursorOps>;

// The notice a cursor sends to its change callbacks.
struct FSCursorChange {
  FSCursorPtr Cursor;
  bool Released = false;
  uint64_t Offset = 0;
  uint64_t Size = 0;
};
// Answers false to unsubscribe.
using FSCursorChangeCb = std::function<bool(const FSCursorChange&)>;
using FSCursorChangeCbSlice = std::vector<FSCursorChangeCb>;
// Calls each callback with ch; one that answers false is replaced by the last of the list, which
// is called next at the same index. Answers the shortened list.
FSCursorChangeCbSlice CallCbs(FSCursorChangeCbSlice cbs, const FSCursorChange& ch);

// Reads into the buffer: the count read and an error (EOF at the end).
using ReadFn = std::function<std::pair<size_t, Error>(std::span<uint8_t>)>;
// Called with each entry of a listing; an error ends the listing and is returned.
using ReaddirCb = std::function<Error(const FSCursorDirent&)>;
using Path = std::vector<std::string>;

class FSCursor {
 public:
  virtual ~FSCursor() = default;
  // A released cursor calls cb at once with a release notice.
  virtual void AddChangeCb(FSCursorChangeCb cb) = 0;
  virtual bool CheckReleased() = 0;
  // Null operations without an error when the cursor only leads to another cursor.
  virtual Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) = 0;
  // The cursor that now stands for this one; null when this one has operations itself.
  virtual Result<FSCursorPtr> GetProxyCursor(const Context& ctx) = 0;
  virtual void Release() = 0;
};

// The result of a symbolic link's target.
struct LinkTarget {
  Path parts;
  bool absolute = false;
};

class FSCursorOps : public FSCursorNodeType {
 public:
  // True once these operations are stale; the caller asks its cursor again.
  virtual bool CheckReleased() = 0;
  // Done false: this implementation cannot do it.
  virtual Result<bool> CopyFrom(const Context& ctx, const std::string& name,
                                const FSCursorOpsPtr& src, Time ts) = 0;
  virtual Result<bool> CopyTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                              const std::string& target_name, Time ts) = 0;
  virtual Result<Time> GetModTimestamp(const Context& ctx) = 0;
  virtual std::string GetName() = 0;
  virtual Result<int64_t> GetOptimalWriteSize(const Context& ctx) = 0;
  virtual Result<FileMode> GetPermissions(const Context& ctx) = 0;
  virtual Result<uint64_t> GetSize(const Context& ctx) = 0;
  // NOT_EXIST when there is no such child.
  virtual Result<FSCursorPtr> Lookup(const Context& ctx, const std::string& name) = 0;
  virtual Error Mknod(const Context& ctx, bool check_exist, const std::vector<std::string>& names,
                      const FSCursorNodeType& node_type, FileMode perms, Time ts) = 0;
  virtual Error MknodWithContent(const Context& ctx, const std::string& name,
                                 const FSCursorNodeType& node_type, int64_t data_len,
                                 const ReadFn& rdr, FileMode perms, Time ts) = 0;
  virtual Result<bool> MoveFrom(const Context& ctx, const std::string& name,
                                const FSCursorOpsPtr& src, Time ts) = 0;
  virtual Result<bool> MoveTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                              const std::string& target_name, Time ts) = 0;
  // The count read; EOF at the end of the file.
  virtual std::pair<int64_t, Error> ReadAt(const Context& ctx, int64_t offset,
                                           std::span<uint8_t> buf) = 0;
  virtual Error ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb) = 0;
  // An empty name reads this node; NOT_SYMLINK for other nodes.
  virtual Result<LinkTarget> Readlink(const Context& ctx, const std::string& name) = 0;
  virtual Error Remove(const Context& ctx, const std::vector<std::string>& names, Time ts) = 0;
  virtual Error SetModTimestamp(const Context& ctx, Time mtime) = 0;
  virtual Error SetPermissions(const Context& ctx, FileMode mode, Time ts) = 0;
  virtual Error Symlink(const Context& ctx, bool check_exist, const std::string& name,
                        const Path& target, bool target_absolute, Time ts) = 0;
  virtual Error Truncate(const Context& ctx, uint64_t size, Time ts) = 0;
  virtual Error WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data,
                        Time ts) = 0;
};

// Cursor operations that offer extended attributes.
class FSCursorXattrs {
 public:
  virtual ~FSCursorXattrs() = default;
  virtual Result<std::vector<FSXattr>> GetXattrs(const Context& ctx) = 0;
};

// The sink to which a writable file system hands each change, as operations on paths from its
// root.
class FSWriter {
 public:
  virtual ~FSWriter() = default;
  virtual Error Copy(const Context& ctx, const Path& src, const Path& dst, Time ts) = 0;
  // An error met while reading the tree; answers nothing.
  virtual void FilesystemError(const Error& err) = 0;
  virtual Error Mknod(const Context& ctx, const std::vector<Path>& paths,
                      const FSCursorNodeType& node_type, FileMode perms, Time ts) = 0;
  virtual Error MknodWithContent(const Context& ctx, const Path& path,
                                 const FSCursorNodeType& node_type, int64_t data_len,
                                 const ReadFn& rdr, FileMode perms, Time ts) = 0;
  virtual Error Remove(const Context& ctx, const std::vector<Path>& paths, Time ts) = 0;
  virtual Error Rename(const Context& ctx, const Path& src, const Path& dst, Time ts) = 0;
  virtual Error SetModTimestamp(const Context& ctx, const std::vector<Path>& paths,
                                Time mtime) = 0;
  virtual Error SetPermissions(const Context& ctx, const std::vector<Path>& paths, FileMode perms,
                               Time ts) = 0;
  virtual Error Symlink(const Context& ctx, const Path& path, const Path& target,
                        bool target_absolute, Time ts) = 0;
  virtual Error Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) = 0;
  virtual Error WriteAt(const Context& ctx, const Path& path, int64_t offset,
                        std::span<const uint8_t> data, Time ts) = 0;
};

// A cursor that asks a function for the real cursor each time.
class FSCursorGetter final : public FSCursor {
 public:
  using Getter = std::function<Result<FSCursorPtr>(const Context&)>;
  explicit FSCursorGetter(Getter getter) : getter_(std::move(getter)) {}
  void AddChangeCb(FSCursorChangeCb) override {}
  bool CheckReleased() override { return released_.load(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) override;
  Result<FSCursorPtr> GetProxyCursor(const Context& ctx) override;
  void Release() override { released_.store(true); }

 private:
  std::atomic<bool> released_{false};
  Getter getter_;
};
inline std::shared_ptr<FSCursorGetter> NewFSCursorGetter(FSCursorGetter::Getter getter) {
  return std::make_shared<FSCursorGetter>(std::move(getter));
}

// --- paths --------------------------------------------------------------------------------------

// The lexical cleaning of a slash path.
std::string CleanPath(std::string_view p);
struct SplitResult {
  Path parts;
  bool absolute = false;
};
SplitResult SplitPath(std::string_view p);
std::string JoinPath(const Path& parts, bool absolute);
// The names of a path that may not climb above its start; an absolute path is taken as relative.
// The invalid-argument error otherwise.
Result<Path> CleanSplitValidateRelativePath(std::string_view p);
// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace db::unixfs
