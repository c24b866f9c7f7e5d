// The inode tree behind file-system handles. Internal to the handle: the fields of an inode are
// read and changed under its own lock, except the atomic flags and the write buffer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait/wait.h"
#include "db/unixfs/handle.h"
#include "util/cqueue/cqueue.h"
#include "util/csync/mutex.h"
#include "util/csync/rwmutex.h"

namespace db::unixfs {

using util::csync::Release;

// A release callback that runs at most once, from whichever stack pops it first.
struct OnceCallback {
  explicit OnceCallback(std::function<void()> f) : fn(std::move(f)) {}
  void Run() {
    if (!done.exchange(true)) fn();
  }
  std::atomic<bool> done{false};
  std::function<void()> fn;
};
using OnceCallbackPtr = std::shared_ptr<OnceCallback>;
using CallbackStack = util::cqueue::AtomicLIFO<OnceCallbackPtr>;

struct FSHandle::Callbacks {
  CallbackStack stack;
};

// The write buffer of one inode.
struct InodeWrites {
  util::csync::Mutex mtx;
  int64_t off = 0;
  std::string buf;
  Time ts;
  int64_t limit = 0;
  std::unique_ptr<IdleTimer> timer;
  Error err;
};

// The inodes of a tree with buffered bytes or unreported errors; used at the root only.
struct TreeWrites {
  std::mutex mtx;
  std::map<const Inode*, InodePtr> dirty;
};

struct ResolvedOps {
  FSCursorPtr cursor;
  FSCursorOpsPtr ops;
  Error err;
};

class Inode : public std::enable_shared_from_this<Inode> {
 public:
  Inode(InodePtr parent, std::string name, std::vector<FSCursorPtr> cursors,
        IdleTimerFactory timers)
      : parent_(std::move(parent)),
        name_(std::move(name)),
        timers_(std::move(timers)),
        cursors_(std::move(cursors)) {}

  const InodePtr& Parent() const { return parent_; }
  const std::string& Name() const { return name_; }
  bool Released() const { return released_.load(); }
  // The release error; read once Released() is true.
  Error ReleaseError() const;
  Inode* Root();

  // Runs fn with the resolved cursor and operations, resolving them again while they are stale.
  Error Access(const Context& ctx, const OpsFn& fn);
  Result<FSHandlePtr> Lookup(const Context& ctx, const std::string& name);
  Result<FSHandlePtr> AddReference(const Context& ctx);
  // Removes h; releases this inode when it is no longer needed, and its ancestors likewise.
  void DropReference(FSHandle* h);
  void AddReleaseCallback(const OnceCallbackPtr& cb) { rel_cbs_.Push(cb); }

  // Write buffering.
  Error WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data, Time ts);
  void FlushUnreported();
  Error Sync(const Context& ctx);
  struct Buffered {
    int64_t end = 0;
    Time ts;
  };
  Result<Buffered> BufferedState(const Context& ctx);
  // Syncs every inode with buffered writes in this inode's tree; the first error.
  Error SyncTree(const Context& ctx);
  // Flushes this inode's buffer, or at the root every buffer of the tree, storing errors.
  void FlushUnreportedTree();

  // The rename of Part of the handle tree (rename.cc).
  static Error Rename(const Context& ctx, FSHandle& src, FSHandle& dst, const std::string& name,
                      Time ts);

 private:
  friend class FSHandle;
  ResolvedOps resolveOps(const Context& ctx);
  // Entered with the lock held and fs_wait_ just made; lets go of the lock while it works.
  void resolveRoutineLocked(const Context& ctx, Release lock);
  void releaseLocked(const Error& err);
  // Releases the descendants (each locked in turn, parent before child), then this inode.
  void releaseWithChildrenLocked(const Error& err);
  bool releaseIfNecessaryLocked();
  // The child of name and its place; a released match is dropped when drop_released.
  std::pair<InodePtr, size_t> findChildLocked(const std::string& name, bool drop_released);
  Result<FSHandlePtr> addReferenceLocked(bool check_released);
  // Write buffering helpers; the buffer's lock is held.
  Error flushLocked(const Context& ctx, bool unreported);
  Error takeErrLocked();
  void mark(bool dirty);

  std::atomic<bool> released_{false};
  const InodePtr parent_;
  const std::string name_;
  const IdleTimerFactory timers_;
  CallbackStack rel_cbs_;
  InodeWrites w_;
  TreeWrites tree_writes_;
  util::csync::RWMutex rmtx_;
  // Under rmtx_.
  Error rel_err_;
  std::vector<FSHandle*> refs_;
  std::vector<InodePtr> children_;
  base::wait::WaitCh fs_wait_;
  std::vector<FSCursorPtr> cursors_;
  FSCursorOpsPtr ops_;
};

}  // namespace db::unixfs
