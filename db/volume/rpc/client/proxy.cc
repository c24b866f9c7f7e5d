#include "db/volume/rpc/client/proxy.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/blockref.h"
#include "db/volume/rpc/records.h"
#include "net/peer/peer.h"

namespace db::volume::rpc::client {

namespace errors = base::errors;
namespace records = ::volume::rpc;
namespace context = base::context;

const Error& ErrStorePeerPriv() {
  static const Error e = errors::New("cannot update proxy volume private key");
  return e;
}

Error NormalizeCoordError(const Error& err) {
  if (!err) return nullptr;
  const std::string msg = err.Message();
  for (const Error* known : {&coord::ErrUnsupported(), &coord::ErrLeaseReleased(),
                             &coord::ErrStaleGeneration(), &coord::ErrNoScope()}) {
    if (msg == known->Message()) return *known;
  }
  return err;
}

namespace {

// An open watch of the remote coordinator: one task receives the stream's events.
class RemoteWatch final : public coord::Watch {
 public:
  RemoteWatch(std::shared_ptr<wire::VRPCProxyVolume_WatchCoordinatorEventsClient> strm,
              context::CancelFunc cancel)
      : strm_(std::move(strm)), cancel_(std::move(cancel)) {}

  void Start(const std::shared_ptr<RemoteWatch>& self) {
    base::task::Start([self] { self->Receive(); });
  }

  Error Close() override {
    if (close_once_.exchange(true)) return nullptr;
    cancel_();
    closing_.Close();
    strm_->Close();
    done_.Wait();
    return nullptr;
  }
  const base::chan::Chan<coord::Event>& Events() const override { return events_; }

 private:
  void Receive() {
    for (;;) {
      auto r = strm_->Recv();
      if (!r) break;
      coord::Event ev = records::ToCoordEvent(r->event.get());
      bool sent = false;
      auto send = events_.OnSend(ev, sent);
      if (base::wait::Select({send, closing_.OnClosed()}) != 0 || !sent) break;
    }
    events_.Close();
    done_.Close();
  }

  std::shared_ptr<wire::VRPCProxyVolume_WatchCoordinatorEventsClient> strm_;
  context::CancelFunc cancel_;
  base::chan::Chan<coord::Event> events_ = base::chan::Chan<coord::Event>::Make(16);
  base::wait::WaitCh closing_ = base::wait::WaitCh::Make();
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
  std::atomic<bool> close_once_{false};
};

// A lease held through an open acquire stream; the stream's end is the lease's loss.
class RemoteLease final : public coord::WriteLease {
 public:
  RemoteLease(std::shared_ptr<wire::VRPCProxyVolumeClient> client, context::CancelFunc cancel,
              std::string id)
      : client_(std::move(client)), cancel_(std::move(cancel)), id_(std::move(id)) {}

  template <class Strm>
  void WatchStream(const std::shared_ptr<RemoteLease>& self, std::shared_ptr<Strm> strm) {
    base::task::Start([self, strm] {
      for (;;) {
        auto r = strm->Recv();
        if (!r) {
          self->MarkLost(r.error());
          return;
        }
      }
    });
  }

  const base::wait::WaitCh& Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mtx_);
    return loss_;
  }
  Result<coord::Snapshot> Publish(const Context& ctx, const coord::Event& event) override {
    wire::PublishCoordinatorWriteLeaseRequest req;
    req.lease_id = id_;
    req.event = records::NewCoordinatorEvent(event);
    auto r = client_->PublishCoordinatorWriteLease(ctx, req);
    if (!r) return errors::Fail(NormalizeCoordError(r.error()));
    return records::ToCoordSnapshot(r->snapshot.get()).value_or(coord::Snapshot());
  }
  Result<coord::Snapshot> Refresh(const Context& ctx) override {
    wire::CoordinatorWriteLeaseRequest req;
    req.lease_id = id_;
    auto r = client_->RefreshCoordinatorWriteLease(ctx, req);
    if (!r) return errors::Fail(NormalizeCoordError(r.error()));
    return records::ToCoordSnapshot(r->snapshot.get()).value_or(coord::Snapshot());
  }
  Error Release(const Context& ctx) override {
    bool lost;
    {
      std::lock_guard lock(mtx_);
      if (released_) return nullptr;
      released_ = true;
      lost = static_cast<bool>(loss_);
      if (!lost) done_.Close();
    }
    cancel_();
    if (lost) return nullptr;
    wire::CoordinatorWriteLeaseRequest req;
    req.lease_id = id_;
    auto r = client_->ReleaseCoordinatorWriteLease(context::WithoutCancel(ctx), req);
    return r ? nullptr : NormalizeCoordError(r.error());
  }

