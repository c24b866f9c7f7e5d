// The generic base controller and factory with which simple controllers are declared.
//
// A concrete controller holds a BusController of its configuration type, which supplies its
// identity and do-nothing defaults for the Controller operations; it replaces those it needs.
// BusFactory is a complete factory built from a configuration id, a version and two functions;
// it checks the type of the configuration it is given before it builds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"

namespace bus::bus {

template <class T>
class BusController : public controller::Controller {
 public:
  BusController(std::optional<base::log::Logger> le, BusPtr b, std::shared_ptr<T> conf,
                std::string controller_id, controller::Version version, std::string descrip)
      : le_(std::move(le)),
        bus_(std::move(b)),
        conf_(std::move(conf)),
        controller_id_(std::move(controller_id)),
        version_(std::move(version)),
        descrip_(std::move(descrip)) {}

  Error Close() override { return nullptr; }
  // Returns at once, so the controller stays attached and answers directives.
  Error Execute(const Context&) override { return nullptr; }
  controller::Info GetControllerInfo() const override {
    return controller::NewInfo(controller_id_, version_, descrip_);
  }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr&) override {
    return std::vector<directive::ResolverPtr>{};
  }

  const BusPtr& GetBus() const { return bus_; }
  const std::shared_ptr<T>& GetConfig() const { return conf_; }
  // The logger handed to the factory, or a plain one when it was given none.
  base::log::Logger GetLogger() const { return le_ ? *le_ : base::log::Logger(); }

 private:
  std::optional<base::log::Logger> le_;
  BusPtr bus_;
  std::shared_ptr<T> conf_;
  std::string controller_id_;
  controller::Version version_;
  std::string descrip_;
};

template <class T, class C = controller::Controller>
class BusFactory final : public controller::Factory {
 public:
  using NewConfigFn = std::function<std::shared_ptr<T>()>;
  using NewControllerFn = std::function<Result<std::shared_ptr<C>>(std::optional<base::log::Logger>,
                                                                   BusPtr, std::shared_ptr<T>)>;

  BusFactory(BusPtr b, std::string config_id, controller::Version version, NewConfigFn new_config,
             NewControllerFn new_controller)
      : bus_(std::move(b)),
        config_id_(std::move(config_id)),
        version_(std::move(version)),
        new_config_(std::move(new_config)),
        new_controller_(std::move(new_controller)) {}

  Result<controller::ControllerPtr> Construct(const Context&, const config::ConfigPtr& conf,
                                              const controller::ConstructOpts& opts) override {
    if (conf && typeid(*conf) == typeid(T)) {
      auto built = new_controller_(opts.Logger, bus_, std::static_pointer_cast<T>(conf));
      if (!built) return base::errors::Fail(built.error());
      return controller::ControllerPtr(std::move(*built));
    }
    const std::string got = conf ? conf->GetConfigID() : std::string();
    if (got == config_id_) {
      return base::errors::Fail(base::errors::Errorf(
          "config has the expected id {} but is not of the factory's config type", config_id_));
    }
    return base::errors::Fail(
        base::errors::Errorf("config has unexpected id: expected {} got {}", config_id_, got));
  }
  config::ConfigPtr ConstructConfig() override { return new_config_(); }
  std::string GetConfigID() const override { return config_id_; }
  controller::Version GetVersion() const override { return version_; }

 private:
  const BusPtr bus_;
  const std::string config_id_;
  const controller::Version version_;
  const NewConfigFn new_config_;
  const NewControllerFn new_controller_;
};

template <class T, class C = controller::Controller>
std::shared_ptr<BusFactory<T, C>> NewBusFactory(
    BusPtr b, std::string config_id, controller::Version version,
    typename BusFactory<T, C>::NewConfigFn new_config,
    typename BusFactory<T, C>::NewControllerFn new_controller) {
  return std::make_shared<BusFactory<T, C>>(std::move(b), std::move(config_id), std::move(version),
                                            std::move(new_config), std::move(new_controller));
}

// A factory whose controllers are built by ctor from a BusController base with the given
// identity.
template <class T, class C>
std::shared_ptr<BusFactory<T, C>> NewBusControllerFactory(
    BusPtr b, std::string config_id, std::string controller_id, controller::Version version,
    std::string descrip, typename BusFactory<T, C>::NewConfigFn new_config,
    std::function<Result<std::shared_ptr<C>>(BusController<T>)> ctor) {
  return NewBusFactory<T, C>(
      std::move(b), std::move(config_id), version, std::move(new_config),
      [controller_id = std::move(controller_id), version, descrip = std::move(descrip),
       ctor = std::move(ctor)](std::optional<base::log::Logger> le, BusPtr bus,
                               std::shared_ptr<T> conf) {
        return ctor(BusController<T>(std::move(le), std::move(bus), std::move(conf), controller_id,
                                     version, descrip));
      });
}

}  // namespace bus::bus
