// The controller a plugin host runs in: it runs the host's own work, answers LookupPluginHost
// and LookupRoot for the host's platform, and copies the host's log entries into its root's log
// hub while it lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "kiln/plugin/host/root/root.h"

namespace kiln::plugin::host::controller {

using base::context::Context;
using base::errors::Error;

class Controller final : public bus::controller::Controller {
 public:
  // Builds the host's root and reads its platform id once.
  Controller(base::log::Logger le, bus::bus::BusPtr b, std::optional<bus::controller::Info> info,
             root::PluginHostPtr host);

  bus::controller::Info GetControllerInfo() const override;
  const root::PluginHostPtr& GetPluginHost() const { return host_; }
  const root::RootPtr& GetHostRoot() const { return root_; }
  // Logs "starting plugin host" and runs the host.
  Error Execute(const Context& ctx) override;
  // LookupPluginHost and LookupRoot of no platform or of this host's platform: one value each.
  base::errors::Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  // Detaches the root's log hub from the host's logger, once.
  Error Close() override;

 private:
  const base::log::Logger le_;
  const bus::bus::BusPtr bus_;
  const std::optional<bus::controller::Info> info_;
  const root::PluginHostPtr host_;
  const root::RootPtr root_;
  const std::string platform_id_;
  std::mutex mu_;
  // Copies the host's log entries into the root's hub until Close.
  std::function<void()> release_hook_;
};

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::bus::BusPtr b,
                                          std::optional<bus::controller::Info> info,
                                          root::PluginHostPtr host);

}  // namespace kiln::plugin::host::controller
