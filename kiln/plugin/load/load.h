// The plugin load controller: keeps the configured plugins wanted (one LoadPlugin directive
// each) for as long as it runs. It waits for nothing and answers no directives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/bus/bus_controller.h"
#include "bus/config/config.h"
#include "kiln/plugin/load/load.pb.h"

namespace kiln::plugin::load {

using base::context::Context;
using base::errors::Error;

inline constexpr const char* kConfigID = "kiln/plugin/load";
inline constexpr const char* kControllerID = "kiln/plugin/load";
inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kDescription = "load plugin";

class LoadConfig final : public bus::config::RecordConfig<LoadConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return kConfigID; }
  // At least one id after cleaning up, each a valid plugin id.
  Error Validate() const override;
};

std::shared_ptr<LoadConfig> NewConfig();
// plugin_id and plugin_ids trimmed, sorted, de-duplicated, without the empty id.
std::vector<std::string> CleanupPluginIds(const Config& conf);

class Controller final : public bus::bus::BusController<LoadConfig> {
 public:
  explicit Controller(bus::bus::BusController<LoadConfig> base)
      : BusController(std::move(base)) {}
  // Adds one LoadPlugin per plugin id, holds the references until ctx ends, then releases them.
  Error Execute(const Context& ctx) override;
};

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::plugin::load
