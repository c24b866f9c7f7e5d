// Wiping secret bytes.
#pragma once

#include <cstdint>
#include <span>

namespace util::scrub {

// Overwrites the bytes with zeros, in a way that is never optimised away. Nothing beyond the span
// is touched; an empty span is left alone.
void Scrub(std::span<uint8_t> bytes);
void Scrub(std::span<char> bytes);

}  // namespace util::scrub
