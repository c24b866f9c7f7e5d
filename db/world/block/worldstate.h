// A world state over one World root block inside one block transaction: the object tree
// ("o/" + key -> Object record blocks), the graph tree under the key-value quad store, and a
// queue of changes that the commit writes into the change log, one entry per run of changes of
// one type.
//
// One caller at a time: the world transaction (Tx) serialises callers. Only the sequence-number
// waits and Discard may come from other tasks. Nothing is undone inside a world state when an
// operation fails half way; its owner discards it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "db/block/cursor.h"
#include "db/block/replacement.h"
#include "db/kvtx/block/okra/okra.h"
#include "db/kvtx/deferred/deferred.h"
#include "db/world/block/records.h"
#include "db/world/quadstore/quadstore.h"
#include "db/world/registry.h"
#include "db/world/world.h"
#include "util/broadcast/broadcast.h"

namespace db::world::block {

// Options of the graph store from the root's settings: the trusted index list, or the default
// layout. A description that does not convert fails.
Result<quadstore::Options> GraphOptions(const GraphSettings* settings);
Result<std::vector<quadstore::QuadIndex>> QuadIndexes(const GraphSettings* settings);

// Called after a commit whose block transaction keeps a replacement log: the root before, the
// new root, and the blocks the commit replaced (none when the log was forfeited, which every
// appended change-log entry and every switch of the change log does).
using TransitionFn = std::function<void(const bk::RefPtr& from, const bk::RefPtr& to,
                                        std::optional<bk::ReplacementStep> step)>;

struct WorldStateOptions {
  TransitionFn transitions;  // may be empty; only writable states call it
  base::log::Logger le;
  bool write = false;
  bk::TxPtr btx;     // may be null
  bk::Cursor root;   // at the World root block
  bk::StorePtr store;  // may be null
  LookupOp lookup;
  std::shared_ptr<WorldStorage> storage;  // may be null
  std::string local_bucket_id;
};

class ObjectStateImpl;

class WorldState final : public world::WorldState,
                         public ObjectPurger,
                         public ObjectRootRefBatcher,
                         public std::enable_shared_from_this<WorldState> {
 public:
  static Result<std::shared_ptr<WorldState>> New(const Context& ctx, WorldStateOptions opts);
  ~WorldState() override;

  // ---- storage ----
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  Result<bool> Sync(const Context& ctx) override;

  // ---- sequence numbers ----
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;
  uint64_t GetChanges();
  // Waits until the change counter passes c.
  Result<uint64_t> WaitChanges(const Context& ctx, uint64_t c);

  // ---- objects ----
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override;
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override;
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override;
  Result<bool> HasObject(const Context& ctx, std::string_view key) override;
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override;
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key, bool descendants) override;
  Result<bool> PurgeObject(const Context& ctx, std::string_view key) override;
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override;

