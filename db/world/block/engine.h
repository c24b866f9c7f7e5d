// The block world engine: one world whose state is a World root block in a bucket, reached from a
// bucket lookup cursor. The engine keeps the current head (the object reference of the current
// root) with a read-only world state ready for it, publishes the head so that readers find it
// without the engine lock, keeps every root it holds pinned in the block store, and decides when a
// committed head is durable:
//
//   - direct mode (no option): a commit syncs the store, validates the new root and runs the
//     commit callback before the new head is installed;
//   - deferred mode (WithDeferredDurability): a commit only installs and publishes the new head;
//     blocks may stay buffered in memory, and the head becomes durable (store synced, commit
//     callback run) at the next Sync or SyncThrough. Until then an acknowledged commit is lost on
//     a crash: whoever asks for deferred mode must call Sync (the controller does, see
//     db/world/block/engine/controller.h).
//
// One write transaction at a time (the writer mutex); read transactions are snapshots of the
// published head and never wait for the writer.
//
// Lock order: the writer mutex, then the engine lock, then the snapshot lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "db/block/bufstore.h"
#include "db/bucket/lookup/cursor.h"
#include "db/world/block/worldtx.h"
#include "db/world/world.h"
#include "util/broadcast/broadcast.h"
#include "util/csync/mutex.h"

