// Factory resolution: the resolver controller, which wraps a factory resolver and answers the
// directives with which the rest of the system asks for factories and for running controllers.
#pragma once

#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/wait/wait.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/controller/loader/loader.h"
#include "bus/directive/directive.h"

namespace bus::controller::resolver {

using base::context::Context;
using base::errors::Error;

// Optional capability of a factory resolver: when no factory matches, also a wait channel that
// closes at the next change of the resolver's factories.
class FactoryResolverWatcher {
 public:
  virtual ~FactoryResolverWatcher() = default;
  virtual Result<std::pair<FactoryPtr, base::wait::WaitCh>> GetFactoryMatchingConfigWatch(
      const Context& ctx, const config::ConfigPtr& conf) = 0;
};

// Asks for the configuration constructor of a configuration id. Value: config::Constructor.
class LoadConfigConstructorByID : public directive::DirectiveWithSuperceeds {
 public:
  virtual std::string LoadConfigConstructorByIDConfigID() const = 0;
};
std::shared_ptr<LoadConfigConstructorByID> NewLoadConfigConstructorByID(std::string config_id);

// Asks for the factory that builds a configuration. Value: Factory.
class LoadFactoryByConfig : public directive::DirectiveWithSuperceeds {
 public:
  virtual config::ConfigPtr GetLoadFactoryByConfig() const = 0;
};
std::shared_ptr<LoadFactoryByConfig> NewLoadFactoryByConfig(config::ConfigPtr conf);

// Asks for a running controller for a configuration. Values: loader::ExecControllerValue.
class LoadControllerWithConfig : public directive::DirectiveWithSuperceeds {
 public:
  virtual loader::RetryBackoffCtor GetExecControllerRetryBackoff() const = 0;
  virtual config::ConfigPtr GetLoadControllerConfig() const = 0;
};
std::shared_ptr<LoadControllerWithConfig> NewLoadControllerWithConfig(config::ConfigPtr conf);

// The factory for conf through LoadFactoryByConfig; the caller releases the reference.
Result<std::pair<FactoryPtr, directive::ReferencePtr>> ExLoadFactoryByConfig(
    const Context& ctx, directive::DirectiveController& b, config::ConfigPtr conf);

class Controller;
std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b,
                                          FactoryResolverPtr resolver);

class Controller final : public controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(base::log::Logger le, bus::BusPtr b, FactoryResolverPtr resolver);

  // "relaygrid/resolver/" and the factory resolver's id.
  std::string GetControllerID() const;
  Info GetControllerInfo() const override;
  const FactoryResolverPtr& GetFactoryResolver() const { return resolver_; }
  Error Execute(const Context&) override { return nullptr; }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const directive::InstancePtr& inst) override;
  // Stops every controller started through LoadControllerWithConfig.
  Error Close() override;

  bus::BusPtr Bus() const { return bus_.lock(); }
  const Context& SubContext() const { return sub_ctx_; }
  const base::log::Logger& Logger() const { return le_; }

 private:
  const base::log::Logger le_;
  const std::weak_ptr<bus::Bus> bus_;
  const FactoryResolverPtr resolver_;
  Context sub_ctx_;
  base::context::CancelFunc sub_cancel_;
};

}  // namespace bus::controller::resolver
