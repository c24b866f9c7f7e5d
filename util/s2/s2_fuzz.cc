// Decodes arbitrary bytes as a block; whatever decodes must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>

#include "util/s2/s2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = util::s2::Decode(std::span(data, size), 1u << 20);
  if (!decoded) return 0;
  for (auto mode : {util::s2::Mode::kDefault, util::s2::Mode::kBetter, util::s2::Mode::kBest}) {
    auto block = util::s2::Encode(*decoded, mode);
    auto back = util::s2::Decode(*block, decoded->size());
    if (!back || *back != *decoded) std::abort();
  }
  return 0;
}
