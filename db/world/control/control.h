// The watch loop: runs a handler against a world, records what it read, and runs it again when a
// later change touches those reads or when someone wakes the loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "bus/directive/directive.h"
#include "db/world/world.h"

namespace db::block {
class Cursor;
}  // namespace db::block

namespace db::world::control {

// (wait for changes, error). Called with the tracking world state, the watched object's state,
// its root reference and revision (none and 0 when there is no object key or object).
using Handler = std::function<std::pair<bool, Error>(
    const Context& ctx, const std::optional<Logger>& le, WorldState& ws, ObjectState* os,
    const ObjectRef* ref, uint64_t rev)>;

class WatchLoop {
 public:
  // le: none for a silent loop; object_key: empty for none.
  WatchLoop(std::optional<Logger> le, std::string object_key, Handler handler);

  // Runs passes until one reports the loop done; ends with the standard cancellation error when
  // ctx ends. A loop without a handler returns at once.
  Error Execute(const Context& ctx, WorldState& ws);
  // Makes the handler run again: ends a wait in progress, or skips the next wait. Several wakes
  // before the next wait count as one.
  void Wake();

 private:
  struct Waiter {
    base::context::CancelFunc cancel;
  };
  struct BegunWait {
    Context ctx;
    std::function<void()> end;
    bool woken = false;
  };
  std::pair<bool, Error> Pass(const Context& ctx, WorldState& ws);
  BegunWait BeginWait(const Context& ctx);

  const std::optional<Logger> le_;
  const std::string object_key_;
  const Handler handler_;
  std::mutex mu_;
  std::shared_ptr<Waiter> waiter_;
  bool pending_ = false;
};

// Runs the loop over a writable engine-backed world state of the engine of engine_id on bus
// (followed across restarts). flag is ignored. A loop ended by ctx gives the standard
// cancellation error.
Error ExecuteBusWatchLoop(const Context& ctx,
                          std::shared_ptr<bus::directive::DirectiveController> bus,
                          std::string engine_id, bool flag, WatchLoop& loop);

// A handler that opens the object's root block in a block transaction and calls fn with its
// cursor (none without an object).
using StateFn = std::function<std::pair<bool, Error>(
    const Context& ctx, WorldState& ws, ObjectState* os, ::db::block::Cursor* root, uint64_t rev)>;
Handler NewWaitForStateHandler(StateFn fn);

}  // namespace db::world::control
