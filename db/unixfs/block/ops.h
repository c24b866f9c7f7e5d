// Changes of a stored tree by path, inside the caller's block transaction, the checks of their
// arguments, and the tree-level writer that offers them under the FSWriter interface.
#pragma once

#include <functional>
#include <vector>

#include "db/block/blob/blob.h"
#include "db/unixfs/block/tree.h"

namespace db::unixfs::block {

using db::block::blob::BuildBlobOpts;

// The deepest tree reached, the names walked, and NOT_EXIST or NOT_DIRECTORY on the way.
struct PathResult {
  FSTreePtr tree;
  Path resolved;
  Error err;
};
PathResult LookupFSTreePath(const FSTreePtr& root, const Path& path);
using PathVisitor = std::function<Error(const Path&, const FSTreePtr&)>;
// Every non-empty path walked and visited in order; the first failure is returned.
Error VisitPaths(const FSTreePtr& root, const std::vector<Path>& paths, const PathVisitor& visit);

Error Mknod(const FSTreePtr& root, const std::vector<Path>& paths, NodeType t, FileMode perms,
            TimestampPtr ts);
Result<FSTreePtr> Symlink(const FSTreePtr& root, const Path& path, const FSSymlink& link,
                          TimestampPtr ts);
Error SetPermissions(const FSTreePtr& root, const std::vector<Path>& paths, FileMode perms,
                     TimestampPtr ts);
Error SetModTimestamp(const FSTreePtr& root, const std::vector<Path>& paths, TimestampPtr ts);
Error WriteAt(const Context& ctx, const FSTreePtr& root, const BuildBlobOpts* opts,
              const Path& path, int64_t offset, int64_t length, const ReadFn& rdr,
              TimestampPtr ts);
Error WriteBlob(const Context& ctx, const FSTreePtr& root, const Path& path, int64_t offset,
                const BlockRef* ref, bool validate, bool ref_only, TimestampPtr ts);
Error CopyOrRename(const FSTreePtr& root, const Path& src, const Path& dst, bool rename,
                   TimestampPtr ts);
// A negative size is refused, as the truncate check refuses it.
Error TruncateFile(const Context& ctx, const FSTreePtr& root, const Path& path, int64_t size,
                   TimestampPtr ts);
Result<bool> Remove(const FSTreePtr& root, const std::vector<Path>& paths, TimestampPtr ts);
Error MknodWithContent(const Context& ctx, const FSTreePtr& root, const Path& path, NodeType t,
                       FileMode perms, TimestampPtr ts, const BlockRef* ref);

// Argument checks of the operations.
Error ValidateMknod(const std::vector<const FSPath*>& paths, NodeType t);
Error ValidateSymlink(const FSPath* path, const FSSymlink* link);
Error ValidateSetModTimestamp(const std::vector<const FSPath*>& paths);
Error ValidateSetPermissions(const std::vector<const FSPath*>& paths, FileMode perms);
Error ValidateRemove(const std::vector<const FSPath*>& paths);
Error ValidateWrite(const FSPath* path, int64_t offset);
Error ValidateTruncate(const FSPath* path, int64_t size);
Error ValidateCopy(const FSPath* src, const FSPath* dst);

// The tree-level writer: each change runs the operation above on its tree.
class TreeWriter final : public FSWriter {
 public:
  explicit TreeWriter(FSTreePtr tree) : tree_(std::move(tree)) {}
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
  FSTreePtr tree_;
};

}  // namespace db::unixfs::block
