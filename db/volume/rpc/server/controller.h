// "mirel/volume/rpc/server": serves the volumes of this process that its configuration admits
// through the volume access service, found on the bus with LookupRpcService. Each admitted
// volume is looked up once, served through one proxy volume on a per-volume mux while calls for it
// are open and for the release delay after the last one.
//
// A controller that exposes the volumes' private keys answers only lookups that name its
// configured server id.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "db/volume/rpc/rpc.pb.h"
#include "db/volume/rpc/server/proxy.h"
#include "db/volume/rpc/server/server.pb.h"
#include "rpc/rpcstream/rpcstream.h"
#include "util/keyed/keyed_refcount.h"

namespace db::volume::rpc::server {

inline constexpr std::string_view kConfigID = "mirel/volume/rpc/server";
inline constexpr std::string_view kVersion = "0.0.1";

using Config = ::volume::rpc::server::Config;

// "service id empty"
const Error& ErrServiceIDEmpty();
// "volume id regex or volume id list is set"
const Error& ErrNoVolumeIDs();
// "volume id cannot be empty"
const Error& ErrEmptyVolumeID();
// "unknown volume id"
const Error& ErrUnknownVolumeID();
// "expose_private_key needs a server id"
const Error& ErrExposeWithoutServerID();

Error Validate(const Config* conf);
// 1 second for empty text; a negative delay counts as its absolute value.
Result<std::chrono::nanoseconds> ParseReleaseDelay(const Config& conf);

class ServerConfig final : public bus::config::RecordConfig<ServerConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return server::Validate(&rec); }
};

class Controller final : public bus::controller::Controller,
                         public ::rpc::vrpc::Invoker,
                         public wire::VRPCAccessVolumesServer,
                         public std::enable_shared_from_this<Controller> {
 public:
  struct Tracker;
  using TrackerPtr = std::shared_ptr<Tracker>;

  Controller(base::log::Logger le, std::shared_ptr<bus::directive::DirectiveController> b,
             Config conf, std::shared_ptr<const re2::RE2> re, std::chrono::nanoseconds delay);
  // Registers the access service on the controller's mux; called once by NewController.
  Error Init();

  bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  Error Close() override { return nullptr; }

  ::rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                         const std::shared_ptr<::rpc::vrpc::Stream>& strm) override;

  Error WatchVolumeInfo(const wire::WatchVolumeInfoRequest& in,
                        const std::shared_ptr<wire::VRPCAccessVolumes_WatchVolumeInfoStream>& strm)
      override;
  Error VolumeRpc(const std::shared_ptr<wire::VRPCAccessVolumes_VolumeRpcStream>& strm) override;

  ::rpc::rpcstream::InvokerLookup GetRpcStreamMux(const Context& ctx, const std::string& volume_id);
  bool CheckVolumeID(std::string_view id) const;

 private:
  using Set = util::keyed::KeyedRefCount<std::string, TrackerPtr>;

  const base::log::Logger le_;
  const std::shared_ptr<bus::directive::DirectiveController> bus_;
  const Config conf_;
  const std::shared_ptr<const re2::RE2> re_;
  const std::shared_ptr<::rpc::vrpc::Mux> mux_;
  std::shared_ptr<Set> trackers_;
};

Result<std::shared_ptr<Controller>> NewController(
    base::log::Logger le, std::shared_ptr<bus::directive::DirectiveController> b,
    const Config& conf);

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b);

}  // namespace db::volume::rpc::server
