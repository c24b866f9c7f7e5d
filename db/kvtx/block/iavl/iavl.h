// A height-balanced binary search tree of key-value entries kept in blocks (an IAVL tree).
//
// Only leaves hold entries; an inner node holds a separator key (the smallest key of its right
// subtree) and its two children by reference. A value lives inside its leaf as a blob, or in a
// block of its own by reference.
//
//   auto tx = iavl::NewTx(ctx, root_cursor, block_tx, /*write=*/true, nullptr);
//   (*tx)->Set(ctx, "key", "value");
//   (*tx)->Commit(ctx);        // writes block_tx when the transaction owns one
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/bucket/lookup/cursor.h"
#include "db/kvtx/block/iavl/iavl.pb.h"
#include "db/kvtx/kvtx.h"
#include "util/csync/rwmutex.h"

namespace db::block {
class ReadCursor;
namespace blob {
class BlobBlock;
}  // namespace blob
}  // namespace db::block

namespace db::kvtx::block::iavl {

namespace bk = ::db::block;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// Reference ids of a node: its children and its value block; the inline blob's part id.
inline constexpr uint32_t kLeftRefID = 5;
inline constexpr uint32_t kRightRefID = 6;
inline constexpr uint32_t kValueRefID = 7;
inline constexpr uint32_t kValueBlobID = 8;

// A Node as a block. The inline value blob lives beside the record (in `blob`) so that it can
// be a part of the block graph; Record() gives the whole node.
class NodeBlock final : public bk::Block,
                        public bk::BlockWithRefs,
                        public bk::BlockWithSubBlocks,
                        public bk::SubBlock,
                        public bk::BlockWithClone,
                        public bk::DecodedBlockCacheable,
                        public bk::DecodedBlockReadShareable {
 public:
  NodeBlock() = default;
  explicit NodeBlock(Node r);

  static constexpr std::string_view kTypeKey = "db/kvtx/block/iavl.Node";

  Node Record() const;
  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }

  // Both height and size are non-zero: the node has children to descend into.
  bool IsInner() const { return rec.height != 0 && rec.size != 0; }
  bool IsLeaf() const { return !IsInner(); }
  // The inline blob is present and not empty.
  bool ValueIsBlob() const;
  Error Validate() const;

  // Every field but value_blob, which is `blob`.
  Node rec;
  std::shared_ptr<bk::blob::BlobBlock> blob;
};
using NodePtr = std::shared_ptr<NodeBlock>;

bk::Ctor NewNodeBlock();
// The checks of a decoded node (see NodeBlock::Validate); an absent node passes.
Error Validate(const Node* n);

// The node at the cursor, validated; none for a block of another type, an empty node at an
// empty reference.
Result<NodePtr> LoadNode(const Context& ctx, const bk::Cursor& c);
struct Followed {
  NodePtr node;
  bk::Cursor cursor;
};
Result<Followed> FollowLeft(const NodeBlock& n, const Context& ctx, const bk::Cursor& c);
Result<Followed> FollowRight(const NodeBlock& n, const Context& ctx, const bk::Cursor& c);
// The value's cursor and whether it is the inline blob.
std::pair<bk::Cursor, bool> FollowValue(const NodeBlock& n, const bk::Cursor& c);

class Iterator;
class AVLTree;

using RootChangedFn = std::function<void(const bk::Cursor&)>;

// A read or write transaction on one tree. Used by one task at a time.
class Tx final : public kvtx::BlockTx, public kvtx::BatchTxOps {
 public:
  ~Tx() override;

