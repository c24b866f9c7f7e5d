// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors/errors.h"

namespace platform::random {

// Fills buf with secure random bytes; waits only until the system's source is ready (early boot).
base::errors::Error Fill(std::span<uint8_t> buf);

}  // namespace platform::random
