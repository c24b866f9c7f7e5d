#include "util/crc64/crc64.h"

#include <array>
#include <cstring>

namespace util::crc64 {
namespace {

constexpr uint64_t kEcmaReflected = 0xC96C5795D7870F42ULL;

using Crc64Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Crc64Tables MakeCrc64Tables() {
  Crc64Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ kEcmaReflected : crc >> 1;
    t[0][i] = crc;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Crc64Tables kCrc64Tables = MakeCrc64Tables();

}  // namespace

uint64_t Extend(uint64_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  while (n >= 8) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= uint64_t{p[i]} << (8 * i);
    crc ^= word;
    crc = kCrc64Tables[7][crc & 0xFF] ^ kCrc64Tables[6][(crc >> 8) & 0xFF] ^
          kCrc64Tables[5][(crc >> 16) & 0xFF] ^ kCrc64Tables[4][(crc >> 24) & 0xFF] ^
          kCrc64Tables[3][(crc >> 32) & 0xFF] ^ kCrc64Tables[2][(crc >> 40) & 0xFF] ^
          kCrc64Tables[1][(crc >> 48) & 0xFF] ^ kCrc64Tables[0][crc >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = kCrc64Tables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace util::crc64