  // kvtx::BlockTx
  kvtx::BlockIteratorPtr BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                      bool reverse) override;
  Error Commit(const Context& ctx) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<kvtx::CursorPtr> DeleteCursorAtKey(const Context& ctx, std::string_view key) override;
  void Discard() override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  kvtx::CursorPtr GetCursor() override;
  Result<kvtx::CursorPtr> GetCursorAtKey(const Context& ctx, std::string_view key) override;
  kvtx::IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                            bool reverse) override;
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) override;
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const kvtx::ScanKeysFn& fn) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Error SetCursorAtKey(const Context& ctx, std::string_view key, kvtx::CursorPtr cursor,
                       bool is_blob) override;
  Result<uint64_t> Size(const Context& ctx) override;
  // kvtx::BatchTxOps
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override;

  uint32_t Height() const;
  // The removed value, if the key was present.
  Result<std::optional<std::string>> GetAndDelete(const Context& ctx, std::string_view key);
  std::unique_ptr<Iterator> IterateIavl(const Context& ctx, std::string_view prefix, bool sort,
                                        bool reverse);

  // The current root node (may be null) and its cursor.
  const NodePtr& RootNode() const { return root_; }
  const bk::Cursor& RootCursor() const { return bcs_; }

 private:
  friend class Iterator;
  friend class AVLTree;
  friend Result<std::unique_ptr<Tx>> NewTx(const Context&, const bk::Cursor&, bk::TxPtr, bool,
                                           RootChangedFn);
  Tx() = default;

  struct Found {
    NodePtr leaf;
    bk::Cursor cursor;
  };
  struct Lookup {
    std::string_view key;
    size_t index;
  };
  struct Removed {
    bk::Cursor replacement;
    std::string up_key;
    bk::Cursor leaf_cursor;
    NodePtr leaf;
    // The removed leaf's value, taken before the root changes.
    bk::Cursor value_cursor;
    bool value_is_blob = false;
  };
  struct Inserted {
    NodePtr node;
    bk::Cursor cursor;
    bool changed = false;
  };

  bool empty() const { return !root_ || root_->rec.size == 0; }
  bool useReadPath() const;
  Result<Found> getFromNode(const Context& ctx, std::string_view key) const;
  Result<bool> hasFromNode(const Context& ctx, std::string_view key) const;
  // The leaf holding the key on the read path; the leaf's block cursor is made from the read
  // cursor when with_cursor is set.
  Result<Found> findReadLeaf(const Context& ctx, std::string_view key, bool with_cursor) const;
  Error getBatchFromNode(const Context& ctx, const bk::Cursor& c, const NodePtr& n,
                         std::span<Lookup> lookups, std::vector<std::optional<std::string>>& out);
  void setRootCursor(const bk::Cursor& c, NodePtr n);

  // Writing (write.cc).
  Error setFromRoot(const Context& ctx, std::string_view key, const bk::Cursor* value,
                    bool is_blob);
  Result<Inserted> setFromNode(const Context& ctx, const bk::Cursor& c, NodePtr n,
                               std::string_view key, const bk::Cursor* value, bool is_blob);
  Error setNodeValue(const Context& ctx, const bk::Cursor& leaf_cursor, NodeBlock& leaf,
                     const bk::Cursor* value, bool is_blob);
  Result<Removed> removeFromRoot(const Context& ctx, std::string_view key);
  Result<Removed> removeFromNode(const Context& ctx, const bk::Cursor& c, const NodePtr& n,
                                 std::string_view key);
  // Makes the tree non-empty for the empty cases of the removals; true when there is nothing
  // to remove.
  bool prepareRemove();

  bool write_ = false;
  bk::Cursor bcs_;
  NodePtr root_;
  std::unique_ptr<bk::ReadCursor> read_branches_[2];
  AVLTree* t_ = nullptr;
  bk::TxPtr tx_;
  std::function<void()> rel_;
  std::atomic<bool> commit_once_{false};
  RootChangedFn root_changed_cb_;
};

// Opens a transaction on the tree whose root node is the block at the cursor. With block_tx
// the transaction writes it at Commit; root_changed is called with the root cursor after every
// insertion and every removal that removed a key.
Result<std::unique_ptr<Tx>> NewTx(const Context& ctx, const bk::Cursor& cursor, bk::TxPtr block_tx,
                                  bool write, RootChangedFn root_changed);

// Ordered access to a transaction's leaves.
class Iterator final : public kvtx::BlockIterator {
 public:
  Iterator(const Context& ctx, Tx* t, std::string_view prefix, bool reverse);
  void Close() override;
  Error Err() const override { return err_; }
  std::string_view Key() const override;
  bool Next() override;
  Error Seek(std::string_view key) override;
  bool Valid() const override { return !err_ && !key_.empty(); }
  Result<std::string_view> Value() override;
  Result<std::string> ValueCopy(std::string buf) override;
  kvtx::CursorPtr ValueCursor() override;

 private:
  struct StackEntry {
    NodePtr node;
    bk::Cursor cursor;
    bool visited = false;
  };
  Error checkContext();
  void clearCurrent();
  bool setCurrentNode(const NodePtr& n, const bk::Cursor& c);
  // Pushes the first (or second) child in walk order of parent.
  Error pushChild(NodePtr parent, bk::Cursor pc, bool first, bool reverse);
  Error walk(bool reverse);
  Error storeErr(Error err);

  Context ctx_;
  Tx* t_;
  Error err_;
  bool rev_;
  std::string prefix_;
  std::optional<std::string> prefix_end_;
  std::string key_;
  std::string val_;
  bk::Cursor node_cursor_;
  NodePtr node_;
  bool has_val_ = false;
  bool positioned_ = false;
  std::vector<StackEntry> stack_;
};

// A tree kept under an object reference in a bucket. A write transaction holds the tree
// exclusively from opening to Commit or Discard, read transactions hold it shared; Commit moves
// the handle to the written root.
class AVLTree {
 public:
  explicit AVLTree(bucket::lookup::Cursor root_cursor) : root_cursor_(std::move(root_cursor)) {}

  // A copy of the object reference of the current root.
  bucket::ObjectRef GetRootNodeRef();
  Result<std::unique_ptr<Tx>> NewAVLTreeTransaction(const Context& ctx, bool write);
  Result<kvtx::TxPtr> NewTransaction(const Context& ctx, bool write);

 private:
  friend class Tx;
  void setRootRef(const bk::RefPtr& ref);

  util::csync::RWMutex rmtx_;
  // Guarded by rmtx_.
  bucket::lookup::Cursor root_cursor_;
};

}  // namespace db::kvtx::block::iavl
