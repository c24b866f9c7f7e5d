// The block file system: a stored tree reachable from one root reference, served through the
// cursor interfaces. Reads come from nodes loaded in each cursor's own transaction; every change
// goes to the writer as paths from the root. When the root reference changes, every cursor handed
// out is released and the tree is rebuilt lazily from the new root.
//
//   auto w = std::make_shared<fs::Writer>();
//   auto bfs = fs::NewFS(ctx, NodeType_DIRECTORY, std::move(lookup_cursor), w);
//   w->SetFS(bfs);
//   auto h = unixfs::NewFSHandle(bfs);   // handles re-resolve after every commit
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "db/bucket/lookup/cursor.h"
#include "db/unixfs/block/ops.h"
#include "util/csync/rwmutex.h"

namespace db::unixfs::block::fs {

class FS;
class Cursor;
class Ops;
using FSPtr = std::shared_ptr<FS>;
using CursorPtr = std::shared_ptr<Cursor>;
using OpsPtr = std::shared_ptr<Ops>;

// The preferred size of one write: 1000 KiB.
inline constexpr int64_t kOptimalWriteSize = 1024000;

FSPtr NewFS(const Context& ctx, NodeType root_type, db::bucket::lookup::Cursor bls,
            std::shared_ptr<unixfs::FSWriter> writer);

// A fresh transaction at the root with its tree.
struct RootTx {
  db::block::TxPtr tx;
  FSTreePtr tree;
};

class FS final : public unixfs::FSCursor, public std::enable_shared_from_this<FS> {
 public:
  FS(const Context& ctx, NodeType root_type, db::bucket::lookup::Cursor bls,
     std::shared_ptr<unixfs::FSWriter> writer);

  void AddChangeCb(FSCursorChangeCb cb) override;
  bool CheckReleased() override { return released_.load(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context&) override { return FSCursorOpsPtr(); }
  Result<FSCursorPtr> GetProxyCursor(const Context& ctx) override;
  void Release() override;

  // Moves the file system to ref; every cursor is released when it differs.
  Error UpdateRootRef(const Context& ctx, const BlockRef* ref);
  const Context& GetContext() const { return ctx_; }
  // The bucket lookup cursor; guarded by the lock.
  const db::bucket::lookup::Cursor& GetBucketCursor() const { return bls_; }

  // The file-system lock, taken for exclusive use.
  Result<util::csync::Release> Lock(const Context& ctx) { return rmtx_.Lock(ctx, true); }
  // Under the lock.
  Result<RootTx> BuildRootTxLocked();
  Error UpdateRootRefLocked(const BlockRef* ref);

 private:
  friend class Cursor;
  friend class Ops;
  Result<CursorPtr> rootCursorLocked();
  // A new cursor with parent (none for the root) over tree (none: resolved later).
  CursorPtr newCursorLocked(const CursorPtr& parent, std::string name, FSTreePtr tree,
                            db::block::TxPtr tx);
  void reportError(const Error& err);

  std::atomic<bool> released_{false};
  Context ctx_;
  base::context::CancelFunc cancel_;
  util::csync::RWMutex rmtx_;
  std::shared_ptr<unixfs::FSWriter> writer_;
  NodeType root_type_;
  db::bucket::lookup::Cursor bls_;
  CursorPtr root_;
  FSCursorChangeCbSlice cbs_;
};

class Cursor final : public unixfs::FSCursor, public std::enable_shared_from_this<Cursor> {
 public:
  Cursor(FSPtr fs, CursorPtr parent, std::string name)
      : fs_(std::move(fs)),
        depth_(parent ? parent->depth_ + 1 : 0),
        name_(std::move(name)),
        parent_(std::move(parent)) {}

