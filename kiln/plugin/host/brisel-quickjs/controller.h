// The JavaScript plugin host as a bus controller: its configuration, factory and the plugin host
// controller that answers LookupPluginHost for "js".
#pragma once

#include <memory>
#include <tuple>

#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "kiln/plugin/host/brisel-quickjs/config.pb.h"
#include "kiln/plugin/host/brisel-quickjs/host.h"
#include "kiln/plugin/host/controller/controller.h"

namespace kiln::plugin::host::brisel_quickjs {

inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kDescription = "plugin host with QuickJS running as WASI in Brisel";

class HostConfig final : public bus::config::RecordConfig<HostConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kControllerId); }
  // "cache_dir must be an absolute path" for a relative cache_dir; empty is valid.
  Error Validate() const override;
};

std::tuple<std::shared_ptr<controller::Controller>, std::shared_ptr<BriselQuickJsHost>, Error>
NewBriselQuickJsHostController(base::log::Logger le, bus::bus::BusPtr b, const Config& conf);

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::plugin::host::brisel_quickjs
