// The read-ahead hint: how many bytes past the requested block a reader expects to read next.
// Stores that fetch byte ranges size their fetches by it.
#pragma once

#include <cstdint>

#include "base/context/context.h"

namespace db::block {

// ctx carrying a hint of bytes; bytes <= 0 carries none.
base::context::Context WithReadAhead(const base::context::Context& ctx, int64_t bytes);
// The hint ctx carries; 0 for none.
int64_t ReadAheadOf(const base::context::Context& ctx);

}  // namespace db::block
