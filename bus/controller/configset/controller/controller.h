// The config-set controller: keeps the controllers named by applied configuration sets running.
//
// For every config key it keeps one running controller, which runs the key's configuration
// through LoadControllerWithConfig, restarts it when a configuration with a higher revision
// arrives, and stops when no reference to the key is left. Every party that names a key holds a
// reference to it and is told the key's state on every change.
//
// Lock order: the controller's lock, then a running controller's, then a reference's, then a
// resolver's, then the directive controller's. State callbacks run under the reference's lock
// (and, when a running controller pushes a state, under its lock too) and must not call back into
// that reference or running controller.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan/chan.h"
#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/configset/configset.h"
#include "bus/controller/configset/controller/controller.pb.h"
#include "bus/controller/controller.h"

namespace bus::controller::configset::controller {

using base::context::Context;
using base::errors::Error;

inline constexpr const char* kConfigID = "relaygrid/configset";

class Config final : public config::RecordConfig<Config, records::Config> {
 public:
  std::string GetConfigID() const override { return kConfigID; }
};

class RunningController;
class RunningControllerRef;

class Controller final : public ::bus::controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(base::log::Logger le, bus::BusPtr b);

  ::bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context& ctx) override;
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const directive::InstancePtr& inst) override;
  Error Close() override { return nullptr; }

  // A reference to the key, running conf unless the key runs a higher revision. Never fails.
  Result<ReferencePtr> PushControllerConfig(const Context& ctx, const std::string& key,
                                            const ControllerConfigPtr& conf);
  // A reference to the key that keeps it running once a configuration is pushed. Never fails.
  Result<ReferencePtr> AddConfigSetReference(const Context& ctx, const std::string& key);

  // Internal to the package.
  void Wake() { wake_.TrySend(true); }
  bus::BusPtr Bus() const { return bus_.lock(); }

 private:
  const base::log::Logger le_;
  const std::weak_ptr<bus::Bus> bus_;
  const base::chan::Chan<bool> wake_ = base::chan::Chan<bool>::Make(1);
  std::mutex mtx_;
  std::map<std::string, std::shared_ptr<RunningController>> controllers_;
  uint32_t persistent_ref_counter_ = 0;
  std::map<uint32_t, std::shared_ptr<RunningControllerRef>> persistent_refs_;
};

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b);

// Builds the config-set controller from its empty configuration.
class Factory final : public ::bus::controller::Factory {
 public:
  explicit Factory(bus::BusPtr b) : bus_(b) {}
  Result<::bus::controller::ControllerPtr> Construct(
      const Context& ctx, const config::ConfigPtr& conf,
      const ::bus::controller::ConstructOpts& opts) override;
  config::ConfigPtr ConstructConfig() override { return std::make_shared<Config>(); }
  std::string GetConfigID() const override { return kConfigID; }
  std::string GetControllerID() const { return kConfigID; }
  ::bus::controller::Version GetVersion() const override;

 private:
  const std::weak_ptr<bus::Bus> bus_;
};

std::shared_ptr<Factory> NewFactory(bus::BusPtr b);

}  // namespace bus::controller::configset::controller
