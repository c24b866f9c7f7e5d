// A volume of this process whose storage lives in another process: the block, bucket and
// object-store operations go to the RPC clients of those services, identity comes from the
// volume's information, and write leases go through the remote coordinator below, which reports a
// lease lost when its acquiring stream ends.
//
// The serving process is only as trustworthy as the connection to it: every block read through
// this volume is checked against the reference it was asked for, and a block that does not match
// is refused.
#pragma once

#include <memory>

#include "db/block/gc/rpc/client/client.h"
#include "db/block/rpc/client/client.h"
#include "db/bucket/store/rpc/client/client.h"
#include "db/object/rpc/client/client.h"
#include "db/volume/capability.h"
#include "db/volume/rpc/rpc.pb.h"
#include "db/volume/volume.h"

namespace db::volume::rpc::client {

namespace wire = ::volume::rpc;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// "cannot update proxy volume private key"
const Error& ErrStorePeerPriv();

// The coordinator's own error for its text when err's whole message is one of them; else err.
Error NormalizeCoordError(const Error& err);

// The write-lease coordinator of a remote volume.
class RemoteCoordinator final : public coord::Coordinator {
 public:
  explicit RemoteCoordinator(std::shared_ptr<wire::VRPCProxyVolumeClient> client)
      : client_(std::move(client)) {}

  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override;
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override;
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override;
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override;
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override;

 private:
  template <class Open>
  Result<coord::LeasePtr> Acquire(const Context& ctx, bool wait, Open&& open);

  std::shared_ptr<wire::VRPCProxyVolumeClient> client_;
  coord::UnsupportedCoordinator unsupported_{std::string(coord::kBackendRPC),
                                             std::string(coord::kFallbackUnsupported)};
};

struct ServiceClients {
  std::shared_ptr<wire::VRPCProxyVolumeClient> proxy_volume;
  std::shared_ptr<::block::rpc::VRPCBlockStoreClient> block_store;
  std::shared_ptr<::bucket::store::rpc::VRPCBucketStoreClient> bucket_store;
  std::shared_ptr<::object::rpc::VRPCObjectStoreClient> object_store;
  // May be null: the volume then has no reference graph.
  std::shared_ptr<::block::gc::rpc::VRPCRefGraphClient> ref_graph;
};

// The five service clients over one RPC client, under the plain service ids.
ServiceClients NewServiceClients(const std::shared_ptr<::rpc::vrpc::Client>& cc);

class ProxyVolume final : public Volume, public GCDelegator {
 public:
  ProxyVolume(VolumeInfo info, net::peer::PeerPtr peer, ServiceClients clients);

  const std::shared_ptr<wire::VRPCProxyVolumeClient>& GetVolumeClient() const {
    return clients_.proxy_volume;
  }
  void DelegatesGC() const override {}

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
  Error Execute(const Context&) override { return nullptr; }
  Error Close() override { return nullptr; }
  Error Delete() override { return nullptr; }
  std::string GetID() const override { return info_.volume_id; }
  Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) override;
  net::peer::ID GetPeerID() const override { return peer_->GetPeerID(); }
  block::gc::RefGraphPtr GetRefGraph() override { return ref_graph_; }
  Result<StorageStats> GetStorageStats(const Context& ctx) override;

  // --- write leases
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override {
    return coord_.Capability(ctx, scope);
  }
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override {
    return coord_.Snapshot(ctx, scope);
  }
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override {
    return coord_.TryAcquireWriteLease(ctx, scope);
  }
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override {
    return coord_.WaitAcquireWriteLease(ctx, scope);
  }
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override {
    return coord_.Watch(ctx, scope, since);
  }

 private:
  const VolumeInfo info_;
  const net::peer::PeerPtr peer_;
  const ServiceClients clients_;
  std::shared_ptr<block::rpc::client::BlockStore> blocks_;
  std::shared_ptr<bucket::store::rpc::client::BucketStore> buckets_;
  std::shared_ptr<object::rpc::client::ObjectStore> objects_;
  block::gc::RefGraphPtr ref_graph_;
  RemoteCoordinator coord_;
};

// The proxy volume of the remote volume that info describes; fails when info names no peer.
Result<std::shared_ptr<ProxyVolume>> NewProxyVolume(const VolumeInfo* info, ServiceClients clients);

}  // namespace db::volume::rpc::client
