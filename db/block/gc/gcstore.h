// GCStoreOps: a block store that records in the reference graph what every block written
// through it implies (the new node, its outgoing references, the parent's claim on it and the
// blocks the parent releases). The implied edges are buffered in memory and sent as one batch by
// FlushPending; deferred-flush sections let many puts share one flush. A put that finds its block
// stored keeps the bytes until the flush has recorded its claim, and the flush then puts back
// any such block that a collection pass swept in between.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/block/block.h"
#include "db/block/retention.h"
#include "db/block/gc/refgraph.h"
#include "util/csync/mutex.h"

namespace db::block::gc {

class GCStoreOps final : public StoreOps,
                         public DeferFlusher,
                         public RootRetainer,
                         public CompleteRootHolder {
 public:
  // parent is the node that claims every block written here ("" for none); flush_task names the
  // flush in traces.
  GCStoreOps(StorePtr store, RefGraphPtr graph, std::string parent = {},
             std::string flush_task = {})
      : store_(std::move(store)),
        graph_(std::move(graph)),
        parent_(std::move(parent)),
        flush_task_(std::move(flush_task)) {}

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return store_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return store_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    return store_->GetBlockExistsBatch(ctx, refs);
  }
  HashType GetHashType() const override { return store_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override { return store_->GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  // Records a release of the block by the parent; the block stays in the inner store.
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return store_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return store_->Sync(ctx); }

  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;
  Error FlushPending(const Context& ctx);

  // Root retention and complete-root holds go to the wrapped store, which keeps the roots; a
  // store without them gives the block layer's neutral answers (and SupportsRootRetention false).
  bool KeepsHoldCounts() override { return block::KeepsHoldCounts(store_.get()); }
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::MarkRootsComplete(ctx, store_.get(), refs);
  }
  Result<Stage> OpenStage(const Context& ctx) override { return block::OpenStage(ctx, store_); }
  Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override {
    return block::PinRoot(ctx, store_.get(), &ref);
  }
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::ReleaseRoots(ctx, store_.get(), refs);
  }
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override {
    return block::RootsComplete(ctx, store_.get(), refs);
  }
  Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                         std::span<const NamedRoot> roots) override {
    return block::SetRetainedRoots(ctx, store_.get(), entries, roots);
  }
  bool SupportsRootRetention() override {
    auto* r = As<RootRetainer>(store_.get());
    return r && r->SupportsRootRetention();
  }
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override {
    return block::HoldCompleteRoots(ctx, store_.get(), refs);
  }

  Error AddGCRef(const Context& ctx, const std::string& subject, const std::string& object);
  Error RemoveGCRef(const Context& ctx, const std::string& subject, const std::string& object);

  const RefGraphPtr& GetRefGraph() const { return graph_; }
  const StorePtr& GetStore() const { return store_; }

 private:
  struct PendingRef {
    std::string source, target;
  };
  struct PendingReput {
    BlockRef ref;
    std::vector<BlockRef> targets;
  };
  // A put that found its block stored. The block may be garbage that a pass sweeps before the
  // flush records the claim, so the flush checks it afterwards and puts it again when it is gone.
  struct PendingExisted {
    BlockRef ref;
    std::string data;
    std::vector<BlockRef> refs;
    bool known = false;
  };

  const std::string& FlushParent() const;
  void BufferPutLocked(const BlockRef& ref, const std::string& x, bool existed,
                       std::string_view data,
                       std::span<const proto::runtime::Owned<BlockRef>> refs, bool known);
  void BufferRefEdgesLocked(const std::string& x,
                            std::span<const proto::runtime::Owned<BlockRef>> refs, bool ununref);
  Result<BlockEdges> ReadBlockEdges(const Context& ctx, const std::string& x);
  Result<std::optional<StoredBlock>> GetBlockEdges(const Context& ctx, const BlockRef& ref,
                                                   std::string data);
  bool HasBufferedBlockEdges(const std::string& x);
  std::vector<proto::runtime::Owned<BlockRef>> WithBufferedBlockRefs(
      const std::string& x, std::vector<std::string> names);
  Error RecordLostEdges(const Context& ctx);
  Error FlushRefEdges(const Context& ctx, std::vector<RefEdge> adds, std::vector<RefEdge> removes);
  struct Flushed {
    std::vector<PendingExisted> existed;     // existed puts whose claims the flush recorded
    std::unordered_set<std::string> ununref;  // blocks whose parent claim the flush dropped
  };
  // One flush of the buffers, flush_mu_ held.
  Result<Flushed> FlushOnce(const Context& ctx);
  // Puts again every existed block of the flush that is no longer stored; gives how many it put.
  Result<size_t> ReputSwept(const Context& ctx, Flushed flushed);
  void RebufferExisted(std::vector<PendingExisted> existed);
  void RebufferEdges(std::vector<RefEdge> adds, std::vector<RefEdge> removes);

  StorePtr store_;
  RefGraphPtr graph_;
  std::string parent_;
  std::string flush_task_;
  std::atomic<int64_t> defer_flush_{0};
  util::csync::Mutex flush_mu_;
  std::mutex mu_;
  std::unordered_set<std::string> pending_releases_;
  std::vector<std::string> pending_unref_;
  std::vector<std::string> pending_takes_;
  std::vector<std::string> pending_staged_;
  std::vector<PendingReput> pending_reputs_;
  std::vector<PendingExisted> pending_existed_;
  std::vector<PendingRef> pending_refs_;
  std::vector<std::string> pending_ununref_;
  std::vector<RefEdge> pending_adds_;
  std::vector<RefEdge> pending_removes_;
};

// The edges whose keys a put batch under parent will touch, for prefetching.
std::pair<std::vector<RefEdge>, std::vector<RefEdge>> PutBatchRefEdges(
    const std::string& parent, std::span<const PutBatchEntry> entries);

}  // namespace db::block::gc
