// Bucket handles of the volume controller: one tracker per bucket id in use, and the handles it
// publishes. A handle is never changed once published; every change makes a copy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/block/gc/gcstore.h"
#include "db/block/publish.h"
#include "db/block/retention.h"
#include "db/bucket/bucket.h"
#include "db/volume/volume.h"
#include "util/ccontainer/ccontainer.h"

namespace db::volume::controller {

class Controller;
class BucketHandleTracker;

class BucketHandle final : public bucket::BucketHandle,
                           public bucket::Bucket,
                           public block::DeferFlusher,
                           public block::AtomicPublisher,
                           public block::RootRetainer,
                           public block::CompleteRootHolder {
 public:
  struct Fields {
    std::string bucket_id;
    Error err;  // only in a handle that reports a tracker failure
    VolumePtr v;
    bucket::ConfigPtr conf;  // null: the bucket is not in the volume
    std::shared_ptr<block::gc::GCStoreOps> gc_ops;
    block::StorePtr read_ops;  // set in a handle bound to a read operation
    std::string stage;         // set in a staged handle
  };
  explicit BucketHandle(Fields f) : f_(std::move(f)) {}

  const Fields& fields() const { return f_; }
  const Error& err() const { return f_.err; }

  // --- the handle
  const std::string& GetID() const override { return f_.bucket_id; }
  bool GetExists() const override { return f_.conf && !f_.conf->id.empty(); }
  bucket::BucketPtr GetBucket() const override;
  bucket::ConfigPtr GetBucketConfig() const override { return GetExists() ? f_.conf : nullptr; }
  std::string GetVolumeId() const { return f_.v ? f_.v->GetID() : std::string(); }

  // --- blocks
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override;
  net::hash::HashType GetHashType() const override;
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override;
  block::StoreFeature GetSupportedFeatures() const override;
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;

  // --- atomic publication
  std::string AtomicPublicationVolumeID() override { return GetVolumeId(); }
  Error PublishAtomic(const Context& ctx, block::AtomicPublication pub) override;
  Result<block::ReceiptPtr> SubmitAtomic(const Context& ctx, block::AtomicPublication pub) override;
  bool SupportsAtomicPublication() override;

  // --- root retention and staging
  bool KeepsHoldCounts() override;
  Error MarkRootsComplete(const Context& ctx, std::span<const block::BlockRef> refs) override;
  Result<block::Stage> OpenStage(const Context& ctx) override;
  Result<block::ReleaseFunc> PinRoot(const Context& ctx, const block::BlockRef& ref) override;
  Error ReleaseRoots(const Context& ctx, std::span<const block::BlockRef> refs) override;
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const block::BlockRef> refs) override;
  Error SetRetainedRoots(const Context& ctx, std::span<const block::PutBatchEntry> entries,
                         std::span<const block::NamedRoot> roots) override;
  bool SupportsRootRetention() override;
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const block::BlockRef> refs) override;

 private:
  // The block operations reads go to: the read operation's, else the volume's.
  block::StoreOps* Reads() const;
  // An error handle's error, or "bucket not found" without a configuration.
  Error Unusable() const;
  std::shared_ptr<const BucketHandle> With(Fields f) const {
    return std::make_shared<const BucketHandle>(std::move(f));
  }

  const Fields f_;
};

using BucketHandlePtr = std::shared_ptr<const BucketHandle>;

// The "bucket:" node of a bucket id.
std::string BucketNode(std::string_view bucket_id);

// One bucket id in use: its task builds the handle, its container publishes it.
class BucketHandleTracker {
 public:
  BucketHandleTracker(std::weak_ptr<Controller> c, std::string bucket_id)
      : c_(std::move(c)), bucket_id_(std::move(bucket_id)) {}

  const std::string& bucket_id() const { return bucket_id_; }
  util::ccontainer::CContainer<BucketHandlePtr>& handle() { return handle_; }

  // The tracker task.
  Error Run(const Context& ctx);
  // A changed configuration: the published handle is replaced by a copy carrying it. Returns
  // false when the container was empty (the task must be run again instead).
  bool UpdateConfig(const bucket::Config& conf);

 private:
  const std::weak_ptr<Controller> c_;
  const std::string bucket_id_;
  util::ccontainer::CContainer<BucketHandlePtr> handle_;
};

}  // namespace db::volume::controller
