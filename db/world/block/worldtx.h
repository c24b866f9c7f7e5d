// The world transaction of the block-stored world: one world state behind a context-aware
// read/write lock, so that several tasks may use one transaction. Reads take the lock shared,
// changes exclusive, each only for the length of the call. Object states and iterators handed
// out take the same lock around each of their calls.
#pragma once

#include <memory>

#include "db/world/block/worldstate.h"
#include "util/csync/rwmutex.h"

namespace db::world::block {

class WorldTx final : public world::Tx,
                      public ObjectPurger,
                      public ObjectRootRefBatcher,
                      public std::enable_shared_from_this<WorldTx> {
 public:
  explicit WorldTx(WorldStatePtr state) : state_(std::move(state)) {}

  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override;
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return state_->AccessWorldState(ctx, ref, fn);
  }
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return state_->BuildStorageCursor(ctx);
  }
  Error Commit(const Context& ctx) override;
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override;
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override;
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override;
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override;
  // Waits for the lock without a deadline.
  void Discard() override;
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override;
  bool GetReadOnly() const override { return state_->GetReadOnly(); }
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
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  Result<bool> Sync(const Context& ctx) override { return state_->Sync(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override {
    return state_->WaitSeqno(ctx, seqno);
  }

  Result<bool> PurgeObject(const Context& ctx, std::string_view key) override;
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override;
  // Commits the world state and gives the new root reference.
  Result<bk::RefPtr> CommitBlockTransaction(const Context& ctx);
  Error PrepareCommit(const Context& ctx);
  bk::RefPtr GetRootRef() const { return state_->GetRootRef(); }

  // The world state; the engine calls some of its operations without the lock.
  const WorldStatePtr& State() const { return state_; }
  util::csync::RWMutex& Mutex() { return rmtx_; }

 private:
  WorldStatePtr state_;
  util::csync::RWMutex rmtx_;
};

}  // namespace db::world::block
