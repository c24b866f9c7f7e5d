// The controller loader: turns a factory and a configuration into a running controller and keeps
// it running.
//
// It answers the ExecController directive: its resolver builds the controller, attaches it to the
// bus, publishes the controller's state as values (running, or backing off with the last error
// and the next retry time), and builds and starts it again with an exponential backoff whenever
// it fails. A controller runs only while a reference keeps its ExecController instance alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "util/backoff/backoff.h"

namespace bus::controller::loader {

using base::context::Context;
using base::errors::Error;
using WallTime = std::chrono::system_clock::time_point;

// Makes a retry backoff, or null.
using RetryBackoffCtor = std::function<std::unique_ptr<util::backoff::BackOff>()>;

class ExecController : public directive::DirectiveWithSuperceeds {
 public:
  virtual config::ConfigPtr GetExecControllerConfig() const = 0;
  virtual FactoryPtr GetExecControllerFactory() const = 0;
  virtual RetryBackoffCtor GetExecControllerRetryBackoff() const = 0;
};

// "ExecController" for the factory and configuration: no backoff constructor, default value
// options.
std::shared_ptr<ExecController> NewExecController(FactoryPtr factory, config::ConfigPtr conf);

// The state of a controller run from a configuration.
class ExecControllerValue : public directive::ValueBase {
 public:
  virtual ControllerPtr GetController() const = 0;
  virtual Error GetError() const = 0;
  // When the next attempt is due; the zero time when none is scheduled.
  virtual WallTime GetNextRetryTimestamp() const = 0;
  virtual WallTime GetUpdatedTimestamp() const = 0;
};

std::shared_ptr<ExecControllerValue> NewExecControllerValue(WallTime updated, WallTime retry,
                                                            ControllerPtr ctrl, Error err);

// The loader controller ("relaygrid/loader").
class Controller;
std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b);
// As NewController, measuring run times with clock (tests).
std::shared_ptr<Controller> NewControllerWithClock(
    base::log::Logger le, bus::BusPtr b,
    std::function<std::chrono::steady_clock::time_point()> clock);

class Controller final : public controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(base::log::Logger le, bus::BusPtr b,
             std::function<std::chrono::steady_clock::time_point()> clock)
      : le_(std::move(le)), bus_(std::move(b)), clock_(std::move(clock)) {}

  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  Info GetControllerInfo() const override;
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const directive::InstancePtr& inst) override;

  const base::log::Logger& Logger() const { return le_; }
  // Weak: the bus holds the loader while it is attached.
  bus::BusPtr Bus() const { return bus_.lock(); }
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

 private:
  const base::log::Logger le_;
  const std::weak_ptr<bus::Bus> bus_;
  const std::function<std::chrono::steady_clock::time_point()> clock_;
};

struct Running {
  ControllerPtr controller;
  directive::InstancePtr instance;
  directive::ReferencePtr reference;
};

// Adds the directive (an ExecController, or one with the same values) and waits until its
// controller runs. On success the caller owns the reference; value_disposed (may be empty) runs
// at most once, when that controller's running value is removed or the instance is disposed.
Result<Running> WaitExecControllerRunning(const Context& ctx, directive::DirectiveController& b,
                                          directive::DirectivePtr dir,
                                          std::function<void()> value_disposed);

template <class T>
struct RunningTyped {
  std::shared_ptr<T> controller;
  directive::InstancePtr instance;
  directive::ReferencePtr reference;
};

// "exec controller constructed unexpected controller type".
const Error& ErrUnexpectedControllerType();

template <class T>
Result<RunningTyped<T>> WaitExecControllerRunningTyped(const Context& ctx,
                                                       directive::DirectiveController& b,
                                                       directive::DirectivePtr dir,
                                                       std::function<void()> value_disposed) {
  auto r = WaitExecControllerRunning(ctx, b, std::move(dir), std::move(value_disposed));
  if (!r) return base::errors::Fail(r.error());
  auto t = std::dynamic_pointer_cast<T>(r->controller);
  if (!t) {
    r->reference->Release();
    return base::errors::Fail(ErrUnexpectedControllerType());
  }
  return RunningTyped<T>{std::move(t), std::move(r->instance), std::move(r->reference)};
}

}  // namespace bus::controller::loader
