// File locks between the mod runtime's processes.
#pragma once

#include "base/errors/errors.h"

namespace pinward::internal::filelock {

// "locked by another process", one shared value compared by identity.
const base::errors::Error& ErrLocked();

}  // namespace pinward::internal::filelock