  // ---- graph ----
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override;
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override;
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override;
  Error InsertGraphQuads(const Context& ctx, const std::vector<GraphQuad>& quads);
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override;
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override;
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override;
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override;
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                            std::string_view start_after,
                                            uint32_t limit) override;

  // ---- operations and lifecycle ----
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override;
  bool GetReadOnly() const override { return !write_; }
  bool IsDiscarded() const { return discarded_.load(); }
  // The World record at the root (decoded once; changes to it change the root).
  Result<std::shared_ptr<WorldBlock>> GetRoot(const Context& ctx);
  bk::RefPtr GetRootRef() const;
  const bk::Cursor& GetBcs() const { return bcs_; }
  Error SetBlockTransaction(const Context& ctx, bk::TxPtr btx, bk::Cursor root);
  // Moves the buffered graph writes, the change log, the stamps and the held object writes into
  // the block transaction's positions without writing blocks.
  Error PrepareCommit(const Context& ctx);
  // PrepareCommit, then writes the block graph and rebinds to the new root.
  Error Commit(const Context& ctx);
  // Ends the world state; waiters fail. Safe to call more than once.
  void Discard();
  // Switches the change log; drops the stored history and keeps the sequence number.
  Result<bool> SetChangelogDisabled(const Context& ctx, bool off);

  // ---- maintenance ----
  // Writes the record of key afresh (root, rev 1) without reading the old one, which may be
  // unreadable: no existence test, no object handle, no graph change.
  Error ReplaceObjectRecord(const Context& ctx, std::string_view key, const ObjectRef* root);
  // Puts blocks obtained elsewhere into the world's block store as one batch. Every entry needs a
  // reference and data, is no tombstone, and its data must hash to its reference; nothing is
  // written when one entry fails.
  Error PutStoredBlocks(const Context& ctx, std::vector<bk::PutBatchEntry> entries);

  // ---- salvage of damaged trees (Merkle search trees only) ----
  using HoleFn = std::function<Error(const kvtx::block::okra::SalvageHole& hole)>;
  struct HoleFill {
    std::optional<bk::BlockRef> root;  // the root that supplied the range; none when unfilled
    int keys = 0;
    std::vector<std::string> tried;
    std::vector<kvtx::block::okra::BuildEntry> entries;
  };
  struct GraphRepair {
    uint64_t keys = 0;
    std::vector<kvtx::block::okra::SalvageHole> holes;
    std::vector<HoleFill> fills;
    bool applied = false;
    uint64_t seqno = 0;  // GraphTreeHolesAt only: the root's last change
  };
  // A quad named by postings but without a log record.
  struct GraphMissingQuad {
    uint64_t id = 0;
    std::array<uint64_t, 4> dirs{};  // subject, predicate, object, label
    std::array<bool, 4> known{};     // which of dirs a posting gave
    bool in_log_hole = false;        // its log key lies inside a missing page of the log
    bool Complete() const { return known[0] && known[1] && known[2]; }
  };
  // A node named by quads or by the value index but without a log record.
  struct GraphMissingNode {
    uint64_t id = 0;
    std::string hash;        // the value hash, from the value index
    int64_t refs = -1;       // the stored reference count; -1 when not read
    int known_refs = 0;      // references counted during the audit
    OptValue value;          // the value matched from an object key
    bool in_log_hole = false;
  };
  struct GraphLogAudit {
    int keys = 0;
    std::vector<kvtx::block::okra::SalvageHole> holes;
    // "<first bucket>..<last bucket>" of each missing page: pages, and the sum of their keys.
    std::map<std::string, std::pair<uint64_t, uint64_t>> hole_buckets;
    uint64_t log_hole_keys = 0;
    int64_t size = -1;
    int64_t horizon = -1;
    int nodes = 0;
    int quads = 0;
    int labeled_quads = 0;
    int deleted_records = 0;
    uint64_t max_id = 0;
    int inline_values = 0;
    int fetched_values = 0;
    std::vector<GraphMissingQuad> missing_quads;  // by id
    std::vector<GraphMissingNode> missing_nodes;  // by id
    int posting_nodes = 0;
    std::map<uint64_t, GraphValue> node_values;   // values of existing nodes of missing quads
    int object_keys = 0;
    int object_holes = 0;
  };
  // Checks the graph tree's log of quads and nodes against its indexes and lists what is missing.
  // The report gathered so far comes with the error, if any.
  std::pair<GraphLogAudit, Error> AuditGraphLog(const Context& ctx);
  // Plans (and with apply, makes) the rebuild of the index postings from the log: every missing
  // page must lie inside one index bucket.
  std::pair<GraphRepair, Error> ReindexGraphTree(const Context& ctx, bool apply);

  // The missing pages of the graph tree at an older (or the current) root.
  Result<GraphRepair> GraphTreeHolesAt(const Context& ctx, const bk::BlockRef& root);
  // Fills each missing page of the graph tree from the first of roots that holds its whole range;
  // with apply the tree is rebuilt (an unfilled range ends up empty only with accept_unfilled).
  // The record comes with the error, if any.
  std::pair<GraphRepair, Error> RepairGraphTree(const Context& ctx,
                                                const std::vector<bk::BlockRef>& roots,
                                                bool apply, bool accept_unfilled);
  // Every readable entry of the graph tree (values held in their own blocks are read after the
  // walk; an unreadable one is reported as a missing one-key range).
  Error DumpGraphTree(const Context& ctx,
                      const std::function<Error(std::string_view key, std::string_view value)>& fn,
                      const HoleFn& hole);
  // Every readable object record, each read under its own time limit.
  Error DumpObjectTree(
      const Context& ctx, std::chrono::nanoseconds limit,
      const std::function<Error(std::string_view key, const ObjectRef* root, uint64_t rev)>& fn,
      const std::function<Error(std::string_view key, const Error& err)>& record_err,
      const HoleFn& hole);
  // The object keys in [first, end) that can be read (empty bounds are open).
  Error SalvageObjectRange(const Context& ctx, std::string_view first, std::string_view end,
                           const std::function<Error(std::string_view key)>& fn,
                           const HoleFn& hole);
  // One raw key of the graph tree.
  Result<std::optional<std::string>> GetGraphKey(const Context& ctx, std::string_view key);
  // Whether the record of key decodes.
  Result<bool> ObjectRecordReadable(const Context& ctx, std::string_view key);
  bool IsWrite() const { return write_; }

  // Queues one change; its WorldChange block's cursor, or none with the change log off.
  Result<std::optional<bk::Cursor>> QueueWorldChange(const Context& ctx, WorldChange change);

 private:
  friend class ObjectStateImpl;
  friend class ObjectIteratorImpl;
  explicit WorldState(WorldStateOptions opts);

  Error CheckWrite() const;
  Error CheckDiscarded() const;
  void UpdateSeqno(const World& root);
  Error FlushWorldChanges(const Context& ctx);
  Error AppendChangelogEntry(const Context& ctx, WorldBlock& root,
                             const std::vector<bk::Cursor>& run);
  Error StampModSeqno(const Context& ctx, uint64_t seqno);
  bool MerkleObjects() const;
  bk::Cursor NewRecordCursor(ObjectRecord rec) const;
  // The new record of key at root with rev 1, put at the key and queued as OBJECT_SET.
  Result<bk::Cursor> PutFreshRecord(const Context& ctx, std::string_view key, const ObjectRef* root);
  void NoteModObject(const std::string& key, const bk::Cursor& c);
  ObjectRef LocalRef(const ObjectRef* ref) const;
  std::shared_ptr<ObjectRef> ExternalRef(const ObjectRef* ref) const;
  // The replacement step of this commit must not be handed out.
  void ForfeitReplacements();

  struct Record {
    kvtx::CursorPtr cursor;
    std::shared_ptr<ObjectBlock> rec;
  };
  Result<std::optional<Record>> ReadRecord(const Context& ctx, std::string_view key);
  Result<std::shared_ptr<ObjectStateImpl>> MakeObjectState(const Context& ctx, bk::Cursor c);
  Result<ObjectStatePtr> RenameSingle(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key);
  Result<ObjectStatePtr> RenameDescendants(const Context& ctx, std::string_view old_key,
                                           std::string_view new_key);
  Error RenameGraphObject(const Context& ctx, std::string_view old_key, std::string_view new_key);
  Error DeleteGraphQuadInner(const Context& ctx, const GraphQuad* q, bool require);
  Result<std::vector<GraphQuad>> LookupOnWorld(const Context& ctx, const GraphQuad& filter,
                                               uint32_t limit);

  base::log::Logger le_;
  bk::TxPtr btx_;
  bk::Cursor bcs_;
  const bool write_;
  std::atomic<bool> discarded_{false};
  bk::StorePtr store_;
  LookupOp lookup_;
  std::shared_ptr<WorldStorage> storage_;
  std::string local_bucket_id_;
  TransitionFn transitions_;

  std::unique_ptr<kvtx::BlockTx> obj_tree_;
  std::unique_ptr<kvtx::BlockTx> graph_tree_;
  std::shared_ptr<kvtx::deferred::Ops> graph_ops_;
  quadstore::Graph graph_;

  std::set<std::string, std::less<>> exists_memo_;
  std::vector<std::optional<bk::Cursor>> pending_changes_;
  std::vector<WorldChangeType> pending_types_;
  uint64_t pending_entries_ = 0;
  WorldChangeType pending_type_ = WorldChange_INVALID;
  std::map<std::string, std::vector<bk::Cursor>, std::less<>> mod_objects_;

  util::broadcast::Broadcast seqno_bcast_;
  uint64_t seqno_ = 0;
  uint64_t changes_ = 0;
};

