// Process signals as a context cancellation.
#pragma once

#include <functional>

#include "base/context/context.h"

namespace platform::signal {

struct SignalContext {
  // Cancelled when one of the signals arrives.
  base::context::Context ctx;
  // Stops watching and puts the signals' default handling back; safe to call more than once.
  std::function<void()> stop;
};

// A context derived from parent that is cancelled on the interrupt signal and, with terminate,
// on the termination signal. One watch at a time per process.
SignalContext NotifyContext(const base::context::Context& parent, bool terminate);

}  // namespace platform::signal
