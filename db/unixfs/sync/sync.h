// Mirrors the tree under a file-system handle onto a host directory: directories, regular files
// and symbolic links are created, only what differs is written, and host entries that the source
// lacks are removed before, during or after the copy. Every host path is resolved by the kernel
// inside the target directory, so neither "..", an absolute name nor a symbolic link (one placed
// there before or during the sync) reaches outside it; a source link whose target is absolute or
// climbs out of the target is refused.
//
//   Error err = Sync(ctx, "/var/plugin/dist", handle, DeleteMode::kBefore, nullptr);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/unixfs/handle.h"
#include "db/unixfs/hostfile/hostfile.h"

namespace db::unixfs::sync {

// A host path, or a link target, that would lead outside the target directory.
const Error& ErrOutsideTarget();

enum class DeleteMode : int { kNone = 0, kBefore = 1, kDuring = 2, kAfter = 3, kOnly = 4 };
// "DeleteMode_NONE" and so on; the decimal number for a value without a name.
std::string DeleteModeString(DeleteMode mode);

// Whether the entry at path (relative to the synced root, "/"-joined) of type t takes part.
using FilterCb = std::function<std::pair<bool, Error>(const Context& ctx, const std::string& path,
                                                      const FSCursorNodeType& t)>;

// Status of a host entry, not following a link in the last element.
struct HostStat {
  FileMode mode = 0;  // kind flags and permission bits
  int64_t size = 0;
  Time mod_time;
};
struct HostEntry {
  std::string name;
  FileMode kind = 0;  // the kind flags alone
};

// The host operations of a sync; every path is relative to the target directory, "/" between
// elements, the empty path the target itself. A missing entry gives errors::ErrNotExist.
class HostFS {
 public:
  virtual ~HostFS() = default;
  virtual Result<HostStat> Lstat(const std::string& path) = 0;
  virtual Error MkdirAll(const std::string& path, FileMode perm) = 0;
  virtual Result<std::vector<HostEntry>> ReadDir(const std::string& path) = 0;
  // Removes path itself (an empty directory, a file or a link).
  virtual Error Remove(const std::string& path) = 0;
  // Removes path with everything beneath it; a link is removed itself. A missing entry is fine.
  virtual Error RemoveAll(const std::string& path) = 0;
  virtual Result<std::string> Readlink(const std::string& path) = 0;
  virtual Error Symlink(const std::string& target, const std::string& path) = 0;
  // Opens a regular file for reading and writing; create and truncate as said, perm for a new one.
  virtual Result<std::unique_ptr<hostfile::HostFile>> OpenFile(const std::string& path,
                                                               bool create, FileMode perm) = 0;
  virtual Error Chtimes(const std::string& path, Time atime, Time mtime) = 0;
};

// The host file system rooted at an opened directory, which it does not close.
std::unique_ptr<HostFS> NewBeneathFS(int root_fd);

// Mirrors the tree under handle into out_dir (made with its parents when missing). The handle
// stays the caller's.
Error Sync(const Context& ctx, const std::string& out_dir, const FSHandlePtr& handle,
           DeleteMode mode, const FilterCb& filter);
// The same onto any host file system.
Error SyncTo(const Context& ctx, HostFS& host, const FSHandlePtr& handle, DeleteMode mode,
             const FilterCb& filter);

}  // namespace db::unixfs::sync
