// Element tags of the block format, shared by the encoder and the decoder.
#pragma once

#include <cstdint>
#include <cstring>

namespace util::s2::internal {

// The low two bits of an element's first byte.
inline constexpr uint8_t kLiteral = 0;
inline constexpr uint8_t kCopy1 = 1;  // 3-bit length (4 to 11), 11-bit offset; offset 0: repeat
inline constexpr uint8_t kCopy2 = 2;  // 6-bit length (1 to 64), 16-bit offset
inline constexpr uint8_t kCopy4 = 3;  // 6-bit length (1 to 64), 32-bit offset

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace util::s2::internal
