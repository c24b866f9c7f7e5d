// File-system handles: reference-counted handles over a shared in-memory tree of inodes, one per
// node that some handle reached, each with the cursors and operations resolved for it. A stale
// cursor is resolved again from the parent by name at the next access; writes are buffered per
// inode; a rename moves and merges inodes so that every handle follows its node.
//
//   auto root = NewFSHandle(cursor);             // the tree owns the cursor
//   auto [f, pts, err] = root->LookupPathPts(ctx, {"a", "b"});
//   f->WriteAt(ctx, 0, data, now);               // buffered up to the optimal write size
//   f->Release(); root->Release();
//
// Locks: an inode's write-buffer lock before its inode lock; inode locks parent before child;
// waiting for a lock happens only in that order, and a rename, which needs many locks at once,
// takes all but the first without waiting and starts over when one is busy.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/unixfs/unixfs.h"

namespace db::unixfs {

class Inode;
class FSHandle;
using InodePtr = std::shared_ptr<Inode>;
using FSHandlePtr = std::shared_ptr<FSHandle>;

// The idle flush of a write buffer: Reset (re)arms it, Stop disarms it. Made once per inode.
class IdleTimer {
 public:
  virtual ~IdleTimer() = default;
  virtual void Reset() = 0;
  virtual void Stop() = 0;
};
using IdleTimerFactory = std::function<std::unique_ptr<IdleTimer>(std::function<void()> fire)>;
// One second on the timer thread.
IdleTimerFactory DefaultIdleTimer();

// A new tree over cursor, which it owns; nothing is resolved until the first access.
FSHandlePtr NewFSHandle(FSCursorPtr cursor, IdleTimerFactory timers = nullptr);
// The handle of prefix below cursor, its directories created first when create is set.
Result<FSHandlePtr> NewFSHandleWithPrefix(const Context& ctx, FSCursorPtr cursor,
                                          const Path& prefix, bool create, Time ts);

// Extracted from a lookup of several parts: the handle reached, the parts resolved, the error.
struct LookupResult {
  FSHandlePtr handle;
  Path resolved;
  Error err;
};
struct LookupHandlesResult {
  std::vector<FSHandlePtr> handles;
  Path resolved;
  Error err;
};

using OpsFn = std::function<Error(const FSCursorPtr&, const FSCursorOpsPtr&)>;

class FSHandle {
 public:
  explicit FSHandle(InodePtr inode);
  FSHandle(const FSHandle&) = delete;
  FSHandle& operator=(const FSHandle&) = delete;
  // Releases the handle when the caller did not.
  ~FSHandle();

  std::string GetName() const;
  bool CheckReleased() const { return released_.load(); }
  // Runs once: when the handle is released, or when its inode is, whichever comes first.
  void AddReleaseCallback(std::function<void()> cb);

  Error AccessOps(const Context& ctx, const OpsFn& fn);
  struct CursorAndOps {
    FSCursorPtr cursor;
    FSCursorOpsPtr ops;
  };
  Result<CursorAndOps> GetOps(const Context& ctx);
  Result<std::vector<FSXattr>> GetXattrs(const Context& ctx);
  Result<FileInfoPtr> GetFileInfo(const Context& ctx);
  Result<std::shared_ptr<FSCursorNodeType>> GetNodeType(const Context& ctx);
  Result<uint64_t> GetSize(const Context& ctx);
  Result<int64_t> GetOptimalWriteSize(const Context& ctx);
  Result<Time> GetModTimestamp(const Context& ctx);
  Result<FileMode> GetPermissions(const Context& ctx);
  Error SetPermissions(const Context& ctx, FileMode mode, Time ts);
  Error SetModTimestamp(const Context& ctx, Time mtime);
  std::pair<int64_t, Error> ReadAt(const Context& ctx, int64_t offset, std::span<uint8_t> buf);
  Error WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data, Time ts);
  // Flushes every buffered write of the tree.
  Error Sync(const Context& ctx);
  Error Truncate(const Context& ctx, uint64_t size, Time ts);
  Error ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb);

  Result<FSHandlePtr> Lookup(const Context& ctx, const std::string& name);
  LookupResult LookupPath(const Context& ctx, std::string_view path);
  LookupHandlesResult LookupPathHandles(const Context& ctx, std::string_view path);
  LookupResult LookupPathPts(const Context& ctx, const Path& parts);
  LookupHandlesResult LookupPathPtsHandles(const Context& ctx, const Path& parts);

  Error Mknod(const Context& ctx, bool check_exist, const std::vector<std::string>& names,
              const FSCursorNodeType& t, FileMode perms, Time ts);
  Error MknodWithContent(const Context& ctx, const std::string& name, const FSCursorNodeType& t,
                         int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts);
  Error Symlink(const Context& ctx, bool check_exist, const std::string& name, const Path& target,
                bool target_absolute, Time ts);
  Result<LinkTarget> Readlink(const Context& ctx, const std::string& name);
  Error MkdirAll(const Context& ctx, const Path& parts, FileMode perms, Time ts);
  Error MkdirAllPath(const Context& ctx, std::string_view path, FileMode perms, Time ts);
  Result<FSHandlePtr> MkdirLookup(const Context& ctx, const std::string& name, FileMode perms,
                                  Time ts);
  Result<FSHandlePtr> MkdirAllLookup(const Context& ctx, const Path& parts, FileMode perms,
                                     Time ts);
  Result<FSHandlePtr> MkdirAllPathLookup(const Context& ctx, std::string_view path,
                                         FileMode perms, Time ts);
  Error Copy(const Context& ctx, const FSHandlePtr& dst_dir, const std::string& dst_name, Time ts);
  Error Rename(const Context& ctx, const FSHandlePtr& dst_dir, const std::string& dst_name,
               Time ts);
  Error Remove(const Context& ctx, const std::vector<std::string>& names, Time ts);
  Result<FSHandlePtr> Clone(const Context& ctx);
  void Release();

  // The handle's inode, read anew (a rename can move the handle).
  InodePtr GetInode() const { return inode_.load(); }

 private:
  friend class Inode;
  friend struct InodeOps;
  // Flushes the inode's own buffer first, then accesses it.
  Error access(const Context& ctx, const OpsFn& fn);
  void runReleaseCallbacks();

  std::atomic<bool> released_{false};
  std::atomic<std::shared_ptr<Inode>> inode_;
  struct Callbacks;
  std::unique_ptr<Callbacks> cbs_;
};

// The position of a file adapter over a handle: a read advances it by the bytes read (a read that
// reaches the end answers its bytes without the end-of-stream error), a seek moves it (whence 0
// from the start, 1 from here, 2 from the end; another whence does nothing). A position below 0
// is kept and answered with the end-of-stream error.
class HandlePosition {
 public:
  std::pair<int64_t, Error> Read(const Context& ctx, FSHandle& h, std::span<uint8_t> buf);
  std::pair<int64_t, Error> Seek(const Context& ctx, FSHandle& h, int64_t offset, int whence);
  int64_t Load() const { return pos_.load(); }
  void Add(int64_t n) { pos_.fetch_add(n); }

 private:
  std::atomic<int64_t> pos_{0};
};

}  // namespace db::unixfs
