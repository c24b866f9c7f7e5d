#include "db/bucket/rw.h"

#include "db/block/overlay.h"
#include "db/block/publish.h"
#include "db/block/retention.h"

namespace db::bucket {

namespace errors = base::errors;
using block::BlockRef;

namespace {

block::ReleaseFunc Nothing() {
  return [] {};
}

// A bucket over a joined store. Every capability is looked up on the current store at each call,
// so a read operation or a stage answers for what it wraps.
class BucketRW final : public Bucket,
                       public block::DeferFlusher,
                       public block::RootRetainer,
                       public block::CompleteRootHolder,
                       public block::AtomicPublisher,
                       public block::PublicationReserver {
 public:
  BucketRW(block::StorePtr store, ConfigPtr conf)
      : store_(std::move(store)), conf_(std::move(conf)) {}

  ConfigPtr GetBucketConfig() const override { return conf_; }

  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override {
    auto op = store_->BeginReadOperation(ctx);
    if (!op) return op;
    return block::ReadOperation{std::make_shared<BucketRW>(op->store, conf_),
                                std::move(op->release)};
  }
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
  block::HashType GetHashType() const override { return store_->GetHashType(); }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const BlockRef& ref) override {
    return store_->GetStoredBlock(ctx, ref);
  }
  block::StoreFeature GetSupportedFeatures() const override {
    return store_->GetSupportedFeatures();
  }
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override {
    return store_->PutBlock(ctx, data, opts);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override {
    return store_->PutBlockBatch(ctx, entries);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    return store_->RmBlock(ctx, ref);
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return store_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return store_->Sync(ctx); }

  // --- deferred flushing ---

  void BeginDeferFlush() override {
    if (auto* f = dynamic_cast<block::DeferFlusher*>(store_.get())) f->BeginDeferFlush();
  }
  Error EndDeferFlush(const Context& ctx) override {
    if (auto* f = dynamic_cast<block::DeferFlusher*>(store_.get())) return f->EndDeferFlush(ctx);
    return nullptr;
  }

  // --- root retention and complete-root holds ---

  bool SupportsRootRetention() override {
    return block::SupportedRetainer(store_.get()) != nullptr;
  }
  bool KeepsHoldCounts() override { return block::KeepsHoldCounts(store_.get()); }
  Result<block::ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override {
    return block::PinRoot(ctx, store_.get(), &ref);
  }
  Result<block::Stage> OpenStage(const Context& ctx) override {
    auto stage = block::OpenStage(ctx, store_);
    if (!stage) return stage;
    return block::Stage{std::make_shared<BucketRW>(stage->view, conf_), std::move(stage->release)};
  }
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::ReleaseRoots(ctx, store_.get(), refs);
  }
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::MarkRootsComplete(ctx, store_.get(), refs);
  }
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override {
    return block::RootsComplete(ctx, store_.get(), refs);
  }
  Error SetRetainedRoots(const Context& ctx, std::span<const block::PutBatchEntry> entries,
                         std::span<const block::NamedRoot> roots) override {
    return block::SetRetainedRoots(ctx, store_.get(), entries, roots);
  }
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override {
    return block::HoldCompleteRoots(ctx, store_.get(), refs);
  }

  // --- atomic publication ---

  bool SupportsAtomicPublication() override {
    return block::SupportedPublisher(store_.get()) != nullptr;
  }
  std::string AtomicPublicationVolumeID() override {
    auto* p = block::SupportedPublisher(store_.get());
    return p ? p->AtomicPublicationVolumeID() : std::string();
  }
  Result<block::ReceiptPtr> SubmitAtomic(const Context& ctx,
                                         block::AtomicPublication pub) override {
    auto* p = block::SupportedPublisher(store_.get());
    if (!p) return errors::Fail(block::ErrAtomicPublicationUnsupported);
    return p->SubmitAtomic(ctx, std::move(pub));
  }
  Error PublishAtomic(const Context& ctx, block::AtomicPublication pub) override {
    auto* p = block::SupportedPublisher(store_.get());
    if (!p) return block::ErrAtomicPublicationUnsupported;
    return p->PublishAtomic(ctx, std::move(pub));
  }

  // --- publication reservations ---

  bool SupportsPublicationReservations() override {
    auto* r = Reserver();
    return r && r->SupportsPublicationReservations();
  }
  // Reservations are asked of a store that offers them whether or not it says it supports
  // them: such a store answers for itself.
  Result<block::ReservationPtr> ReservePublication(const Context& ctx, int64_t size) override {
    auto* r = Reserver();
    if (!r) return block::ReservationPtr();
    return r->ReservePublication(ctx, size);
  }
  Result<block::ReservationPtr> TryReservePublication(const Context& ctx, int64_t size) override {
    auto* r = Reserver();
    if (!r) return block::ReservationPtr();
    return r->TryReservePublication(ctx, size);
  }
  Result<block::ReleaseFunc> AcquirePublicationPreparation(const Context& ctx) override {
    auto* r = Reserver();
    if (!r) return Nothing();
    return r->AcquirePublicationPreparation(ctx);
  }

 private:
  block::PublicationReserver* Reserver() const {
    return dynamic_cast<block::PublicationReserver*>(store_.get());
  }

  block::StorePtr store_;
  ConfigPtr conf_;
};

}  // namespace

BucketPtr NewBucketRW(BucketPtr read, block::StorePtr write) {
  ConfigPtr conf = read->GetBucketConfig();
  if (!write) write = read;
  // Reads and read operations go to the read side; writes and every write capability to the
  // write side. Atomic publication is allowed on the joined store itself.
  auto joined = std::make_shared<block::StoreRW>(std::move(read), std::move(write), false);
  return std::make_shared<BucketRW>(std::move(joined), std::move(conf));
}

}  // namespace db::bucket
