// Stored file-system nodes as blocks: FSNode with its parts (the file record, the entry list and
// the link target), directory entries, and the views the block graph uses to reach them.
//
// In a node block, sub-block 4 is the file record, 5 the entry list (a DirentSlice) and 6 the link
// target; sub-block i of the list is the entry at index i, and reference 2 of an entry is the
// child's node block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/file/file.h"
#include "db/unixfs/block/block.pb.h"
#include "db/unixfs/block/names.h"

namespace db::unixfs::block {

using db::block::BlockRef;
using db::block::Cursor;
using db::block::SubBlockPtr;
template <class T>
using Result = base::errors::Result<T>;

// --- node types ---------------------------------------------------------------------------------

// The node type as a cursor node type.
class NodeTypeOf final : public FSCursorNodeType {
 public:
  explicit NodeTypeOf(NodeType t) : t_(t) {}
  bool GetIsDirectory() const override { return t_ == NodeType_DIRECTORY; }
  bool GetIsFile() const override { return t_ == NodeType_FILE; }
  bool GetIsSymlink() const override { return t_ == NodeType_SYMLINK; }

 private:
  NodeType t_;
};

// Symbolic link first, then directory, then file; unknown for none.
NodeType FSCursorNodeTypeToNodeType(const FSCursorNodeType* t);
// 1, 2 and 3 pass; 0 only with allow_unknown.
Error Validate(NodeType t, bool allow_unknown);

// --- directory entries --------------------------------------------------------------------------

class DirentBlock final : public db::block::SubBlock,
                          public db::block::BlockWithRefs,
                          public FSCursorDirent {
 public:
  DirentBlock() = default;
  explicit DirentBlock(Dirent r) : rec(std::move(r)) {}

  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override;
  db::block::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  bool GetIsDirectory() const override { return rec.node_type == NodeType_DIRECTORY; }
  bool GetIsFile() const override { return rec.node_type == NodeType_FILE; }
  bool GetIsSymlink() const override { return rec.node_type == NodeType_SYMLINK; }
  std::string GetName() const override { return rec.name; }

  Dirent rec;
};
using DirentPtr = std::shared_ptr<DirentBlock>;
using DirentList = std::vector<DirentPtr>;

Error Validate(const Dirent* d);

class FSNodeBlock;
struct FetchedNode;

// A view of a node's entry list as a sub-block, never stored. With a cursor (sub-block 5 of the
// node's cursor) it keeps the sub-block cursor of each entry at the entry's index.
class DirentSlice final : public db::block::SubBlock,
                          public db::block::BlockWithSubBlocks,
                          public db::block::BlockWithPreWriteHook {
 public:
  DirentSlice(std::shared_ptr<DirentList> dirents, Cursor bcs)
      : dirents_(std::move(dirents)), bcs_(std::move(bcs)) {}

  size_t Len() const { return dirents_ ? dirents_->size() : 0; }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  void SortDirents();
  // Lower-bound bisection: (index, found); (-1, false) without a list.
  std::pair<int64_t, bool> SearchDirents(std::string_view name) const;
  // The entry and its index, or none and the insertion point.
  std::pair<DirentPtr, size_t> LookupDirent(std::string_view name) const;
  DirentPtr GetDirentAtIndex(size_t i) const;
  // The child cursor of entry i (its sub-block cursor followed through reference 2).
  Result<std::pair<Cursor, DirentPtr>> FollowDirentAsCursor(size_t i) const;
  // Appends the entry (unsorted) and answers its sub-block cursor, marked dirty.
  Cursor AppendDirent(DirentPtr d);
  // Removes the names (sorted, duplicates allowed) in one merge pass.
  bool RemoveDirents(const std::vector<std::string>& sorted_names);

  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Error BlockPreWriteHook() override;
  bool IsNil() const override { return false; }
  const void* BlockAliasIdentity() const override { return &alias_; }

  const std::shared_ptr<DirentList>& List() const { return dirents_; }
  const Cursor& GetCursor() const { return bcs_; }

 private:
  const std::string& nameAt(size_t i) const;

  std::string alias_;
  std::shared_ptr<DirentList> dirents_;
  Cursor bcs_;
};
using DirentSlicePtr = std::shared_ptr<DirentSlice>;

// --- link targets and paths ---------------------------------------------------------------------

class FSPathBlock final : public db::block::RecordBlock<FSPath>, public db::block::SubBlock {
 public:
  using RecordBlock::RecordBlock;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

