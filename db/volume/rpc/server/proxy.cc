#include "db/volume/rpc/server/proxy.h"

#include <array>
#include <utility>

#include "base/conn/conn.h"
#include "db/volume/rpc/records.h"
#include "net/crypto/crypto.h"
#include "net/peer/peer.h"
#include "net/util/confparse/confparse.h"

namespace db::volume::rpc::server {

namespace errors = base::errors;
namespace vrpc = ::rpc::vrpc;
namespace records = ::volume::rpc;

namespace {

Result<std::string> NewLeaseID() {
  std::array<uint8_t, 16> raw{};
  if (Error err = base::conn::ReadFull(net::crypto::SystemRandom(), raw)) return errors::Fail(err);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (uint8_t b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace

Result<std::string> LeaseTable::Add(coord::LeasePtr lease) {
  for (;;) {
    auto id = NewLeaseID();
    if (!id) return id;
    std::lock_guard lock(mu_);
    if (leases_.contains(*id)) continue;
    leases_.emplace(*id, std::move(lease));
    return id;
  }
}

Result<coord::LeasePtr> LeaseTable::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(id);
  if (it == leases_.end()) return errors::Fail(coord::ErrLeaseReleased());
  return it->second;
}

Error LeaseTable::Release(const Context& ctx, const std::string& id) {
  coord::LeasePtr lease;
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return nullptr;
    lease = std::move(it->second);
    leases_.erase(it);
  }
  return lease->Release(ctx);
}

size_t LeaseTable::Size() {
  std::lock_guard lock(mu_);
  return leases_.size();
}

ProxyVolume::ProxyVolume(const Context& ctx, VolumePtr vol, ProxyVolumeOptions opts)
    : vol_(std::move(vol)), opts_(std::move(opts)) {
  blocks_ = block::rpc::server::NewBlockStore(vol_);
  buckets_ = bucket::store::rpc::server::NewBucketStore(vol_, opts_.bucket_check);
  objects_ = object::rpc::server::NewObjectStore(ctx, vol_, opts_.kvtx_limits);
  ref_graph_ =
      std::make_shared<block::gc::rpc::server::RefGraph>(vol_->GetRefGraph(), opts_.ref_graph_check);
}

std::shared_ptr<ProxyVolume> NewProxyVolume(const Context& ctx, VolumePtr vol,
                                            ProxyVolumeOptions opts) {
  return std::make_shared<ProxyVolume>(ctx, std::move(vol), std::move(opts));
}

Error RegisterProxyVolumeWithPrefix(vrpc::Mux& mux, const std::shared_ptr<ProxyVolume>& pv,
                                    std::string_view prefix) {
  auto id = [&](const char* plain) { return std::string(prefix) + plain; };
  if (Error err = mux.Register(wire::NewVRPCProxyVolumeHandler(pv, id(wire::VRPCProxyVolumeServiceID)))) {
    return err;
  }
  if (Error err = mux.Register(::block::rpc::NewVRPCBlockStoreHandler(
          pv->BlockStore(), id(::block::rpc::VRPCBlockStoreServiceID)))) {
    return err;
  }
  if (Error err = mux.Register(::bucket::store::rpc::NewVRPCBucketStoreHandler(
          pv->BucketStore(), id(::bucket::store::rpc::VRPCBucketStoreServiceID)))) {
    return err;
  }
  if (Error err = mux.Register(::object::rpc::NewVRPCObjectStoreHandler(
          pv->ObjectStore(), id(::object::rpc::VRPCObjectStoreServiceID)))) {
    return err;
  }
  return mux.Register(::block::gc::rpc::NewVRPCRefGraphHandler(
      pv->RefGraph(), id(::block::gc::rpc::VRPCRefGraphServiceID)));
}

coord::Scope ProxyVolume::ScopeOf(const wire::CoordinatorScope* s) const {
  coord::Scope scope = records::ToCoordScope(s);
  scope.volume_id = vol_->GetID();
  return scope;
}

Result<wire::GetVolumeInfoResponse> ProxyVolume::GetVolumeInfo(const Context& ctx,
                                                               const wire::GetVolumeInfoRequest&) {
  auto info = NewVolumeInfo(ctx, nullptr, *vol_);
  if (!info) return errors::Fail(info.error());
  wire::GetVolumeInfoResponse r;
  r.volume_info = std::move(*info);
  return r;
}

Result<wire::GetCoordinatorCapabilityResponse> ProxyVolume::GetCoordinatorCapability(
    const Context& ctx, const wire::GetCoordinatorCapabilityRequest& in) {
  if (Error err = ctx.Err()) return errors::Fail(err);
  const coord::Scope scope = ScopeOf(in.scope.get());
  auto got = vol_->Capability(ctx, scope);
  if (!got) return errors::Fail(got.error());
  coord::Capability cap = *got;
  cap.volume_id = scope.volume_id;
  cap.object_store_id = scope.object_store_id;
  if (cap.supported || cap.backend.empty()) cap.backend = coord::kBackendRPC;
  wire::GetCoordinatorCapabilityResponse r;
  r.capability = records::NewCoordinatorCapability(cap);
  return r;
}

Error ProxyVolume::WatchCoordinatorEvents(
    const wire::WatchCoordinatorEventsRequest& in,
    const std::shared_ptr<wire::VRPCProxyVolume_WatchCoordinatorEventsStream>& strm) {
  const Context& ctx = strm->Context();
  auto watch = vol_->Watch(ctx, ScopeOf(in.scope.get()), in.after_generation);
  if (!watch) return watch.error();
  struct Closer {
    coord::WatchPtr w;
    ~Closer() { w->Close(); }
  } closer{*watch};
  if (Error err = strm->Send(wire::WatchCoordinatorEventsResponse())) return err;
  for (;;) {
    auto ev = (*watch)->Events().Recv(ctx);
    if (!ev) return ev.error();
    if (!*ev) return nullptr;
    wire::WatchCoordinatorEventsResponse r;
    r.event = records::NewCoordinatorEvent(**ev);
    if (Error err = strm->Send(r)) return err;
  }
}

Result<wire::GetCoordinatorSnapshotResponse> ProxyVolume::GetCoordinatorSnapshot(
    const Context& ctx, const wire::GetCoordinatorSnapshotRequest& in) {
  auto snap = vol_->Snapshot(ctx, ScopeOf(in.scope.get()));
  if (!snap) return errors::Fail(snap.error());
  wire::GetCoordinatorSnapshotResponse r;
  if (auto rec = records::NewCoordinatorSnapshot(&*snap)) r.snapshot = std::move(*rec);
  return r;
}

template <class Strm>
Error ProxyVolume::HoldLease(const Context& ctx, coord::LeasePtr lease, Strm& strm) {
  const Context no_deadline = base::context::WithoutCancel(ctx);
  auto id = leases_.Add(lease);
  if (!id) {
    lease->Release(no_deadline);
    return id.error();
  }
  struct Giver {
    LeaseTable& t;
    const Context& c;
    const std::string& id;
    ~Giver() { (void)t.Release(c, id); }
  } giver{leases_, no_deadline, *id};
  wire::AcquireCoordinatorWriteLeaseResponse r;
  r.lease_id = *id;
  r.acquired = true;
  if (Error err = strm.Send(r)) return err;
  if (base::wait::Select({ctx.OnDone(), lease->Done().OnClosed()}) == 0) return ctx.Err();
  return lease->Err();
}

Error ProxyVolume::TryAcquireCoordinatorWriteLease(
    const wire::TryAcquireCoordinatorWriteLeaseRequest& in,
    const std::shared_ptr<wire::VRPCProxyVolume_TryAcquireCoordinatorWriteLeaseStream>& strm) {
  const Context& ctx = strm->Context();
  auto lease = vol_->TryAcquireWriteLease(ctx, ScopeOf(in.scope.get()));
  if (!lease) return lease.error();
  if (!*lease) {
    wire::AcquireCoordinatorWriteLeaseResponse none;
    return strm->SendAndClose(&none);
  }
  return HoldLease(ctx, *lease, *strm);
}

Error ProxyVolume::WaitAcquireCoordinatorWriteLease(
    const wire::WaitAcquireCoordinatorWriteLeaseRequest& in,
    const std::shared_ptr<wire::VRPCProxyVolume_WaitAcquireCoordinatorWriteLeaseStream>& strm) {
  const Context& ctx = strm->Context();
  auto lease = vol_->WaitAcquireWriteLease(ctx, ScopeOf(in.scope.get()));
  if (!lease) return lease.error();
  if (!*lease) return coord::ErrLeaseReleased();
  return HoldLease(ctx, *lease, *strm);
}

Result<wire::CoordinatorWriteLeaseSnapshotResponse> ProxyVolume::RefreshCoordinatorWriteLease(
    const Context& ctx, const wire::CoordinatorWriteLeaseRequest& in) {
  auto lease = leases_.Get(in.lease_id);
  if (!lease) return errors::Fail(lease.error());
  auto snap = (*lease)->Refresh(ctx);
  if (!snap) return errors::Fail(snap.error());
  wire::CoordinatorWriteLeaseSnapshotResponse r;
  if (auto rec = records::NewCoordinatorSnapshot(&*snap)) r.snapshot = std::move(*rec);
  return r;
}

Result<wire::CoordinatorWriteLeaseSnapshotResponse> ProxyVolume::PublishCoordinatorWriteLease(
    const Context& ctx, const wire::PublishCoordinatorWriteLeaseRequest& in) {
  auto lease = leases_.Get(in.lease_id);
  if (!lease) return errors::Fail(lease.error());
  auto snap = (*lease)->Publish(ctx, records::ToCoordEvent(in.event.get()));
  if (!snap) return errors::Fail(snap.error());
  wire::CoordinatorWriteLeaseSnapshotResponse r;
  if (auto rec = records::NewCoordinatorSnapshot(&*snap)) r.snapshot = std::move(*rec);
  return r;
}

Result<wire::ReleaseCoordinatorWriteLeaseResponse> ProxyVolume::ReleaseCoordinatorWriteLease(
    const Context& ctx, const wire::CoordinatorWriteLeaseRequest& in) {
  if (Error err = leases_.Release(base::context::WithoutCancel(ctx), in.lease_id)) {
    return errors::Fail(err);
  }
  return wire::ReleaseCoordinatorWriteLeaseResponse();
}

Result<wire::GetPeerPrivResponse> ProxyVolume::GetPeerPriv(const Context& ctx,
                                                           const wire::GetPeerPrivRequest&) {
  if (!opts_.expose_private_key) return errors::Fail(net::peer::ErrNoPrivKey);
  auto peer = vol_->GetPeer(ctx, true);
  if (!peer) return errors::Fail(peer.error());
  auto key = (*peer)->GetPrivKey(ctx);
  if (!key) return errors::Fail(key.error());
  auto text = net::util::confparse::MarshalPrivateKey(key->get());
  if (!text) return errors::Fail(text.error());
  wire::GetPeerPrivResponse r;
  r.priv_key = std::move(*text);
  return r;
}

Result<wire::GetStorageStatsResponse> ProxyVolume::GetStorageStats(
    const Context& ctx, const wire::GetStorageStatsRequest&) {
  auto stats = vol_->GetStorageStats(ctx);
  if (!stats) return errors::Fail(stats.error());
  wire::GetStorageStatsResponse r;
  r.storage_stats = std::move(*stats);
  return r;
}

}  // namespace db::volume::rpc::server
