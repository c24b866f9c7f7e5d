// The directive controller: the directive half of every bus.
//
// It keeps the live directive instances and the registered directive handlers. AddDirective shares
// a running equivalent instance or creates one and offers it to every handler; each resolver that
// a handler returns runs in a task of its own and adds values that every reference of the
// instance is told about.
//
// One lock guards the controller, its instances, their references and resolver records. Handlers,
// Resolve and every callback of an instance run with it released; the callbacks of one instance
// go through one queue and are delivered one at a time, in the order they arose, by whichever task
// finds no delivery in progress. Callbacks may call back into the controller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/log/log.h"
#include "bus/directive/directive.h"

namespace bus::directive::controller {

class Controller;

// Arms a one-shot timer that runs fn once d has passed; the returned function stops it (true when
// that kept fn from running).
using TimerFunc =
    std::function<std::function<bool()>(std::chrono::nanoseconds d, std::function<void()> fn)>;

struct Options {
  // Arms the linger timers of unreferenced instances; empty: the process's timer thread. Tests
  // pass their own to end a linger without waiting for it.
  TimerFunc Timer;
};

// A new directive controller. Every instance's context derives from ctx. Without a logger, one on
// standard error at info level with "component" = "directive-controller".
std::shared_ptr<Controller> NewController(const Context& ctx,
                                          std::optional<base::log::Logger> le = std::nullopt,
                                          Options opts = {});

class Controller final : public DirectiveController {
 public:
  struct Impl;
  explicit Controller(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  Result<AddedDirective> AddDirective(const Context& ctx, DirectivePtr dir,
                                      ReferenceHandlerPtr handler) override;
  Result<ReleaseFn> AddHandler(DirectiveHandlerPtr handler) override;
  std::vector<InstancePtr> GetDirectives() override;
  util::broadcast::Broadcast& GetDirectivesBroadcast() override;

 private:
  std::shared_ptr<Impl> impl_;
};

// The identity text of a directive: its name, and its debug values between "<" and ">".
std::string DirectiveIdent(const Directive& dir);

}  // namespace bus::directive::controller