  void MarkLost(const Error& err) {
    {
      std::lock_guard lock(mtx_);
      if (released_ || loss_) return;
      loss_ = err ? err : coord::ErrLeaseReleased();
      done_.Close();
    }
    cancel_();
  }

 private:
  std::shared_ptr<wire::VRPCProxyVolumeClient> client_;
  context::CancelFunc cancel_;
  const std::string id_;
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
  mutable std::mutex mtx_;
  bool released_ = false;
  Error loss_;
};

}  // namespace

Result<coord::Capability> RemoteCoordinator::Capability(const Context& ctx, const coord::Scope& scope) {
  wire::GetCoordinatorCapabilityRequest req;
  req.scope = records::NewCoordinatorScope(scope);
  auto r = client_->GetCoordinatorCapability(ctx, req);
  if (!r) return errors::Fail(NormalizeCoordError(r.error()));
  auto cap = records::ToCoordCapability(r->capability.get());
  if (!cap) return unsupported_.Capability(ctx, scope);
  if (cap->supported) cap->detects_loss = true;
  return *cap;
}

Result<coord::Snapshot> RemoteCoordinator::Snapshot(const Context& ctx, const coord::Scope& scope) {
  wire::GetCoordinatorSnapshotRequest req;
  req.scope = records::NewCoordinatorScope(scope);
  auto r = client_->GetCoordinatorSnapshot(ctx, req);
  if (!r) return errors::Fail(NormalizeCoordError(r.error()));
  // No snapshot from the server is an empty one here.
  return records::ToCoordSnapshot(r->snapshot.get()).value_or(coord::Snapshot());
}

Result<coord::WatchPtr> RemoteCoordinator::Watch(const Context& ctx, const coord::Scope& scope,
                                           uint64_t since) {
  auto [wctx, cancel] = context::WithCancel(ctx);
  wire::WatchCoordinatorEventsRequest req;
  req.scope = records::NewCoordinatorScope(scope);
  req.after_generation = since;
  auto strm = client_->WatchCoordinatorEvents(wctx, req);
  if (!strm) {
    cancel();
    return errors::Fail(NormalizeCoordError(strm.error()));
  }
  // The server confirms the watch with an empty first response.
  if (auto first = (*strm)->Recv(); !first) {
    cancel();
    (*strm)->Close();
    return errors::Fail(NormalizeCoordError(first.error()));
  }
  auto w = std::make_shared<RemoteWatch>(*strm, cancel);
  w->Start(w);
  return coord::WatchPtr(w);
}

template <class Open>
Result<coord::LeasePtr> RemoteCoordinator::Acquire(const Context& ctx, bool wait, Open&& open) {
  // Once held, the lease outlives the call that acquired it: the stream runs on a context of its
  // own that the caller's end cancels only until then.
  auto [sctx, cancel] = context::WithCancel(context::WithoutCancel(ctx));
  context::StopFunc stop = context::AfterFunc(ctx, [cancel] { cancel(); });
  auto strm = open(sctx);
  if (!strm) {
    stop();
    cancel();
    return errors::Fail(NormalizeCoordError(strm.error()));
  }
  auto first = (*strm)->Recv();
  if (!first) {
    stop();
    cancel();
    (*strm)->Close();
    if (Error err = ctx.Err()) return errors::Fail(err);
    return errors::Fail(wait ? NormalizeCoordError(first.error()) : first.error());
  }
  if (!wait && !first->acquired) {
    stop();
    cancel();
    (*strm)->Close();
    return coord::LeasePtr();
  }
  if (!stop()) {
    cancel();
    (*strm)->Close();
    return errors::Fail(ctx.Err() ? ctx.Err() : context::Canceled());
  }
  auto lease = std::make_shared<RemoteLease>(client_, cancel, first->lease_id);
  lease->WatchStream(lease, *strm);
  return coord::LeasePtr(lease);
}