 protected:
  db::block::BlockPtr CloneSelf() const override { return std::make_shared<FSPathBlock>(rec); }
};
using FSPathPtr = std::shared_ptr<FSPathBlock>;

class FSSymlinkBlock final : public db::block::Block,
                             public db::block::SubBlock,
                             public db::block::BlockWithSubBlocks,
                             public db::block::BlockWithClone {
 public:
  FSSymlinkBlock() = default;
  explicit FSSymlinkBlock(FSSymlink r);
  FSSymlink Record() const;

  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override { return {{1, target}}; }
  Result<db::block::BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  // Unknown fields; the target lives beside.
  FSSymlink rec;
  FSPathPtr target;
};
using FSSymlinkPtr = std::shared_ptr<FSSymlinkBlock>;

// Fails with "directory name cannot be empty" for an empty name of the target.
Error Validate(const FSSymlink* s);
// A missing path counts as empty.
Error Validate(const FSPath* p, bool allow_empty, bool allow_absolute);
// The names only: the copy is relative and carries no unknown fields.
proto::runtime::Owned<FSPath> ClonePath(const FSPath* p);

// --- nodes --------------------------------------------------------------------------------------

class FSNodeBlock final : public db::block::Block,
                          public db::block::SubBlock,
                          public db::block::BlockWithSubBlocks,
                          public db::block::BlockWithClone,
                          public db::block::BlockWithSize {
 public:
  FSNodeBlock() = default;
  explicit FSNodeBlock(FSNode r);
  FSNodeBlock(const FSNodeBlock&) = delete;
  FSNodeBlock& operator=(const FSNodeBlock&) = delete;
  // The whole record, parts included.
  FSNode Record() const;

  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  size_t SizeVT() const override { return Record().SizeVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<db::block::BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  NodeType Type() const { return rec.node_type; }
  // Stores mode & 0o777.
  void SetPermissions(FileMode mode) { rec.permissions = mode & kModePerm; }
  // A view over the entries, with the given list cursor (none for the list alone).
  DirentSlicePtr Entries(Cursor list_cursor) const {
    return std::make_shared<DirentSlice>(dirents, std::move(list_cursor));
  }

  std::optional<std::string> GetXattrValue(std::string_view name) const;
  void SetXattr(std::string_view name, std::string_view value);
  bool RemoveXattr(std::string_view name);
  std::vector<std::string> ListXattrNames() const;

  // node_type, mod_time, permissions, xattrs and unknown fields; the parts live beside.
  FSNode rec;
  db::block::file::FilePtr file;
  std::shared_ptr<DirentList> dirents = std::make_shared<DirentList>();
  FSSymlinkPtr symlink;
};
using FSNodePtr = std::shared_ptr<FSNodeBlock>;

// The type, the permissions (masked, or the type's default when 0) and the time (the placeholder
// when missing); an unknown type becomes a directory.
FSNodePtr NewFSNode(NodeType t, uint32_t perms, TimestampPtr mod_time);
db::block::Ctor NewFSNodeBlock();

// A missing node is validated as an empty one.
Error Validate(const FSNodeBlock* n, bool allow_unknown);
Error Validate(const FSNode* n, bool allow_unknown);

// Reads and checks the node at the cursor: none without a node (or of the unknown type); the node
// with the type-mismatch error when expected is set and differs.
struct FetchedNode {
  FSNodePtr node;
  Error err;
};
FetchedNode FetchCheckFSNode(const Context& ctx, const Cursor& bcs, NodeType expected);

}  // namespace db::unixfs::block
