// Block transactions and cursors: a lazily loaded, editable graph of blocks over one store.
//
//   auto [tx, root] = db::block::NewTransaction(store, nullptr, root_ref, nullptr);
//   auto obj = root.Unmarshal(ctx, ctor);          // reads, checks and decodes the root
//   auto child = root.FollowRef(3, ref);           // a position below it, read on demand
//   child.SetBlock(changed, true);                 // dirties the child and its ancestors
//   auto [new_root, at, err] = tx->Write(ctx, false);   // children first, then the root
//
// Ownership: a parent owns its child links and through them its children; a child reaches its
// parents through weak links. Cursors own the node they stand on and their transaction.
// Everything about nodes and links is guarded by the transaction lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "db/block/block.h"
#include "db/block/bufstore.h"
#include "db/block/decoded_cache.h"
#include "db/block/replacement.h"

namespace db::block {

class Transaction;
struct Node;
using TxPtr = std::shared_ptr<Transaction>;
using NodePtr = std::shared_ptr<Node>;

// A link from a parent node to a child at one field id; owned by the parent's child table.
struct Link {
  uint32_t id = 0;
  std::weak_ptr<Node> src;
  NodePtr target;
};
using LinkPtr = std::shared_ptr<Link>;

using PreWriteHook = std::function<Error(Object&)>;

// One block position of a transaction's graph.
struct Node : std::enable_shared_from_this<Node> {
  // The links by which parents point here; at most one per parent.
  std::vector<std::weak_ptr<Link>> parents;
  // The stored version's address; null for a block not stored yet and for a sub-block.
  RefPtr ref;
  bool is_sub_block = false;
  // The loaded children by the parent's field id.
  std::unordered_map<uint32_t, LinkPtr> ref_handles;
  bool dirty = false;
  // With dirty: only linked into a new place, so the stored ref still holds.
  bool moved = false;
  ObjectPtr blk;
  // blk is shared with other readers and is cloned before a change.
  bool shared = false;
  PreWriteHook pre_write;
  // The clean version, kept only in transactions with a replacement log.
  PageBasePtr base;

  // Scratch of the commit that runs under the transaction lock.
  uint64_t commit_gen = 0;
  uint32_t commit_slot = 0;
};

// Makes the node's block private: a shared block is replaced by its clone. Lock held.
Error OwnBlock(Node& n);
// A new node with a copy of n's ref and n's flags, hook and block object; no parents or children.
NodePtr CloneNode(const Node& n);

// A position in a transaction's graph. A default cursor is none: every operation on it does
// nothing and returns none, false or an empty result.
class Cursor {
 public:
  Cursor() = default;
  Cursor(TxPtr t, StorePtr store, NodePtr pos)
      : t_(std::move(t)), store_(std::move(store)), pos_(std::move(pos)) {}

  explicit operator bool() const { return pos_ != nullptr; }
  // Two cursors stand on the same node.
  bool SamePosition(const Cursor& o) const { return pos_ && pos_ == o.pos_; }

  // Navigation.
  Cursor FollowRef(uint32_t id, RefPtr ref) const;
  Cursor FollowSubBlock(uint32_t id) const;
  Cursor GetExistingRef(uint32_t id) const;
  Result<std::map<uint32_t, Cursor>> GetAllRefs(bool loaded_only) const;
  std::vector<Cursor> Parents() const;

  // Reading the node.
  std::pair<ObjectPtr, bool> GetBlock() const;
  RefPtr GetRef() const;
  bool IsDirty() const;
  bool IsSubBlock() const;
  Result<BlockPtr> CloneBlock() const;
  const TxPtr& GetTransaction() const { return t_; }
  // The cursor's own store and true, else the transaction's and false.
  std::pair<StorePtr, bool> GetBlockStore() const;
  void SetBlockStore(StorePtr store) { store_ = std::move(store); }

  // Changing the node.
  void SetBlock(ObjectPtr blk, bool mark_dirty) const;
  void MarkDirty() const;
  void SetPreWriteHook(PreWriteHook hook) const;
  void SetRefAtCursor(RefPtr ref, bool drop_block) const;
  void SetRef(uint32_t id, const Cursor& child) const;
  Error SetAsSubBlock(uint32_t id, const Cursor& container) const;
  void ClearRef(uint32_t id) const;
  void ClearAllRefs() const;

  // Detaching.
  Cursor Detach(bool keep_children) const;
  // As Detach without children, in a new transaction (a detached clone of this one, keeping its
  // read-only flag) whose root is the copy.
  Cursor DetachTransaction() const;
  // Copies the loaded subtree below this node onto a new root; with clone_blocks every block is
  // a clone, so editing the copy leaves the source alone. Holds the transaction lock throughout.
  Cursor DetachRecursive(bool detach_transaction, bool clone_blocks, bool mark_dirty) const;
  std::optional<std::map<uint32_t, Cursor>> DiscardDetached() const;

  // Reads. Unmarshal gives the decoded block at the cursor: the loaded one, or the stored bytes
  // read, checked against the ref, decoded with the transformer and into ctor's object. An empty
  // ref gives ctor's empty object; no ctor at an unloaded node gives none.
  Result<BlockPtr> Unmarshal(const Context& ctx, const Ctor& ctor) const;
  // The decoded bytes at the cursor, checked against the ref; nullopt when the ref is empty.
  Result<std::optional<std::string>> Fetch(const Context& ctx) const;
  // As Fetch, with the keep callback that the serving store attached to the read, if any.
  Result<std::pair<std::optional<std::string>, KeepFunc>> FetchWithKeep(const Context& ctx) const;
  // As FetchWithKeep, calling the keep callback at once with no refs (a leaf has no children).
  Result<std::optional<std::string>> FetchLeaf(const Context& ctx) const;
  // Where reads at this cursor go: the context's read-operation store, else the cursor's own,
  // else the transaction's.
  StorePtr ReadStore(const Context& ctx) const;

