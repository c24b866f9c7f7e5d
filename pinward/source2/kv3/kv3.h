// The game's KeyValues3 data.
#pragma once

#include "base/errors/errors.h"

namespace pinward::source2::kv3 {

// "KeyValues3 data is truncated", one shared value compared by identity.
const base::errors::Error& ErrTruncated();

}  // namespace pinward::source2::kv3
