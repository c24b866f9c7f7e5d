// The forward-RPC-service controller: answers service lookups that match its patterns by loading
// one plugin and forwarding, through the plugin's access service, to the services the plugin
// says it has. Service and server ids go to the plugin unchanged.
#pragma once

#include <memory>
#include <string>

#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "kiln/plugin/forward-rpc-service/forward.pb.h"
#include "rpc/access/access.h"

namespace kiln::plugin::forward_rpc_service {

using base::context::Context;
using base::errors::Error;

inline constexpr const char* kConfigID = "kiln/plugin/forward-rpc-service";
inline constexpr const char* kControllerID = "kiln/plugin/forward-rpc-service";
inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kDescriptionPrefix = "forwards rpc calls to plugin: ";

class ForwardConfig final : public bus::config::RecordConfig<ForwardConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return kConfigID; }
  // A plugin id, patterns that compile, a backoff of a known kind (unset allowed).
  Error Validate() const override;
};

// Builds the access client controller over the configured plugin's access service.
base::errors::Result<std::shared_ptr<rpc::access::ClientController>> NewController(
    std::optional<base::log::Logger> le, bus::bus::BusPtr b, const Config& conf);

// Loads the plugin, waits for it to run and gives a client of its access service; the release
// function lets the plugin go.
std::tuple<std::shared_ptr<rpc::access::AccessClient>, rpc::access::ReleaseFn, Error>
PluginLoadAccessClient(const Context& ctx, bus::directive::DirectiveController& b,
                       const std::string& plugin_id, rpc::access::ReleaseFn released);

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::plugin::forward_rpc_service