using WorldStatePtr = std::shared_ptr<WorldState>;

// ---- comparing two world roots ----

struct ChangedObjectKeysResult {
  std::vector<std::string> keys;
  bool complete = false;
};
// The object keys whose records differ between the roots at a and b, in tree order; complete is
// false when the difference did not fit limit. A missing cursor fails with "block not found".
Result<ChangedObjectKeysResult> ChangedObjectKeys(const Context& ctx, const bk::Cursor* a,
                                                  const bk::Cursor* b, uint64_t limit);
// Which of keys differ between the roots.
Result<std::vector<std::string>> ChangedObjectKeysIn(const Context& ctx, const bk::Cursor* a,
                                                     const bk::Cursor* b,
                                                     const std::vector<std::string>& keys);
// The quads of the quad store's log records under keys of the graph tree at graph, in key
// order; node records and missing keys give nothing.
Result<std::vector<GraphQuad>> ReadGraphLinks(const Context& ctx, const bk::Cursor& graph,
                                              const std::vector<std::string>& keys);
// The objects and quads that differ between the roots; an unknown change set (with the error,
// if any) when the difference does not fit limit or cannot be read.
std::pair<ChangeSetPtr, Error> WorldChanges(const Context& ctx, const bk::Cursor* a,
                                            const bk::Cursor* b, uint64_t limit);

}  // namespace db::world::block