Result<coord::LeasePtr> RemoteCoordinator::TryAcquireWriteLease(const Context& ctx,
                                                          const coord::Scope& scope) {
  wire::TryAcquireCoordinatorWriteLeaseRequest req;
  req.scope = records::NewCoordinatorScope(scope);
  return Acquire(ctx, false, [&](const Context& c) {
    return client_->TryAcquireCoordinatorWriteLease(c, req);
  });
}

Result<coord::LeasePtr> RemoteCoordinator::WaitAcquireWriteLease(const Context& ctx,
                                                           const coord::Scope& scope) {
  wire::WaitAcquireCoordinatorWriteLeaseRequest req;
  req.scope = records::NewCoordinatorScope(scope);
  return Acquire(ctx, true, [&](const Context& c) {
    return client_->WaitAcquireCoordinatorWriteLease(c, req);
  });
}

// ---- The volume ----

ServiceClients NewServiceClients(const std::shared_ptr<::rpc::vrpc::Client>& cc) {
  return {wire::NewVRPCProxyVolumeClient(cc), ::block::rpc::NewVRPCBlockStoreClient(cc),
          ::bucket::store::rpc::NewVRPCBucketStoreClient(cc),
          ::object::rpc::NewVRPCObjectStoreClient(cc), ::block::gc::rpc::NewVRPCRefGraphClient(cc)};
}

ProxyVolume::ProxyVolume(VolumeInfo info, net::peer::PeerPtr peer, ServiceClients clients)
    : info_(std::move(info)),
      peer_(std::move(peer)),
      clients_(std::move(clients)),
      coord_(clients_.proxy_volume) {
  blocks_ = std::make_shared<block::rpc::client::BlockStore>(
      clients_.block_store, ResolveHashType(info_.hash_type), false);
  buckets_ = bucket::store::rpc::client::NewBucketStore(clients_.bucket_store);
  objects_ = object::rpc::client::NewObjectStore(clients_.object_store);
  if (clients_.ref_graph) {
    ref_graph_ = std::make_shared<block::gc::rpc::client::RefGraph>(clients_.ref_graph);
  }
}

Result<std::shared_ptr<ProxyVolume>> NewProxyVolume(const VolumeInfo* info,
                                                    ServiceClients clients) {
  auto peer = ParseToPeer(info);
  if (!peer) return errors::Fail(peer.error());
  return std::make_shared<ProxyVolume>(info ? *info : VolumeInfo(), *peer, std::move(clients));
}

Result<block::ReadOperation> ProxyVolume::BeginReadOperation(const Context&) {
  // Reads of the operation go through this volume, which checks them.
  return block::ReadOperation{shared_from_this(), [] {}};
}

Result<std::optional<std::string>> ProxyVolume::GetBlock(const Context& ctx,
                                                         const block::BlockRef& ref) {
  auto data = blocks_->GetBlock(ctx, ref);
  if (data && *data) {
    if (Error err = block::VerifyData(&ref, **data, true)) return errors::Fail(err);
  }
  return data;
}

Result<std::optional<block::StoredBlock>> ProxyVolume::GetStoredBlock(const Context& ctx,
                                                                      const block::BlockRef& ref) {
  auto stored = blocks_->GetStoredBlock(ctx, ref);
  if (stored && *stored) {
    if (Error err = block::VerifyData(&ref, (*stored)->Data, true)) return errors::Fail(err);
  }
  return stored;
}

