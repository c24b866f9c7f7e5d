// BufferedStore: a block store in front of another (the inner store) that keeps writes and
// removals in memory as pending entries, answers reads from them, and moves them down later in
// batches through the inner store's PutBlockBatch.
//
// Entries leave by draining (Sync, Flush, a put with the sync option, or a put that finds the
// buffer full) or by TakePending, which hands the whole queue to the caller to write itself.
// A failed batch write goes back to the front of the queue and the drain backs off (50 ms,
// doubling, at most 5 s); a failure to hand pins down is sticky. For roots the store also pins
// pending blocks, keeps the set of written blocks (with RecordWrites), prunes the buffer to what
// given roots reach, and releases written roots that nothing reaches.
//
// Lock order: the drain mutex, then the state lock; the inner store is never called with the
// state lock held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/block/block.h"
#include "db/block/retention.h"
#include "util/broadcast/broadcast.h"
#include "util/csync/mutex.h"

namespace db::block {

struct BufferedStoreSettings {
  // Most pending entries (distinct keys) at once; 4096 when 0 or below.
  int64_t MaxPendingEntries = 0;
  // Most block bytes at once (64 MiB when 0 or below); a larger block bypasses the buffer.
  int64_t MaxPendingBytes = 0;
  // Most metadata cost at once (64 MiB when 0 or below); a costlier entry bypasses the buffer.
  int64_t MaxPendingMetadataBytes = 0;
  // Most keys one drain step takes; 0 takes the whole queue.
  int64_t DrainBatchEntries = 0;
  // Keep the set of written blocks.
  bool RecordWrites = false;
  // Reads that go to the inner store ask it not to wait for peers.
  bool WithoutPeerWait = false;
};

// The whole queue handed to a caller, who writes the entries and then completes the batch.
class PendingBatch {
 public:
  std::vector<PutBatchEntry> Entries;
  // Completes the batch with the outcome of the caller's write: success removes the entries,
  // failure puts them back at the front of the queue. Only the first call counts.
  void Complete(Error err);

