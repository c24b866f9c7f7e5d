// The game's compiled resource files.
#pragma once

#include "base/errors/errors.h"

namespace pinward::source2::resource {

// "The resource is truncated", one shared value compared by identity.
const base::errors::Error& ErrTruncated();

}  // namespace pinward::source2::resource
