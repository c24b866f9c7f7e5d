#include "util/scrub/scrub.h"

#include <sodium.h>

namespace util::scrub {

void Scrub(std::span<uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Scrub(std::span<char> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace util::scrub
