// The bus: a directive controller plus the controllers attached to it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "util/broadcast/broadcast.h"

namespace bus::bus {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using directive::ReleaseFn;

class Bus : public directive::DirectiveController {
 public:
  // Attaches the controller and starts its Execute in a task of its own; exited (may be empty)
  // receives the controller's final error when it is removed. The release function removes it.
  virtual Result<ReleaseFn> AddController(const Context& ctx, controller::ControllerPtr ctrl,
                                          std::function<void(const Error&)> exited) = 0;
  // Closes every controller.
  virtual Error Close() = 0;
  // Attaches the controller and runs its Execute in the caller's task.
  virtual Error ExecuteController(const Context& ctx, controller::ControllerPtr ctrl) = 0;
  virtual std::vector<controller::ControllerPtr> GetControllers() = 0;
  // Woken when the controller list changes.
  virtual util::broadcast::Broadcast& GetControllersBroadcast() = 0;
  virtual void RemoveController(const controller::ControllerPtr& ctrl) = 0;
};

using BusPtr = std::shared_ptr<Bus>;

// What a controller's Close returned, told apart from the error of its Execute.
class ControllerCloseError final : public base::errors::ErrorValue {
 public:
  explicit ControllerCloseError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "controller close failed: " + err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// "controller bus is closed".
const Error& ErrBusClosed();

}  // namespace bus::bus
