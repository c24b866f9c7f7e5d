// The plugin hosts every distribution runs, started on its bus from configuration: the native
// process host, and the JavaScript host beside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "kiln/plugin/host/controller/controller.h"

namespace kiln::plugin::host::defaults {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The running default hosts, each a plugin-host controller.
struct PluginHostController {
  std::shared_ptr<controller::Controller> ProcessHost;
  std::shared_ptr<controller::Controller> QuickjsHost;
};

// The factories of the default hosts, in order: the native process host first.
using FactoryCtor = std::function<bus::controller::FactoryPtr(bus::bus::BusPtr)>;
std::vector<FactoryCtor> FactoryCtors();

struct StartedHosts {
  PluginHostController hosts;
  // Stops the hosts: the JavaScript host first, the native process host second. Runs once.
  std::function<void()> release;
};

// Runs the default hosts on the bus through its loader and waits until each runs; when one
// fails, every host started so far is stopped again before the error returns.
Result<StartedHosts> StartPluginHost(const Context& ctx, const bus::bus::BusPtr& b,
                                     const std::string& state_dir, const std::string& dist_dir);

}  // namespace kiln::plugin::host::defaults
