// VolumeBlockStore: a volume whose blocks live in another block store.
//
// Block reads, writes and removals go to the store; bucket configurations, object stores, the
// peer, write leases, the reference graph, storage statistics and the volume's life stay with the
// wrapped volume. Read operations and stored-block reads (data with references) are the
// volume's own. The wrapper owns neither part and offers none of the volume's optional
// capabilities.
#pragma once

#include <memory>

#include "db/block/block.h"
#include "db/block/store/store.h"
#include "db/volume/volume.h"

namespace db::volume {

class VolumeBlockStore final : public Volume,
                               public block::DeferFlusher,
                               public block::store::StoreWithParts {
 public:
  VolumeBlockStore(VolumePtr vol, block::StorePtr store)
      : vol_(std::move(vol)), store_(std::move(store)) {}

  const VolumePtr& GetVolume() const { return vol_; }

  // --- blocks: the store
  net::hash::HashType GetHashType() const override { return store_->GetHashType(); }
  block::StoreFeature GetSupportedFeatures() const override {
    return store_->GetSupportedFeatures();
  }
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override {
    return store_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override {
    return store_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override {
    return store_->GetBlockExistsBatch(ctx, refs);
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override {
    return store_->StatBlock(ctx, ref);
  }
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override {
    return store_->RmBlock(ctx, ref);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override {
    return store_->PutBlockBatch(ctx, entries);
  }
  // A put asking for sync is written without it, then the wrapper syncs; a failing sync returns
  // the written reference with its error.
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  // The store first, then the volume; durable only when both are.
  Result<bool> Sync(const Context& ctx) override;

  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;
  // "volume": the wrapped volume; "blocks": the store.
  std::vector<block::StorePart> GetStoreParts() const override;

  // --- the volume's own
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override {
    return vol_->BeginReadOperation(ctx);
  }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override {
    return vol_->GetStoredBlock(ctx, ref);
  }
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override {
    return vol_->AccessObjectStore(ctx, id, std::move(released));
  }
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override {
    return vol_->DeleteObjectStore(ctx, id);
  }
  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override {
    return vol_->ApplyBucketConfig(ctx, conf);
  }
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override {
    return vol_->GetBucketConfig(ctx, id);
  }
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override {
    return vol_->GetBucketInfo(ctx, id);
  }
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override {
    return vol_->ListBucketInfo(ctx, re);
  }
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) override {
    return vol_->LoadPeerPriv(ctx);
  }
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) override {
    return vol_->StorePeerPriv(ctx, key);
  }
  Error Execute(const Context& ctx) override { return vol_->Execute(ctx); }
  Error Close() override { return vol_->Close(); }
  Error Delete() override { return vol_->Delete(); }
  std::string GetID() const override { return vol_->GetID(); }
  Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) override {
    return vol_->GetPeer(ctx, with_priv);
  }
  net::peer::ID GetPeerID() const override { return vol_->GetPeerID(); }
  block::gc::RefGraphPtr GetRefGraph() override { return vol_->GetRefGraph(); }
  Result<StorageStats> GetStorageStats(const Context& ctx) override {
    return vol_->GetStorageStats(ctx);
  }
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override {
    return vol_->Capability(ctx, scope);
  }
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override {
    return vol_->Snapshot(ctx, scope);
  }
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override {
    return vol_->TryAcquireWriteLease(ctx, scope);
  }
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override {
    return vol_->WaitAcquireWriteLease(ctx, scope);
  }
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override {
    return vol_->Watch(ctx, scope, since);
  }

 private:
  const VolumePtr vol_;
  const block::StorePtr store_;
};

std::shared_ptr<VolumeBlockStore> NewVolumeBlockStore(VolumePtr vol, block::StorePtr store);

}  // namespace db::volume
