// Finding worlds on the bus: the LookupWorldEngine directive (a running engine by engine id), the
// LookupWorldOp directive (operation lookups by type id and engine id), the controller that offers
// an operation lookup, the resolver of engine controllers, and the controller interfaces of world
// engines.
#pragma once

#include <memory>
#include <string>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "db/world/registry.h"
#include "db/world/world.h"

namespace db::world {

using bus::directive::DirectiveController;
using bus::directive::InstancePtr;
using bus::directive::ReferencePtr;

// ---- controllers of world engines ----

class Controller : public bus::controller::Controller {
 public:
  // Waits until the engine is ready; the error that stopped it otherwise.
  virtual Result<EnginePtr> GetWorldEngine(const Context& ctx) = 0;
};

// A controller that may replace its engine while it runs.
class ReplacingController : public Controller {
 public:
  struct Acquired {
    EnginePtr engine;
    ReleaseFn release;
  };
  // The current engine, held until release runs.
  virtual Result<Acquired> AcquireWorldEngine(const Context& ctx) = 0;
  // Returns once engine has been replaced by another.
  virtual Error WaitWorldEngineReplaced(const Context& ctx, const EnginePtr& engine) = 0;
};

// The configuration of a world engine controller.
class EngineConfig : public bus::config::Config {
 public:
  virtual std::string GetEngineId() const = 0;
};

// ---- directives ----

inline constexpr std::string_view kLookupWorldEngineName = "LookupWorldEngine";
inline constexpr std::string_view kLookupWorldOpName = "LookupWorldOp";

// Value type: EnginePtr (boxed). An empty engine id asks for any engine.
class LookupWorldEngine : public bus::directive::DirectiveWithSuperceeds,
                          public bus::directive::Debuggable {
 public:
  virtual const std::string& LookupWorldEngineID() const = 0;
};

// Value type: LookupOp (boxed). An empty engine id is valid; an empty type id is not.
class LookupWorldOp : public bus::directive::DirectiveWithSuperceeds,
                      public bus::directive::Debuggable {
 public:
  virtual const std::string& LookupWorldOpOperationTypeID() const = 0;
  virtual const std::string& LookupWorldOpEngineID() const = 0;
};

std::shared_ptr<const LookupWorldEngine> NewLookupWorldEngine(std::string engine_id);
std::shared_ptr<const LookupWorldOp> NewLookupWorldOp(std::string operation_type_id,
                                                      std::string engine_id);

struct FoundEngine {
  EnginePtr engine;  // null when the directive went idle without one (return_if_idle)
  InstancePtr instance;
  ReferencePtr reference;  // the caller releases it when done with the engine
};

// Adds LookupWorldEngine and waits for its first engine. With return_if_idle the call returns
// without an engine once the directive is idle; without it, it waits on, ending only with the
// first resolver error. value_disposed (may be empty) runs when the engine value is removed.
Result<FoundEngine> ExLookupWorldEngine(const Context& ctx, DirectiveController& bus,
                                        bool return_if_idle, std::string engine_id,
                                        std::function<void()> value_disposed);

struct FoundLookups {
  std::vector<LookupOp> lookups;
  InstancePtr instance;
  ReferencePtr reference;
};

// Adds LookupWorldOp and collects its values until it is idle; the list may be empty.
Result<FoundLookups> ExLookupWorldOp(const Context& ctx, DirectiveController& bus,
                                     std::string operation_type_id, std::string engine_id);

// A lookup that asks the bus on every call (nothing cached). bus must outlive it.
LookupOp BuildLookupWorldOpFunc(std::shared_ptr<DirectiveController> bus, std::string engine_id);

// ---- the operation lookup controller ----

// Answers LookupWorldOp for its engine id (empty: every engine id) with its lookup.
class LookupOpController final : public bus::controller::Controller {
 public:
  LookupOpController(std::string controller_id, std::string engine_id, LookupOp lookup)
      : controller_id_(std::move(controller_id)),
        engine_id_(std::move(engine_id)),
        lookup_(std::move(lookup)) {}

  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const InstancePtr& inst) override;

 private:
  const std::string controller_id_;
  const std::string engine_id_;
  const LookupOp lookup_;
};

std::shared_ptr<LookupOpController> NewLookupOpController(std::string controller_id,
                                                          std::string engine_id, LookupOp lookup);

// The resolver a world engine controller returns for LookupWorldEngine (its own id or empty):
// offers the controller's engine, following replacements of a ReplacingController.
bus::directive::ResolverPtr NewWorldEngineResolver(std::shared_ptr<Controller> c);

}  // namespace db::world
