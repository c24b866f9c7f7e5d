// Stores built out of other stores:
//   StoreOverlay   a lower and an upper store combined by an OverlayMode, with background
//                  write-backs of blocks read from one into the other;
//   StoreRW        separate read and write handles;
//   ReadOnlyStore  reads through, refuses every write.
// And the read-operation store a context carries: cursors read through it instead of their own
// store, together with its front cache of decoded blocks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "db/block/block.h"
#include "db/block/frontcache.h"
#include "db/block/overlay.pb.h"
#include "db/block/publish.h"
#include "db/block/retention.h"

namespace db::block {

// One labelled part of a composed store.
struct StorePart {
  std::string Label;
  StorePtr Store;
};

class StoreOverlay final : public StoreOps, public DeferFlusher {
 public:
  // Write-backs start only while ctx lives and run under children of it; writeback_timeout of 0
  // or less sets no limit of its own; writeback_opts (may be null) are the base options of every
  // write-back put.
  StoreOverlay(Context ctx, base::log::Logger le, StorePtr lower, StorePtr upper, OverlayMode mode,
               std::chrono::nanoseconds writeback_timeout = {},
               const PutOpts* writeback_opts = nullptr);

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override;
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;
  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;

  std::vector<StorePart> GetStoreParts() const;
  OverlayMode Mode() const { return mode_; }

 private:
  // The stores a read asks, in order (second may be null), and the write-back target.
  struct ReadRoute {
    StoreOps* first;
    StoreOps* second;
    StoreOps* writeback;
  };
  ReadRoute readRoute() const;
  void fill(StoreOps* target, const BlockRef& ref, const StoredBlock& blk);

  Context ctx_;
  base::log::Logger le_;
  StorePtr lower_;
  StorePtr upper_;
  OverlayMode mode_;
  std::chrono::nanoseconds writeback_timeout_;
  std::shared_ptr<const PutOpts> writeback_opts_;
};

// Reads go to one store, writes to another.
class StoreRW final : public StoreOps,
                      public DeferFlusher,
                      public RootRetainer,
                      public CompleteRootHolder,
                      public AtomicPublisher {
 public:
  StoreRW(StorePtr read, StorePtr write, bool publication_read_only = false)
      : read_(std::move(read)), write_(std::move(write)), pub_read_only_(publication_read_only) {}

  const StorePtr& ReadHandle() const { return read_; }
  const StorePtr& WriteHandle() const { return write_; }

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override;
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

  // Forwarded to the read handle when it keeps a decoded-block cache fresh.
  Error EnsureDecodedBlockCacheFresh(const Context& ctx);

  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;

  bool KeepsHoldCounts() override;
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override;
  Result<Stage> OpenStage(const Context& ctx) override;
  Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override;
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override;
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override;
  Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                         std::span<const NamedRoot> roots) override;
  bool SupportsRootRetention() override;
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override;

  std::string AtomicPublicationVolumeID() override;
  Error PublishAtomic(const Context& ctx, AtomicPublication pub) override;
  Result<ReceiptPtr> SubmitAtomic(const Context& ctx, AtomicPublication pub) override;
  bool SupportsAtomicPublication() override;

 private:
  AtomicPublisher* publisher() const;

  StorePtr read_;
  StorePtr write_;
  bool pub_read_only_;
};

// Answers reads from the wrapped store and refuses every write with "transaction is read-only".
class ReadOnlyStore final : public StoreOps, public RootRetainer, public CompleteRootHolder {
 public:
  explicit ReadOnlyStore(StorePtr store) : store_(std::move(store)) {}

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return store_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override { return store_->GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context&) override { return false; }

  bool KeepsHoldCounts() override;
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override;
  Result<Stage> OpenStage(const Context& ctx) override;
  Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override;
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override;
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override;
  Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                         std::span<const NamedRoot> roots) override;
  bool SupportsRootRetention() override;
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override;

 private:
  StorePtr store_;
};

// A store that keeps a decoded-block cache which it can bring up to date before reads.
class DecodedBlockCacheFreshener {
 public:
  virtual ~DecodedBlockCacheFreshener() = default;
  virtual Error EnsureDecodedBlockCacheFresh(const Context& ctx) = 0;
};

// --- the read-operation store in a context ---

struct ReadOperationContext {
  StorePtr store;
  FrontCachePtr decodedBlocks;
};

// A child carrying store as the read-operation store, with the front cache of the read operation
// the context already carries (nested read operations share one), else a new one. A null store
// leaves the context as it is.
Context WithReadOperationStore(const Context& ctx, StorePtr store);
// The carried read-operation store, or null.
StorePtr ReadOperationStore(const Context& ctx);
// The carried read-operation value, or null.
const ReadOperationContext* ReadOperationFromContext(const Context& ctx);
// A child under which neither the store nor the front cache is found (the context itself when it
// carries none).
Context WithoutReadOperationStore(const Context& ctx);

}  // namespace db::block
