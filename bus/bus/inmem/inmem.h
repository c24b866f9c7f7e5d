// The in-memory bus: a directive controller joined with a list of attached controllers.
//
// Every attached controller is registered as a directive handler and runs its Execute in a task
// of its own. A controller whose Execute fails (or raises) is removed; Close stops every
// controller in attach order and waits for each. The bus never holds its lock while a controller,
// the directive controller or a callback runs.
#pragma once

#include <memory>
#include <optional>

#include "base/log/log.h"
#include "bus/bus/bus.h"

namespace bus::bus::inmem {

// A new, open, empty bus over the directive controller. Without a logger, one on standard error
// at info level.
BusPtr NewBusWithLogger(std::shared_ptr<directive::DirectiveController> ctrl,
                        std::optional<base::log::Logger> le = std::nullopt);

}  // namespace bus::bus::inmem
