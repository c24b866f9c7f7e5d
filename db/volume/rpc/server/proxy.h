// The RPC face of one local volume: the proxy-volume service (information, the write-lease
// coordinator, the peer private key, storage statistics) beside the block-store, bucket-store,
// object-store and reference-graph services of the same volume.
//
// A write lease acquired here lives exactly as long as the stream that acquired it, and its id is
// valid only on this proxy volume. The peer private key is served only when the proxy volume was
// built to expose it, and is never logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/block/gc/rpc/server/server.h"
#include "db/block/rpc/server/server.h"
#include "db/bucket/store/rpc/server/server.h"
#include "db/object/rpc/server/server.h"
#include "db/volume/rpc/rpc.pb.h"
#include "db/volume/volume.h"

namespace db::volume::rpc::server {

namespace wire = ::volume::rpc;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

struct ProxyVolumeOptions {
  // GetPeerPriv answers with the volume's private key; off unless the owner asks for it.
  bool expose_private_key = false;
  // Who may use the bucket-store and reference-graph services; null: the services' own default
  // (callers in this process only).
  bucket::store::rpc::server::CallerCheck bucket_check;
  block::gc::rpc::CallerCheck ref_graph_check;
  // Bounds of each caller's transactions and watches on the object stores.
  kvtx::rpc::server::Limits kvtx_limits;
};

// The write leases that remote callers hold, by random id.
class LeaseTable {
 public:
  // Files the lease under a new id of 32 lower-case hex digits from 16 random bytes.
  Result<std::string> Add(coord::LeasePtr lease);
  // "coord: lease released" for an id not held.
  Result<coord::LeasePtr> Get(const std::string& id);
  // Removes the lease and releases it; an id not held is no error.
  Error Release(const Context& ctx, const std::string& id);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, coord::LeasePtr> leases_;
};

class ProxyVolume final : public wire::VRPCProxyVolumeServer {
 public:
  ProxyVolume(const Context& ctx, VolumePtr vol, ProxyVolumeOptions opts);

  const VolumePtr& GetVolume() const { return vol_; }
  LeaseTable& Leases() { return leases_; }

  Result<wire::GetVolumeInfoResponse> GetVolumeInfo(const Context& ctx,
                                                    const wire::GetVolumeInfoRequest& in) override;
  Result<wire::GetCoordinatorCapabilityResponse> GetCoordinatorCapability(
      const Context& ctx, const wire::GetCoordinatorCapabilityRequest& in) override;
  Error WatchCoordinatorEvents(
      const wire::WatchCoordinatorEventsRequest& in,
      const std::shared_ptr<wire::VRPCProxyVolume_WatchCoordinatorEventsStream>& strm) override;
  Result<wire::GetCoordinatorSnapshotResponse> GetCoordinatorSnapshot(
      const Context& ctx, const wire::GetCoordinatorSnapshotRequest& in) override;
  Error TryAcquireCoordinatorWriteLease(
      const wire::TryAcquireCoordinatorWriteLeaseRequest& in,
      const std::shared_ptr<wire::VRPCProxyVolume_TryAcquireCoordinatorWriteLeaseStream>& strm)
      override;
  Error WaitAcquireCoordinatorWriteLease(
      const wire::WaitAcquireCoordinatorWriteLeaseRequest& in,
      const std::shared_ptr<wire::VRPCProxyVolume_WaitAcquireCoordinatorWriteLeaseStream>& strm)
      override;
  Result<wire::CoordinatorWriteLeaseSnapshotResponse> RefreshCoordinatorWriteLease(
      const Context& ctx, const wire::CoordinatorWriteLeaseRequest& in) override;
  Result<wire::CoordinatorWriteLeaseSnapshotResponse> PublishCoordinatorWriteLease(
      const Context& ctx, const wire::PublishCoordinatorWriteLeaseRequest& in) override;
  Result<wire::ReleaseCoordinatorWriteLeaseResponse> ReleaseCoordinatorWriteLease(
      const Context& ctx, const wire::CoordinatorWriteLeaseRequest& in) override;
  Result<wire::GetPeerPrivResponse> GetPeerPriv(const Context& ctx,
                                                const wire::GetPeerPrivRequest& in) override;
  Result<wire::GetStorageStatsResponse> GetStorageStats(
      const Context& ctx, const wire::GetStorageStatsRequest& in) override;

  // The servers of the volume's stores.
  const std::shared_ptr<block::rpc::server::BlockStore>& BlockStore() const { return blocks_; }
  const std::shared_ptr<bucket::store::rpc::server::BucketStore>& BucketStore() const {
    return buckets_;
  }
  const std::shared_ptr<object::rpc::server::ObjectStore>& ObjectStore() const { return objects_; }
  const std::shared_ptr<block::gc::rpc::server::RefGraph>& RefGraph() const { return ref_graph_; }

 private:
  // The scope of a request, always on the served volume.
  coord::Scope ScopeOf(const wire::CoordinatorScope* s) const;
  template <class Strm>
  Error HoldLease(const Context& ctx, coord::LeasePtr lease, Strm& strm);

  VolumePtr vol_;
  const ProxyVolumeOptions opts_;
  std::shared_ptr<block::rpc::server::BlockStore> blocks_;
  std::shared_ptr<bucket::store::rpc::server::BucketStore> buckets_;
  std::shared_ptr<object::rpc::server::ObjectStore> objects_;
  std::shared_ptr<block::gc::rpc::server::RefGraph> ref_graph_;
  LeaseTable leases_;
};

std::shared_ptr<ProxyVolume> NewProxyVolume(const Context& ctx, VolumePtr vol,
                                            ProxyVolumeOptions opts = {});

// Registers the five services of the proxy volume on mux, each under prefix directly followed by
// its plain id. The first registration error is returned.
Error RegisterProxyVolumeWithPrefix(::rpc::vrpc::Mux& mux, const std::shared_ptr<ProxyVolume>& pv,
                                    std::string_view prefix);

}  // namespace db::volume::rpc::server