 private:
  friend class BufferedStore;
  std::function<void(Error)> complete_;
};

class BufferedStore final : public StoreOps,
                            public DeferFlusher,
                            public RootRetainer,
                            public CompleteRootHolder {
 public:
  using Duration = std::chrono::nanoseconds;
  // Waits the back-off delay or until ctx ends.
  using DelayFunc = std::function<void(const Context& ctx, Duration delay)>;

  // Settings may be null: every field then takes its default.
  BufferedStore(StorePtr inner, const BufferedStoreSettings* settings);
  const StorePtr& Inner() const { return inner_; }

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return inner_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override { return inner_->GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  // Drains everything, then syncs the inner store.
  Result<bool> Sync(const Context& ctx) override;

  // Drains everything; an inner buffered store is flushed too. Syncs nothing.
  Error Flush(const Context& ctx);
  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;
  // Drains everything.
  Error DrainAll(const Context& ctx);
  // Hands the whole queue over; with pins held it drains first, so the pins reach the inner
  // store as their blocks are written.
  Result<PendingBatch> TakePending(const Context& ctx);
  // Failed batch writes of drains over the store's life.
  uint64_t DrainWriteFailures();

  // A put of encoded bytes whose reference (opts.force_block_ref) the caller computed from
  // exactly these bytes with opts' hash type: not hashed again and nothing asked below. Data and
  // refs are taken over once stored. Without wait, a buffer with no room answers false and
  // leaves them alone instead of draining.
  Result<bool> PutTrusted(const Context& ctx, std::string& data, PutOpts& opts, bool wait);

  struct Shape {
    int64_t pending = 0;
    int64_t queued = 0;
    int64_t bytes = 0;
  };
  // What the buffer holds now.
  Shape PendingShape();

  // Replaces the back-off wait (tests record the delays instead of waiting).
  void SetDelayFunc(DelayFunc fn) { delay_ = std::move(fn); }

  // --- roots ---
  bool SupportsRootRetention() override;
  bool KeepsHoldCounts() override;
  // Syncs first.
  Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                         std::span<const NamedRoot> roots) override;
  // Syncs first.
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override;
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override;
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override;
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override;
  // A pending block's pin stays here until the block is written, then passes to the inner store.
  Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override;
  // Reads through the buffer, writes to the inner store's stage.
  Result<Stage> OpenStage(const Context& ctx) override;
  // Drops pending writes that neither the roots nor a pinned root reach, queues the rest
  // children first, then drains.
  Error DrainReachable(const Context& ctx, std::span<const BlockRef> roots);
  Result<bool> SyncReachable(const Context& ctx, std::span<const BlockRef> roots);
  // Releases on the inner store every block written since the last call that the roots do not
  // reach through written blocks; the written set starts over.
  Error ReleaseUnreached(const Context& ctx, std::span<const BlockRef> roots);

 private:
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;
  struct DrainBatch;
  struct Pin;
  using PinPtr = std::shared_ptr<Pin>;
  struct Written {
    BlockRef ref;
    std::vector<proto::runtime::Owned<BlockRef>> refs;
  };

  Result<PutResult> putBlock(const Context& ctx, std::string_view data, const PutOpts* opts,
                             bool check);
  Result<PutResult> bufferBlock(const Context& ctx, std::string key, BlockRef ref, std::string data,
                                PutOpts opts, bool sync, bool check, bool pending_seen);
  // Stores entry under key unless the buffer is full; a new key is moved into the buffer.
  bool putPendingLocked(std::string& key, PendingPtr entry, const util::broadcast::Locked& lk);
  std::shared_ptr<DrainBatch> takeDrainBatchLocked(int64_t limit, bool lend);
  void completeBatchLocked(DrainBatch& batch, const Error& outcome);
  std::pair<bool, Error> drainNextBatch(const Context& ctx);
  Error drainForCapacity(const Context& ctx);
  Result<util::csync::Release> lockDrain(const Context& ctx);
  Error drainAllLocked(const Context& ctx);
  Context innerReadContext(const Context& ctx) const;
  PendingPtr lookupLocked(const std::string& key, bool* staged);
  void recordWriteLocked(const std::string& key, const BlockRef& ref,
                         std::span<const proto::runtime::Owned<BlockRef>> refs, bool tombstone);
  std::vector<PinPtr> takeWrittenPinsLocked(const DrainBatch& batch);
  Error acquirePins(const Context& ctx, const std::vector<PinPtr>& pins);
  void unpin(const std::string& key, const PinPtr& pin);
  Error keepReachable(const Context& ctx, std::span<const BlockRef> roots);

  StorePtr inner_;
  util::broadcast::Broadcast bcast_;
  util::csync::Mutex drain_mu_;
  std::unordered_map<std::string, PendingPtr> pending_;
  int64_t pending_bytes_ = 0;
  int64_t pending_metadata_bytes_ = 0;
  int64_t max_pending_metadata_bytes_;
  int64_t max_pending_bytes_;
  int64_t max_pending_blocks_;
  int64_t drain_batch_entries_;
  std::deque<std::string> queue_;
  int64_t in_flight_ = 0;
  Error drain_err_;
  int64_t write_failures_ = 0;
  uint64_t write_failures_total_ = 0;
  std::unordered_map<std::string, std::vector<PinPtr>> pins_;
  std::unique_ptr<std::unordered_map<std::string, Written>> written_;
  bool without_peer_wait_;
  DelayFunc delay_;
  // The drains' batch between steps; guarded by drain_mu_.
  std::shared_ptr<DrainBatch> spare_batch_;
};
using BufferedStorePtr = std::shared_ptr<BufferedStore>;

BufferedStorePtr NewBufferedStoreWithSettings(const Context& ctx, StorePtr inner,
                                              const BufferedStoreSettings* settings);

// The back-off after the n-th failed batch write in a row (n from 1).
std::chrono::milliseconds DrainBackoff(int64_t failures);

}  // namespace db::block