namespace db::world::block {

// "world block engine is closed"
const Error& ErrEngineClosed();

// Called with the engine lock held when a head becomes durable: the previous durable head (none
// at the first) and the new one. An error fails the commit or the Sync that made the head
// durable, and the head is not counted durable.
using CommitFn =
    std::function<Error(const Context& ctx, const ObjectRef* prev, const ObjectRef& next)>;

class Engine;
class EngineTx;
using EnginePtr = std::shared_ptr<Engine>;
using EngineTxPtr = std::shared_ptr<EngineTx>;
using EngineOption = std::function<void(Engine&)>;

// Commits install at once; the head is made durable by the next Sync or SyncThrough.
EngineOption WithDeferredDurability();

// Receives, after each commit of a write transaction, the root before, the new root and the blocks
// the commit replaced (none when the commit appended to the change log or switched it).
using TransitionSink = TransitionFn;
EngineOption WithTransitions(TransitionSink sink);

// "world/" + unpadded base64url of the store id + "/" + unpadded base64url of the key: the name
// under which each new durable root of a world replaces the previous one.
std::string RetainedRootName(std::string_view store_id, std::string_view key);

// Writes the root block of a new empty world (an empty change log, switched off with
// disable_changelog, and the graph settings when given) at the cursor's bucket and points the
// cursor's reference at it; gives that reference.
Result<ObjectRef> BuildNewWorld(const Context& ctx, bucket::lookup::Cursor& cursor,
                                bool disable_changelog, const GraphSettings* graph_settings);

class Engine final : public world::Engine,
                     public IndexedChangeWatcher,
                     public std::enable_shared_from_this<Engine> {
 public:
  // Takes the cursor at the head (it must carry an object reference). lookup and commit may be
  // empty.
  static Result<EnginePtr> New(const Context& ctx, Logger le, bucket::lookup::Cursor cursor,
                               LookupOp lookup, CommitFn commit, bool verbose,
                               std::vector<EngineOption> opts = {});
  ~Engine() override;

  // ---- world::Engine ----
  // The callback's cursor refuses writes.
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  // A read-only cursor on the world's bucket with an empty root.
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  Result<OperationAuthorInfo> OperationAuthor(const Context&) override {
    return OperationAuthorInfo{};
  }
  // A stage whose cursors accept writes.
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  // Waits for nothing but the store: syncs it and makes the current head durable.
  Result<bool> Sync(const Context& ctx) override;
  // Makes the head durable once it reaches seqno; gives the durable sequence number.
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t seqno) override;
  // Waits until the object's revision reaches rev (or, without wait_missing, fails with "object
  // not found" for a missing object).
  Result<uint64_t> WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                 bool wait_missing) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;

  // ---- change watch ----
  // Calls fn with each batch of changes after seqno that passes filter, until ctx ends, fn
  // fails or the engine closes. A start the engine no longer remembers gets an unknown set.
  Error WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                     const ChangeFn& fn) override;
  // The same for an interest (absent: everything).
  Error WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                            const std::shared_ptr<const ChangeInterest>& interest,
                            const ChangeFn& fn) override;
  // Change-watch steps that ended with an unknown set while subscribers listened.
  uint64_t GetUnknownChangeCount();

  // ---- the block engine's own ----
  Result<EngineTxPtr> NewBlockEngineTransaction(const Context& ctx, bool write);
  // A transaction on the head that the engine does not track and never installs from.
  Result<TxPtr> ForkBlockTransaction(const Context& ctx, bool write);
  // The published head's reference; none after Close.
  std::optional<ObjectRef> GetRootRef() const;
  // Installs ref as the head from outside a transaction; an open write transaction is detached.
  Error SetRootRef(const Context& ctx, const ObjectRef& ref);
  // Switches the change log in one write transaction (none when the setting is already so).
  Error SetChangelogDisabled(const Context& ctx, bool disabled);
  // Ends every transaction, releases every pin and the cursor. A second call waits for the first.
  void Close();

 private:
  friend class EngineTx;
  friend class EngineStorage;
  friend EngineOption WithDeferredDurability();
  friend EngineOption WithTransitions(TransitionSink sink);
  struct RootPin;
  struct Head;
  struct Published;
  struct Watched;
  struct Retirement;
  struct Held;
  struct ChangeWatch;
  struct Subscriber;
  struct CatchUp;
  using Locked = util::broadcast::Locked;

  Engine(Logger le, LookupOp lookup, CommitFn commit, bool verbose);

  // World states for a root. The release runs when the state's holder lets go of it.
  struct BuiltState {
    std::shared_ptr<WorldTx> tx;
    std::shared_ptr<void> keep;  // pins and cursors the state reads through
    std::shared_ptr<bk::BufferedStore> buf;  // a write state's own buffer
  };
  Result<BuiltState> NewWorldState(const Context& ctx, bool read_only,
                                   const bucket::lookup::Cursor& cursor, bk::StorePtr store,
                                   std::shared_ptr<void> keep);
  Result<BuiltState> BuildWriteState(const Context& ctx, const Locked& l);
  Error InitializeHeadReadTx(const Context& ctx, const Locked& l);
  Result<uint64_t> SeqnoForRootRefLocked(const Context& ctx, const ObjectRef& ref);
  Error ValidateRootRefLocked(const Context& ctx, const ObjectRef& ref);
  Result<Retirement> InstallRootRefLocked(const Context& ctx, const Locked& l,
                                          const ObjectRef& ref, bool detach_writer);
  std::shared_ptr<Published> PublishHeadLocked(uint64_t seqno);
  std::shared_ptr<Watched> RecordWatchedHeadLocked(const bucket::lookup::Cursor& cursor,
                                                   uint64_t seqno);
  Result<bool> SyncHeadLocked(const Context& ctx);
  Retirement DetachLocked(EngineTx& tx);
  void DrainRetirement(Retirement r);
  void FinishCommit();
  uint64_t HeadSeqnoLocked() const;
  Error AccessStorage(const Context& ctx, const ObjectRef* ref, bool read_only,
                      const AccessFn& fn);
  Result<StorageCursorPtr> BuildStorageCursorWith(const Context& ctx, bool read_only);
  Result<EngineTxPtr> OpenReadTx(const Context& ctx);
  Result<EngineTxPtr> OpenWriteTx(const Context& ctx);
  void DiscardSnapshot(EngineTx& tx);
  Result<std::shared_ptr<WorldTx>> HeadReadTx(const Context& ctx);

  // Change watch (engine_watch.cc).
  std::shared_ptr<Held> HoldHeadLocked();
  Result<std::shared_ptr<ChangeWatch>> StartChangeWatchLocked();
  void RunChangeWatch(std::shared_ptr<ChangeWatch> w);
  void WakeEverybodyLocked(ChangeWatch& w);
  // At Close: cancels the watch, wakes its waiters and subscribers.
  void CloseChangeWatchLocked();
  void LeaveChangeWatch(const std::shared_ptr<ChangeWatch>& w,
                        const std::shared_ptr<Subscriber>& sub);
  void UnwatchObjectKey(const std::shared_ptr<ChangeWatch>& w, const std::string& key);
  Error CatchUpSubscriber(const Context& ctx, const std::shared_ptr<ChangeWatch>& w,
                          Subscriber& sub, uint64_t from);
  std::shared_ptr<CatchUp> StartCatchUpLocked(ChangeWatch& w, uint64_t from,
                                              const bucket::lookup::Cursor& head);
  std::shared_ptr<bucket::lookup::Cursor> WatchedHeadLocked(uint64_t seqno) const;

  const Logger le_;
  const LookupOp lookup_;
  const CommitFn commit_fn_;
  const bool verbose_;
  bool defer_durability_ = false;
  TransitionSink transitions_;

  util::csync::Mutex wmtx_;
  util::broadcast::Broadcast bcast_;  // its mutex is the engine lock

  // Under the engine lock.
  std::optional<bucket::lookup::Cursor> base_root_;
  std::shared_ptr<Head> head_;
  base::wait::WaitCh head_changed_;
  EngineTx* write_tx_ = nullptr;
  util::csync::Release write_tx_rel_;
  int retiring_ = 0;
  int committing_ = 0;
  std::optional<ObjectRef> durable_head_ref_;
  uint64_t durable_seqno_ = 0;
  bk::StorePtr write_store_;
  std::shared_ptr<bk::BufferedStore> deferred_store_;  // in deferred mode, write_store_ itself
  std::deque<std::shared_ptr<Watched>> watched_heads_;
  uint64_t watched_floor_ = 0;
  bool closed_ = false;
  bool close_done_ = false;
  std::shared_ptr<ChangeWatch> change_watch_;
  int change_watches_ = 0;
  uint64_t unknown_changes_ = 0;
  std::shared_ptr<WorldStorage> read_storage_;   // the engine's read-only storage view
  std::shared_ptr<WorldStorage> write_storage_;  // the writable one, for stages

  std::atomic<std::shared_ptr<Published>> pub_;

  // The read snapshots.
  std::mutex snap_mu_;
  std::condition_variable snap_idle_;
  bool snap_closed_ = false;
  std::set<EngineTx*> snapshots_;
  int opening_ = 0;
  int snap_retiring_ = 0;
};

