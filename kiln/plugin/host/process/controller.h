// The native process host on the controller bus: its configuration, controller and factory.
#pragma once

#include <memory>

#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "kiln/plugin/host/controller/controller.h"
#include "kiln/plugin/host/process/config.pb.h"
#include "kiln/plugin/host/process/host.h"

namespace kiln::plugin::host::process {

inline constexpr const char* kConfigID = "kiln/plugin/host/process";
inline constexpr const char* kControllerID = "kiln/plugin/host/process";
inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kDescription = "plugin host with native processes";

class ProcessConfig final : public bus::config::RecordConfig<ProcessConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return kConfigID; }
  // "state dir: must be absolute path", then "dist dir: must be absolute path".
  Error Validate() const override;
};

struct ProcessHostController {
  std::shared_ptr<controller::Controller> controller;
  std::shared_ptr<ProcessHost> host;
};

// Validates the configuration, builds the host and its plugin-host controller.
Result<ProcessHostController> NewProcessHostController(base::log::Logger le, bus::bus::BusPtr b,
                                                       const Config& conf);

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::plugin::host::process