  void AddChangeCb(FSCursorChangeCb cb) override;
  bool CheckReleased() override { return released_.load(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) override;
  Result<FSCursorPtr> GetProxyCursor(const Context&) override { return FSCursorPtr(); }
  void Release() override;
  // The names from the root to here; empty for the root.
  Result<std::shared_ptr<const Path>> GetPath(const Context& ctx) { return path(ctx, false); }

  const std::string& Name() const { return name_; }
  uint32_t Depth() const { return depth_; }

 private:
  friend class FS;
  friend class Ops;
  Result<OpsPtr> resolveLocked();
  void releaseLocked();
  Result<std::shared_ptr<const Path>> path(const Context& ctx, bool locked);

  std::atomic<bool> released_{false};
  FSPtr fs_;
  uint32_t depth_;
  std::string name_;
  CursorPtr parent_;
  FSCursorChangeCbSlice cbs_;  // under the file-system lock
  OpsPtr ops_;                 // under the file-system lock
  std::atomic<std::shared_ptr<const Path>> path_;
};

class Ops final : public unixfs::FSCursorOps,
                  public unixfs::FSCursorXattrs,
                  public std::enable_shared_from_this<Ops> {
 public:
  Ops(CursorPtr cursor, FSTreePtr tree, db::block::TxPtr btx);
  ~Ops() override;

  bool CheckReleased() override { return released_.load(); }
  bool GetIsDirectory() const override { return type() == NodeType_DIRECTORY; }
  bool GetIsFile() const override { return type() == NodeType_FILE; }
  bool GetIsSymlink() const override { return type() == NodeType_SYMLINK; }
  NodeType GetNodeType() const { return type(); }
  db::block::RefPtr GetNodeRef() const;
  std::string GetName() override { return cursor_->Name(); }

  Result<bool> CopyFrom(const Context&, const std::string&, const FSCursorOpsPtr&, Time) override {
    return false;
  }
  Result<bool> CopyTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                      const std::string& target_name, Time ts) override;
  Result<Time> GetModTimestamp(const Context& ctx) override;
  Result<int64_t> GetOptimalWriteSize(const Context&) override { return kOptimalWriteSize; }
  Result<FileMode> GetPermissions(const Context& ctx) override;
  Result<uint64_t> GetSize(const Context& ctx) override;
  Result<FSCursorPtr> Lookup(const Context& ctx, const std::string& name) override;
  Error Mknod(const Context& ctx, bool check_exist, const std::vector<std::string>& names,
              const FSCursorNodeType& t, FileMode perms, Time ts) override;
  Error MknodWithContent(const Context& ctx, const std::string& name, const FSCursorNodeType& t,
                         int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts) override;
  Result<bool> MoveFrom(const Context&, const std::string&, const FSCursorOpsPtr&, Time) override {
    return false;
  }
  Result<bool> MoveTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                      const std::string& target_name, Time ts) override;
  std::pair<int64_t, Error> ReadAt(const Context& ctx, int64_t offset,
                                   std::span<uint8_t> buf) override;
  Error ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb) override;
  Result<LinkTarget> Readlink(const Context& ctx, const std::string& name) override;
  Error Remove(const Context& ctx, const std::vector<std::string>& names, Time ts) override;
  Error SetModTimestamp(const Context& ctx, Time mtime) override;
  Error SetPermissions(const Context& ctx, FileMode mode, Time ts) override;
  Error Symlink(const Context& ctx, bool check_exist, const std::string& name, const Path& target,
                bool target_absolute, Time ts) override;
  Error Truncate(const Context& ctx, uint64_t size, Time ts) override;
  Error WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data,
                Time ts) override;
  Result<std::vector<unixfs::FSXattr>> GetXattrs(const Context& ctx) override;

  void Release();

 private:
  friend class Cursor;
  NodeType type() const { return tree_ ? tree_->Type() : NodeType_UNKNOWN; }
  // The writer, after the read-only check; null with the error.
  Result<unixfs::FSWriter*> writer();
  Result<std::vector<Path>> childPaths(const Context& ctx, const std::vector<std::string>& names);
  // A writer failure releases these operations.
  Error afterWrite(Error err);
  Result<bool> moveOrCopy(const Context& ctx, const FSCursorOpsPtr& target_dir,
                          const std::string& target_name, Time ts, bool move);

  std::atomic<bool> released_{false};
  CursorPtr cursor_;
  FSTreePtr tree_;
  db::block::TxPtr btx_;
  // Guards the loaded tree: lookups and listings read it while a local removal changes it.
  std::mutex tree_mu_;
  std::mutex file_mu_;
  std::unique_ptr<db::block::file::Handle> file_;
};

// The committing writer: every change is applied at once to the stored tree at the current root,
// committed, and the file system moves to the new root.
class Writer final : public unixfs::FSWriter {
 public:
  void SetFS(const FSPtr& fs) { fs_ = fs; }
  void SetTimestamp(TimestampPtr ts) { ts_ = std::move(ts); }

  Error Copy(const Context& ctx, const Path& src, const Path& dst, Time ts) override;
  void FilesystemError(const Error&) override {}
  Error Mknod(const Context& ctx, const std::vector<Path>& paths, const FSCursorNodeType& t,
              FileMode perms, Time ts) override;
  Error MknodWithContent(const Context& ctx, const Path& path, const FSCursorNodeType& t,
                         int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts) override;
  Error Remove(const Context& ctx, const std::vector<Path>& paths, Time ts) override;
  Error Rename(const Context& ctx, const Path& src, const Path& dst, Time ts) override;
  Error SetModTimestamp(const Context& ctx, const std::vector<Path>& paths, Time mtime) override;
  Error SetPermissions(const Context& ctx, const std::vector<Path>& paths, FileMode perms,
                       Time ts) override;
  Error Symlink(const Context& ctx, const Path& path, const Path& target, bool target_absolute,
                Time ts) override;
  Error Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) override;
  Error WriteAt(const Context& ctx, const Path& path, int64_t offset,
                std::span<const uint8_t> data, Time ts) override;

 private:
  Error apply(const Context& ctx, const std::function<Error(TreeWriter&)>& op);

  std::weak_ptr<FS> fs_;
  TimestampPtr ts_;
};

}  // namespace db::unixfs::block::fs
