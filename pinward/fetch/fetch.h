// Fetching the mod runtime's own builds (prepared, not used in this build).
#pragma once

#include <re2/re2.h>

#include "base/errors/errors.h"

namespace pinward::fetch {

// "master-" and twelve lower-case hexadecimal digits.
const RE2& MasterPattern();
// "master has moved on from this build; run pinward update".
const base::errors::Error& ErrMasterMoved();

}  // namespace pinward::fetch
