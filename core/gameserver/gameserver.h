// Dedicated game servers (prepared, not used in this build).
#pragma once

#include <re2/re2.h>

#include "base/errors/errors.h"

namespace core::gameserver {

const base::errors::Error& ErrLinuxOnly();  // "dedicated game servers run on Linux"
// A process line: its id and its command.
const RE2& ProcessLinePattern();

}  // namespace core::gameserver
