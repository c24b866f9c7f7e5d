// Terminal detection and plain writes to an open descriptor (standard error and the like).
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace platform::term {

// Whether the open file descriptor is a terminal.
bool IsTerminal(int fd);

// Writes all of bytes to fd, retrying short and interrupted writes.
base::errors::Error WriteAll(int fd, std::string_view bytes);

}  // namespace platform::term
