// A transaction whose world-state operations all go to another world state; Commit and Discard
// are the deriving class's.
#pragma once

#include "db/world/path.h"
#include "db/world/world.h"

namespace db::world {

class ForwardingTx : public Tx {
 public:
  explicit ForwardingTx(WorldState& ws) : ws_(ws) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return ws_.AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return ws_.BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return ws_.GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return ws_.WaitSeqno(ctx, n);
  }
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override {
    return ws_.CreateObject(ctx, key, root);
  }
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override {
    return ws_.DeleteObject(ctx, key);
  }
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override {
    return ws_.GetObject(ctx, key);
  }
  Result<bool> HasObject(const Context& ctx, std::string_view key) override {
    return ws_.HasObject(ctx, key);
  }
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix, bool rev) override {
    return ws_.IterateObjects(ctx, prefix, rev);
  }
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view a, std::string_view b,
                                      bool descendants) override {
    return ws_.RenameObject(ctx, a, b, descendants);
  }
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override {
    return ws_.AccessCayleyGraph(ctx, write, fn);
  }
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override {
    return ws_.DeleteGraphObject(ctx, key);
  }
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return ws_.DeleteGraphQuad(ctx, q);
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& f,
                                                  uint32_t limit) override {
    return ws_.LookupGraphQuads(ctx, f, limit);
  }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(const Context& ctx,
                                                                    const std::vector<GraphQuad>& f,
                                                                    uint32_t limit) override {
    return ws_.LookupGraphQuadsBatch(ctx, f, limit);
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override {
    return ws_.QueryGraphPath(ctx, q);
  }
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return ws_.SetGraphQuad(ctx, q);
  }
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override {
    return ws_.ApplyWorldOp(ctx, op, sender);
  }
  bool GetReadOnly() const override { return ws_.GetReadOnly(); }
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view t,
                                            std::string_view after, uint32_t limit) override {
    return ws_.ListObjectsWithType(ctx, t, after, limit);
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    return ws_.StageWorldState(ctx);
  }
  Result<bool> Sync(const Context& ctx) override { return ws_.Sync(ctx); }

 protected:
  WorldState& ws_;
};

}  // namespace db::world
