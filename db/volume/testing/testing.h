// MemVolume: a volume kept in memory, for the tests of the volume model, the volume controller
// and the views built over a volume.
//
// Blocks live in a memory block store; object stores, bucket configurations and the reference
// graph share one in-memory key-value store; the peer key is held in memory. Write leases go to the
// coordinator a test hands it and are otherwise not coordinated. Execute waits for its context
// unless a test hands it an error.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan/chan.h"
#include "db/block/memstore.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/volume/volume.h"

namespace db::volume::testing {

struct MemVolumeOptions {
  std::string id_prefix = "test/volume";
  // The owning peer; null: a new one.
  net::crypto::PrivKeyPtr priv;
  // Without a graph the volume keeps no reference graph.
  bool ref_graph = true;
  net::hash::HashType hash_type = net::hash::HashType_UNKNOWN;
  // The write-lease coordinator; null: leases are not coordinated.
  std::shared_ptr<coord::Coordinator> coordinator;
};

class MemVolume : public Volume {
 public:
  explicit MemVolume(MemVolumeOptions opts = {});

  // --- test controls
  std::atomic<int> closes{0};
  std::atomic<int> get_peer_calls{0};
  // A value sent here ends Execute with it (null: without error).
  base::chan::Chan<Error> execute_result = base::chan::Chan<Error>::Make(1);
  // Failures to inject; null: none.
  Error sync_err;
  bool sync_durable = true;
  const std::shared_ptr<block::MemStore>& blocks() const { return blocks_; }
  const std::shared_ptr<kvtx::inmem::Store>& kv() const { return kv_; }

  // --- blocks
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override;
  net::hash::HashType GetHashType() const override { return hash_type_; }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override;
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

  // --- object stores, buckets, peer key
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override;
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override;
  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override;
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override;
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override;
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override;
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) override;
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) override;

  // --- the volume's own
  Error Execute(const Context& ctx) override;
  Error Close() override;
  Error Delete() override { return Close(); }
  std::string GetID() const override { return id_; }
  Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) override;
  net::peer::ID GetPeerID() const override { return peer_id_; }
  block::gc::RefGraphPtr GetRefGraph() override { return graph_; }
  Result<StorageStats> GetStorageStats(const Context& ctx) override;

  // --- write leases
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override {
    return coord_->Capability(ctx, scope);
  }
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override {
    return coord_->Snapshot(ctx, scope);
  }
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override {
    return coord_->TryAcquireWriteLease(ctx, scope);
  }
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override {
    return coord_->WaitAcquireWriteLease(ctx, scope);
  }
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override {
    return coord_->Watch(ctx, scope, since);
  }

 private:
  const net::hash::HashType hash_type_;
  const std::shared_ptr<block::MemStore> blocks_;
  const std::shared_ptr<kvtx::inmem::Store> kv_;
  block::gc::RefGraphPtr graph_;
  const std::shared_ptr<coord::Coordinator> coord_;
  net::peer::ID peer_id_;
  std::string id_;

  std::mutex mu_;
  net::crypto::PrivKeyPtr priv_;    // the peer's key
  net::crypto::PrivKeyPtr stored_;  // the key StorePeerPriv stored
  std::map<std::string, bucket::Config, std::less<>> buckets_;
};

std::shared_ptr<MemVolume> NewMemVolume(MemVolumeOptions opts = {});

}  // namespace db::volume::testing
