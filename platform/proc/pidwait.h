// Shared by the process handles of this package: waiting on a pidfd under a context.
#pragma once

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::proc::internal {

// Blocks until the pidfd reports its process's exit (nil) or ctx ends (its error).
base::errors::Error WaitPidfd(int fd, const base::context::Context& ctx);

}  // namespace platform::proc::internal
