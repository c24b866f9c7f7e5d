// A small in-memory world for tests: objects in a map, quads in a list, blocks in a memory store,
// no change history (watchers see unknown change sets at each new sequence number). Every
// mutating call commits at once and raises the sequence number by one; the world also records
// the change set of each commit for tests that want a described change.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/block/memstore.h"
#include "db/block/quad/quad.pb.h"
#include "db/bucket/objectref.pb.h"
#include "db/world/change.h"
#include "db/world/world.h"
#include "util/broadcast/broadcast.h"

namespace db::world::testing {

class MemWorld : public WorldState, public std::enable_shared_from_this<MemWorld> {
 public:
  static std::shared_ptr<MemWorld> New(bool read_only = false);

  // --- WorldState ---
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override;
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override;
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override;
  Result<bool> HasObject(const Context& ctx, std::string_view key) override;
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override;
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key, bool descendants) override;
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override;
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override;
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override;
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override;
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override;
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx, const GraphPathQuery& q) override;
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override;
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override;
  bool GetReadOnly() const override { return read_only_; }
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                            std::string_view start_after, uint32_t limit) override;
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  Result<bool> Sync(const Context&) override { return true; }

  // --- for tests ---
  // The change sets of the commits so far, in order (index i leads to sequence number i + 1).
  std::vector<ChangeSetPtr> Changes();
  // Commits a change that touches nothing described here (an unknown change set).
  void Bump();

  struct Object {
    ObjectRef ref;
    uint64_t rev = 0;
    uint64_t mod_seqno = 0;
  };
  std::shared_ptr<::db::block::MemStore> store = std::make_shared<::db::block::MemStore>();

 protected:
  explicit MemWorld(bool read_only) : read_only_(read_only) {}

 private:
  friend class MemObject;
  // Under the broadcast's lock: raises the sequence number, records the change and wakes waiters.
  void CommitLocked(const util::broadcast::Locked& l, ChangeSetPtr cs);
  Error CheckWrite() const;

  const bool read_only_;
  std::map<std::string, Object, std::less<>> objects_;
  std::vector<GraphQuad> quads_;
  std::vector<ChangeSetPtr> changes_;
  uint64_t seqno_ = 0;
  util::broadcast::Broadcast bcast_;
};

// A MemWorld that keeps its change history and delivers described change sets to watchers.
class MemHistoryWorld final : public MemWorld, public ChangeWatcher {
 public:
  static std::shared_ptr<MemHistoryWorld> New();
  Error WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                     const ChangeFn& fn) override;
  // Closed by each watch as it starts (tests use it to act while a watch runs).
  void SetWatchStarted(base::wait::WaitCh ch);

 private:
  std::mutex hook_mu_;
  base::wait::WaitCh watch_started_;
  MemHistoryWorld() : MemWorld(false) {}
};

}  // namespace db::world::testing
