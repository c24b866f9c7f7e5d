// A position in a stored file-system tree: the node, the block cursor that holds it and the
// context of the operation under way. Directory operations change the block transaction and leave
// it dirty; writing it is the caller's affair.
//
//   auto root = FSTree::New(ctx, cursor, NodeType_DIRECTORY);
//   auto child = root->Mknod("a", NodeType_FILE, nullptr, 0644, ts);
//   tx->Write(ctx, false);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/unixfs/block/node.h"

namespace db::unixfs::block {

class FSTree;

// A tree, the entry that led to it and an error; any of them may be absent.
struct TreeResult {
  std::shared_ptr<FSTree> tree;
  DirentPtr dirent;
  Error err;
};

// Follows entry i of the view: its child cursor read as a node of the entry's type.
TreeResult FollowDirent(const Context& ctx, const DirentSlice& view, size_t i);
// The node behind an entry, from the entry's sub-block cursor: none for an empty block.
struct FollowedNode {
  FSNodePtr node;
  Cursor cursor;
  Error err;
};
FollowedNode FollowNodeRef(const Context& ctx, const DirentBlock& d, const Cursor& entry_cursor);

class DirStream;

class FSTree : public std::enable_shared_from_this<FSTree> {
 public:
  FSTree(Context ctx, FSNodePtr node, Cursor bcs)
      : ctx_(std::move(ctx)), node_(std::move(node)), bcs_(std::move(bcs)) {}

  // Reads the node at the cursor; "block not found" when there is none.
  static Result<std::shared_ptr<FSTree>> New(const Context& ctx, const Cursor& bcs,
                                             NodeType expected);

  const Context& GetContext() const { return ctx_; }
  const Cursor& GetCursor() const { return bcs_; }
  db::block::RefPtr GetCursorRef() const { return bcs_.GetRef(); }
  const FSNodePtr& GetFSNode() const { return node_; }
  NodeType Type() const { return node_ ? node_->Type() : NodeType_UNKNOWN; }

  FileMode GetPermissions() const { return node_ ? node_->rec.permissions & kModePerm : 0; }
  void SetPermissions(FileMode mode);
  // Stores ts when it differs from the stored time (a missing one clears it).
  void SetModTimestamp(TimestampPtr ts);

  // The chunked file of a file node; NOT_FILE for other nodes.
  Result<std::unique_ptr<db::block::file::Handle>> BuildFileHandle(const Context& ctx);
  // None for a directory without entries; "inode is not a directory" for other nodes.
  Result<std::unique_ptr<DirStream>> Readdir();

  // The entry of name (with its validation error, if any); none when absent.
  std::pair<DirentPtr, Error> Lookup(std::string_view name);
  // The child of name; nothing when absent.
  TreeResult LookupFollowDirent(std::string_view name);
  // The child's cursor without reading the child.
  struct CursorResult {
    Cursor cursor;
    DirentPtr dirent;
    Error err;
  };
  CursorResult LookupFollowDirentAsCursor(std::string_view name);
  TreeResult FollowDirentAt(size_t i);

  // A new child; EXIST with the existing child's tree.
  TreeResult Mknod(std::string_view name, NodeType t, const BlockRef* ref, FileMode perms,
                   TimestampPtr ts);
  // Every missing name as a directory; existing directories are answered.
  Result<std::map<std::string, std::shared_ptr<FSTree>>> Mkdir(FileMode perms, TimestampPtr ts,
                                                               std::vector<std::string> names);
  TreeResult Symlink(bool exclusive, std::string_view name, const FSSymlink& target,
                     TimestampPtr ts);
  Result<bool> Remove(const std::vector<std::string>& names, TimestampPtr ts);
  // Makes the entry of name refer to the node at cursor (linked when in this transaction).
  Error SetDirent(std::string_view name, NodeType t, const Cursor& cursor);

  // A view over the entries with the list cursor (sub-block 5).
  DirentSlicePtr Entries();

 private:
  // The node as a private block of this transaction, before a change.
  FSNodeBlock& mutableNode();

  Context ctx_;
  FSNodePtr node_;
  Cursor bcs_;
};
using FSTreePtr = std::shared_ptr<FSTree>;

// A forward iterator over one directory; it sees changes made to the directory meanwhile.
class DirStream {
 public:
  DirStream(FSTreePtr ft, Cursor dirscs, DirentSlicePtr dirs)
      : ft_(std::move(ft)), dirscs_(std::move(dirscs)), dirs_(std::move(dirs)) {}
  bool HasNext() const { return idx_ + 1 >= 0 && static_cast<size_t>(idx_ + 1) < dirs_->Len(); }
  bool Next();
  int64_t Skip(int64_t n) { return idx_ += n; }
  DirentPtr GetEntry() const;
  TreeResult FollowEntry() const;

 private:
  FSTreePtr ft_;
  Cursor dirscs_;
  DirentSlicePtr dirs_;
  int64_t idx_ = -1;
};

}  // namespace db::unixfs::block