// A transaction of the block world engine: a read snapshot of the published head, or the one
// write transaction. Every data call goes to the world transaction it stands on.
class EngineTx final : public world::Tx,
                       public ObjectPurger,
                       public ObjectRootRefBatcher,
                       public std::enable_shared_from_this<EngineTx> {
 public:
  ~EngineTx() override;

  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override;
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Error Commit(const Context& ctx) override;
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override;
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override;
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override;
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override;
  // Safe after a commit or a previous discard.
  void Discard() override;
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override;
  bool GetReadOnly() const override { return !write_; }
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<bool> HasObject(const Context& ctx, std::string_view key) override;
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override;
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                            std::string_view start_after,
                                            uint32_t limit) override;
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override;
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override;
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override;
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key, bool descendants) override;
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override;
  // A pass-through stage over the write state; "transaction is read-only" for a snapshot.
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  // The engine's Sync.
  Result<bool> Sync(const Context& ctx) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;
  Result<bool> PurgeObject(const Context& ctx, std::string_view key) override;
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override;

  // Commits and gives the new head (the unchanged head when nothing changed).
  Result<ObjectRef> CommitBlockTransaction(const Context& ctx);

 private:
  friend class Engine;
  EngineTx(EnginePtr e, bool write) : engine_(std::move(e)), write_(write) {}
  // The world transaction this one stands on; ErrDiscarded once a snapshot has ended.
  Result<std::shared_ptr<WorldTx>> Current() const;

  std::atomic<bool> rel_{false};
  const EnginePtr engine_;
  const bool write_;
  // Set at opening; cleared (under the engine lock or the snapshot lock) by a detach.
  std::shared_ptr<WorldTx> tx_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<bk::BufferedStore> buf_;
  ObjectRef base_head_ref_;
  mutable std::mutex mu_;  // guards tx_ and keep_
};

}  // namespace db::world::block