 private:
  friend class Transaction;
  std::unique_lock<std::mutex> Lock() const;
  Cursor At(NodePtr n) const { return Cursor(t_, store_, std::move(n)); }
  void markDirty() const;
  // Records the node's clean version when the transaction keeps a replacement log. Lock held.
  Error recordBase() const;
  Cursor followRef(uint32_t id, RefPtr ref) const;
  Cursor followSubBlock(uint32_t id) const;
  void clearRef(uint32_t id) const;

  struct Fetched {
    std::string data;
    int64_t verified = 0;  // length of the stored bytes that were checked against the ref
    bool found = false;
  };
  Result<Fetched> fetch(const Context& ctx, const std::shared_ptr<BlockReadMark>& mark) const;
  Result<BlockPtr> setUnmarshaledBlock(BlockPtr obj, bool shared) const;
  DecodedBlockCache* readCache(const Context& ctx) const;

  TxPtr t_;
  StorePtr store_;
  NodePtr pos_;
};

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  struct WriteResult {
    RefPtr ref;
    Cursor cursor;
    Error err;
  };

  StorePtr GetStoreOps() const { return store_; }
  void SetStoreOps(StorePtr store) { store_ = std::move(store); }
  const std::shared_ptr<Transformer>& GetTransformer() const { return xfrm_; }
  const PutOpts& GetPutOpts() const { return put_opts_; }
  void SetReadOnly() { read_only_.store(true); }
  bool IsReadOnly() const { return read_only_.load(); }
  // The cache of decoded blocks that reads at this transaction's cursors use.
  void SetDecodedBlockCache(DecodedBlockCachePtr cache) { decoded_blocks_.store(std::move(cache)); }
  DecodedBlockCachePtr GetDecodedBlockCache() const { return decoded_blocks_.load(); }
  // The same, for comparing identities only.
  DecodedBlockCache* decodedBlockCache() const { return decoded_blocks_.load().get(); }

  // Settings of the buffered stores the transaction makes (copied; null for the defaults).
  void SetBufferedStoreSettings(const BufferedStoreSettings* settings);
  // Commits write into buf and leave it undrained. Must not race a commit.
  void SetWriteBuffer(BufferedStorePtr buf) { write_buffer_ = std::move(buf); }
  // A buffer over store for blocks put outside the graph; the next commit writes them too.
  BufferedStorePtr StageWrites(const Context& ctx, StorePtr store);
  BufferedStorePtr GetStagedStore() const { return staged_store_.load(); }
  // Drops the staged blocks unwritten.
  void DiscardStagedWrites() { staged_store_.store(nullptr); }
  // Installs (or, with null, removes) the log that records what every commit replaces.
  void RecordReplacements(ReplacementLogPtr log);
  ReplacementLogPtr GetReplacementLog();

  // Makes the cursor's node the root: it leaves all its parents; the transaction is dirty.
  Error SetRoot(const Cursor& c);
  // Writes every dirty node below the root (or the cursor's node), children first, and returns
  // the node's new reference and a cursor on it. With release (and no cursor) the loaded graph
  // is given up as it is written.
  WriteResult WriteAtRoot(const Context& ctx, bool release, const Cursor* at);
  WriteResult Write(const Context& ctx, bool release) { return WriteAtRoot(ctx, release, nullptr); }

 private:
  friend class Cursor;
  friend std::pair<TxPtr, Cursor> NewTransaction(StorePtr, std::shared_ptr<Transformer>, RefPtr,
                                                 const PutOpts*);
  friend struct Commit;
  Transaction() = default;
  // A transaction sharing the store, transformer, options and decoded-block cache, rooted at
  // root; read-only only when keep_read_only and this one is.
  TxPtr cloneDetached(NodePtr root, bool keep_read_only) const;
  // The buffer of staged writes that reads of cursors without a store of their own go to.
  StorePtr stagedReadStore() const { return staged_store_.load(); }

  StorePtr store_;
  std::shared_ptr<Transformer> xfrm_;
  NodePtr root_;
  std::mutex mtx_;
  PutOpts put_opts_;
  bool dirty_ = false;
  std::atomic<bool> read_only_{false};
  std::optional<BufferedStoreSettings> buffered_settings_;
  std::atomic<BufferedStorePtr> staged_store_;
  BufferedStorePtr write_buffer_;
  ReplacementLogPtr replacements_;
  uint64_t commit_gen_ = 0;
  std::atomic<DecodedBlockCachePtr> decoded_blocks_;
};

extern const Error ErrCursorTransactionMismatch;  // "cursor block transaction mismatch"
extern const Error ErrCursorsTransactionDiffer;   // "cursors must share same block transaction"
extern const Error ErrSubBlockOfItself;           // "cannot set cursor as sub-block of itself"

// A transaction over store with the root ref (held as it is). The options are copied without
// force_block_ref; their hash type falls back to the store's, then SHA-256.
std::pair<TxPtr, Cursor> NewTransaction(StorePtr store, std::shared_ptr<Transformer> xfrm,
                                        RefPtr root, const PutOpts* opts);

// The non-empty outgoing references of a block: its own by ascending field id, then those of its
// inline parts, depth first. They are the block's own objects.
Result<std::vector<const BlockRef*>> ExtractBlockRefs(const Object* obj);

}  // namespace db::block