Result<bool> ProxyVolume::GetBlockExists(const Context& ctx, const block::BlockRef& ref) {
  return blocks_->GetBlockExists(ctx, ref);
}
Result<std::vector<bool>> ProxyVolume::GetBlockExistsBatch(const Context& ctx,
                                                           std::span<const block::BlockRef> refs) {
  return blocks_->GetBlockExistsBatch(ctx, refs);
}
net::hash::HashType ProxyVolume::GetHashType() const { return blocks_->GetHashType(); }
block::StoreFeature ProxyVolume::GetSupportedFeatures() const {
  return blocks_->GetSupportedFeatures();
}
Result<block::PutResult> ProxyVolume::PutBlock(const Context& ctx, std::string_view data,
                                               const block::PutOpts* opts) {
  return blocks_->PutBlock(ctx, data, opts);
}
Result<std::vector<bool>> ProxyVolume::PutBlockBatch(
    const Context& ctx, std::span<const block::PutBatchEntry> entries) {
  return blocks_->PutBlockBatch(ctx, entries);
}
Error ProxyVolume::RmBlock(const Context& ctx, const block::BlockRef& ref) {
  return blocks_->RmBlock(ctx, ref);
}
Result<std::optional<block::BlockStat>> ProxyVolume::StatBlock(const Context& ctx,
                                                               const block::BlockRef& ref) {
  return blocks_->StatBlock(ctx, ref);
}
Result<bool> ProxyVolume::Sync(const Context& ctx) { return blocks_->Sync(ctx); }

Result<object::store::Access> ProxyVolume::AccessObjectStore(const Context& ctx,
                                                             std::string_view id,
                                                             std::function<void()> released) {
  return objects_->AccessObjectStore(ctx, id, std::move(released));
}
Error ProxyVolume::DeleteObjectStore(const Context& ctx, std::string_view id) {
  return objects_->DeleteObjectStore(ctx, id);
}
Result<bucket::store::AppliedConfig> ProxyVolume::ApplyBucketConfig(const Context& ctx,
                                                                    const bucket::Config& conf) {
  return buckets_->ApplyBucketConfig(ctx, conf);
}
Result<std::optional<bucket::Config>> ProxyVolume::GetBucketConfig(const Context& ctx,
                                                                   std::string_view id) {
  return buckets_->GetBucketConfig(ctx, id);
}
Result<std::optional<bucket::BucketInfo>> ProxyVolume::GetBucketInfo(const Context& ctx,
                                                                     std::string_view id) {
  return buckets_->GetBucketInfo(ctx, id);
}
Result<std::vector<bucket::BucketInfo>> ProxyVolume::ListBucketInfo(const Context& ctx,
                                                                    const re2::RE2* re) {
  return buckets_->ListBucketInfo(ctx, re);
}

Result<net::peer::PeerPtr> ProxyVolume::GetPeer(const Context& ctx, bool with_priv) {
  if (!with_priv) return peer_;
  auto r = clients_.proxy_volume->GetPeerPriv(ctx, wire::GetPeerPrivRequest());
  if (!r) return errors::Fail(r.error());
  if (Error err = records::Validate(&*r)) return errors::Fail(err);
  auto key = records::ParsePrivKey(&*r);
  if (!key) return errors::Fail(key.error());
  return net::peer::NewPeer(*key);
}

Result<net::crypto::PrivKeyPtr> ProxyVolume::LoadPeerPriv(const Context& ctx) {
  auto peer = GetPeer(ctx, true);
  if (!peer) return errors::Fail(peer.error());
  return (*peer)->GetPrivKey(ctx);
}

Error ProxyVolume::StorePeerPriv(const Context&, const net::crypto::PrivKey&) {
  return ErrStorePeerPriv();
}

Result<StorageStats> ProxyVolume::GetStorageStats(const Context& ctx) {
  auto r = clients_.proxy_volume->GetStorageStats(ctx, wire::GetStorageStatsRequest());
  if (!r) return errors::Fail(r.error());
  return r->storage_stats.value_or_default();
}

}  // namespace db::volume::rpc::client
