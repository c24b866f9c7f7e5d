// Development mounts of mods in a game folder.
#pragma once

#include "base/errors/errors.h"

namespace pinward::devmount {

// "a Pinward development session is running in this game", one shared value compared by identity.
const base::errors::Error& ErrDevSession();

}  // namespace pinward::devmount
