// The world cursor: a proxy-only file-system cursor over a file system stored as a world object.
// It opens the object's current root as a block file system on first use and shares it; when it
// watches, one task per installed root follows the object and moves the file system to each new
// root block, and the highest object revision seen is kept so that the world writer can wait
// until its own change is visible here. It releases what it opened, and tells its subscribers,
// when it is released, when the object goes away, or when the object's root moves to another
// bucket or transform configuration.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/handle.h"
#include "db/unixfs/world/writer.h"
#include "util/broadcast/broadcast.h"

namespace db::unixfs::world {

class FSCursor final : public ::db::unixfs::FSCursor,
                       public std::enable_shared_from_this<FSCursor> {
  struct Private {};

 public:
  FSCursor(Private, const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
           std::string object_key, FSType t, bool watch_changes,
           std::shared_ptr<::db::unixfs::FSWriter> writer);
  ~FSCursor() override;

  // Nothing is opened and no task started until the first GetProxyCursor. A missing context
  // stands for the background one.
  static std::shared_ptr<FSCursor> New(const Context& ctx, Logger le,
                                       std::shared_ptr<WorldState> ws, std::string object_key,
                                       FSType t, bool watch_changes,
                                       std::shared_ptr<::db::unixfs::FSWriter> writer);

  void AddChangeCb(::db::unixfs::FSCursorChangeCb cb) override;
  bool CheckReleased() override { return released_.load(); }
  Result<::db::unixfs::FSCursorOpsPtr> GetCursorOps(const Context&) override {
    return ::db::unixfs::FSCursorOpsPtr();
  }
  // The installed block file system, opened and installed first when there is none.
  Result<::db::unixfs::FSCursorPtr> GetProxyCursor(const Context& ctx) override;
  // Releases, then waits until every watch task has ended.
  void Release() override { ReleaseCursor(true); }

  // Returns once the cursor has seen the object at rev or later.
  Error WaitObjectRev(const Context& ctx, uint64_t rev);
  // Closed at the next change of the revision seen, or at the release.
  base::wait::WaitCh GetChangeCh();

 private:
  struct OpenedRoot {
    ::db::bucket::ObjectRef ref;
    uint64_t rev = 0;
    ::db::bucket::lookup::Cursor followed;
    std::function<void()> release;  // the storage cursor, then the stage
  };
  Result<OpenedRoot> OpenRoot(const Context& ctx);
  ::db::unixfs::FSCursorPtr InstallRootLocked(const util::broadcast::BroadcastFn& broadcast,
                                              OpenedRoot& root);
  void WatchWorld(::db::unixfs::block::fs::FSPtr fs, ::db::bucket::ObjectRef ref);
  void Bump(uint64_t rev);
  void ReleaseCursor(bool wait_watchers);
  ::db::unixfs::FSCursorChange ReleaseNotice();

  std::atomic<bool> released_{false};
  Context ctx_;
  base::context::CancelFunc cancel_;
  Logger le_;
  const std::shared_ptr<WorldState> ws_;
  const FSType type_;
  const std::string key_;
  const std::shared_ptr<::db::unixfs::FSWriter> writer_;
  const bool watch_;

  // Guards the fields below and the release's test-and-set.
  util::broadcast::Broadcast bcast_;
  uint64_t prev_rev_ = 0;
  ::db::unixfs::FSCursorPtr root_;
  std::vector<::db::unixfs::FSCursorChangeCb> cbs_;
  int watchers_ = 0;
};

using FSCursorPtr = std::shared_ptr<FSCursor>;

FSCursorPtr NewFSCursorWithContext(const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
                                   std::string object_key, FSType t, bool watch_changes,
                                   std::shared_ptr<::db::unixfs::FSWriter> writer);
// A watching cursor and the world writer it confirms: every change through the writer returns
// once the cursor has seen the revision it produced.
std::pair<FSCursorPtr, std::shared_ptr<FSWriter>> NewFSCursorWithWriterContext(
    const Context& ctx, Logger le, std::shared_ptr<WorldState> ws, std::string object_key, FSType t,
    PeerID sender);

// A cursor on the file system ref names, on a context of its own (it lives until released). An
// unknown kind is read from the object's type. Writable: changes become world operations and the
// cursor follows the object; else a read-only cursor that never watches.
Result<FSCursorPtr> FollowUnixfsRef(const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
                                    const UnixfsRef& ref, PeerID sender, bool writable);
// A handle at ref's path in that file system, its directories made first with create_path.
Result<::db::unixfs::FSHandlePtr> BuildFSFromUnixfsRef(const Context& ctx, Logger le,
                                                       std::shared_ptr<WorldState> ws,
                                                       PeerID sender, const UnixfsRef& ref,
                                                       bool create_path, bool writable, Time ts);

}  // namespace db::unixfs::world
