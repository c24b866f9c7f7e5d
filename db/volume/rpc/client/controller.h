// "mirel/volume/rpc/client": uses volumes that another process serves ("mirel/volume/rpc/server")
// as volumes of this bus. A volume directive naming an admitted id starts a tracker for the remote
// volume: it finds an RPC client for the access service on the bus, watches the remote volume's
// information and, while the volume exists, runs a volume controller over a ProxyVolume, which
// then answers the volume directives as a local volume's controller does. A failed connection
// takes that controller down and is retried with backoff.
//
//   auto c = NewController(le, bus, conf).value();
//   auto [vc, release] = c->LoadProxyVolume(ctx, "remote-vol").value();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/volume/controller/controller.h"
#include "db/volume/rpc/client/client.pb.h"
#include "db/volume/rpc/client/proxy.h"
#include "util/backoff/backoff.h"
#include "util/ccontainer/ccontainer.h"
#include "util/keyed/keyed_refcount.h"

namespace db::volume::rpc::client {

inline constexpr std::string_view kConfigID = "mirel/volume/rpc/client";
inline constexpr std::string_view kVersion = "0.0.1";
inline constexpr std::string_view kVolumeControllerID = "mirel/volume/rpc/client-volume-controller";

using Config = ::volume::rpc::client::Config;
using VolumeAliases = ::volume::rpc::client::VolumeAliases;

// "service id empty"
const Error& ErrServiceIDEmpty();
// "volume id does not match this rpc client"
const Error& ErrVolumeIDMismatch();

Error Validate(const Config* conf);
// None for an empty expression.
Result<std::shared_ptr<const re2::RE2>> ParseVolumeIdRe(const Config& conf);
// 1 second for empty text; the parsed duration otherwise (its sign is the caller's to drop).
Result<std::chrono::nanoseconds> ParseReleaseDelay(const Config& conf);
// The reconnection timer: the configured one, or 250 ms doubling up to 5 s without limit.
std::unique_ptr<util::backoff::BackOff> BuildReconnectBackoff(const Config& conf);

class ClientConfig final : public bus::config::RecordConfig<ClientConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return client::Validate(&rec); }
};

// The volume controller of one remote volume: the generic volume controller over a ProxyVolume,
// with the service clients it was built from.
class ProxyVolumeController final : public volume::Controller {
 public:
  ProxyVolumeController(volume::controller::ControllerPtr ctrl, VolumeInfo info,
                        ServiceClients clients)
      : ctrl_(std::move(ctrl)), info_(std::move(info)), clients_(std::move(clients)) {}

  std::string GetID() const { return info_.volume_id; }
  const VolumeInfo& GetVolumeInfo() const { return info_; }
  const std::shared_ptr<wire::VRPCProxyVolumeClient>& GetVolumeClient() const {
    return clients_.proxy_volume;
  }
  const std::shared_ptr<::block::rpc::VRPCBlockStoreClient>& GetBlockStoreClient() const {
    return clients_.block_store;
  }
  const std::shared_ptr<::bucket::store::rpc::VRPCBucketStoreClient>& GetBucketStoreClient()
      const {
    return clients_.bucket_store;
  }
  const std::shared_ptr<::object::rpc::VRPCObjectStoreClient>& GetObjectStoreClient() const {
    return clients_.object_store;
  }
  block::StorePtr GetHeldStore() const { return ctrl_->GetHeldStore(); }

  bus::controller::Info GetControllerInfo() const override { return ctrl_->GetControllerInfo(); }
  Error Execute(const Context& ctx) override { return ctrl_->Execute(ctx); }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override {
    return ctrl_->HandleDirective(ctx, inst);
  }
  Error Close() override {
    (void)ctrl_->Close();
    return nullptr;
  }
  Result<VolumePtr> GetVolume(const Context& ctx) override { return ctrl_->GetVolume(ctx); }
  Result<BucketAPI> BuildBucketAPI(const Context& ctx, std::string_view bucket_id) override {
    return ctrl_->BuildBucketAPI(ctx, bucket_id);
  }

 private:
  const volume::controller::ControllerPtr ctrl_;
  const VolumeInfo info_;
  const ServiceClients clients_;
};

// The controller for info with aliases, whose volume is the ProxyVolume over clients. It starts
// no peer controller and no collection (the serving process collects).
std::shared_ptr<ProxyVolumeController> NewProxyVolumeController(bus::bus::Bus& b,
                                                                base::log::Logger le,
                                                                const VolumeInfo& info,
                                                                std::vector<std::string> aliases,
                                                                ServiceClients clients);

class Controller final : public bus::controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  // One tracked remote volume: the volume controller the running attempt made ready, or none.
  struct Tracker {
    util::ccontainer::CContainer<std::shared_ptr<ProxyVolumeController>> cell;
  };
  using TrackerPtr = std::shared_ptr<Tracker>;
  using Set = util::keyed::KeyedRefCount<std::string, TrackerPtr>;

  Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf,
             std::shared_ptr<const re2::RE2> re, std::chrono::nanoseconds delay);

  bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  Error Close() override { return nullptr; }

  struct Loaded {
    std::shared_ptr<ProxyVolumeController> controller;
    // Runs its body once.
    std::function<void()> release;
  };
  // Waits for the volume controller of an admitted id and keeps it until release is called.
  Result<Loaded> LoadProxyVolume(const Context& ctx, const std::string& volume_id);

  // The remote volume id that id stands for, and whether it is admitted.
  std::pair<std::string, bool> CheckVolumeID(const std::string& id) const;

  // A reference on the tracker of a remote volume id and the tracker; for the resolvers.
  std::pair<std::shared_ptr<Set::Ref>, TrackerPtr> AddRef(const std::string& remote_id);
  const base::log::Logger& logger() const { return le_; }

 private:
  std::vector<bus::directive::ResolverPtr> ResolveIDs(const bus::directive::InstancePtr& inst,
                                                      const std::vector<std::string>& ids);

  const base::log::Logger le_;
  const bus::bus::BusPtr bus_;
  const Config conf_;
  const std::shared_ptr<const re2::RE2> re_;
  std::shared_ptr<Set> trackers_;
  std::vector<std::shared_ptr<Set::Ref>> startup_refs_;
};

Result<std::shared_ptr<Controller>> NewController(base::log::Logger le, bus::bus::BusPtr b,
                                                  const Config& conf);

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace db::volume::rpc::client
