#include "util/crc32c/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace util::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

// The hardware path runs three streams side by side over blocks of 3 × kLong (then 3 × kShort)
// bytes and joins them with the zero-extension tables below.
constexpr size_t kLong = 2048;
constexpr size_t kShort = 256;

// A linear map on CRC states, as four byte tables: the effect of appending n zero bytes.
struct ShiftTable {
  std::array<std::array<uint32_t, 256>, 4> t;
  uint32_t operator()(uint32_t crc) const {
    return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
  }
};

struct Tables {
  // slice[k][b]: the state after byte b followed by k zero bytes, from state 0.
  std::array<std::array<uint32_t, 256>, 8> slice;
  ShiftTable shift_long;
  ShiftTable shift_short;

  Tables() {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t c = b;
      for (int i = 0; i < 8; i++) c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
      slice[0][b] = c;
    }
    for (int k = 1; k < 8; k++) {
      for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = slice[k - 1][b];
        slice[k][b] = slice[0][c & 0xff] ^ (c >> 8);
      }
    }
    FillShift(shift_long, kLong);
    FillShift(shift_short, kShort);
  }

  void FillShift(ShiftTable& s, size_t zeros) const {
    std::array<uint32_t, 32> image;
    for (int bit = 0; bit < 32; bit++) {
      uint32_t c = 1u << bit;
      for (size_t i = 0; i < zeros; i++) c = slice[0][c & 0xff] ^ (c >> 8);
      image[bit] = c;
    }
    for (int k = 0; k < 4; k++) {
      for (uint32_t b = 0; b < 256; b++) {
        uint32_t v = 0;
        for (int i = 0; i < 8; i++) {
          if (b & (1u << i)) v ^= image[8 * k + i];
        }
        s.t[k][b] = v;
      }
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The register form (no inversion) of the table update.
uint32_t TableRaw(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& s = T().slice;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v = Load64(p) ^ crc;
    crc = s[7][v & 0xff] ^ s[6][(v >> 8) & 0xff] ^ s[5][(v >> 16) & 0xff] ^ s[4][(v >> 24) & 0xff] ^
          s[3][(v >> 32) & 0xff] ^ s[2][(v >> 40) & 0xff] ^ s[1][(v >> 48) & 0xff] ^ s[0][v >> 56];
  }
  for (; n > 0; n--, p++) crc = s[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
template <size_t kLen>
__attribute__((target("sse4.2"))) inline uint32_t ThreeWay(uint32_t crc, const uint8_t* p,
                                                           const ShiftTable& shift) {
  uint64_t c0 = crc, c1 = 0, c2 = 0;
  for (size_t i = 0; i < kLen; i += 8) {
    c0 = _mm_crc32_u64(c0, Load64(p + i));
    c1 = _mm_crc32_u64(c1, Load64(p + kLen + i));
    c2 = _mm_crc32_u64(c2, Load64(p + 2 * kLen + i));
  }
  uint32_t joined = shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
  return shift(joined) ^ static_cast<uint32_t>(c2);
}

__attribute__((target("sse4.2"))) uint32_t HardwareRaw(uint32_t crc, const uint8_t* p, size_t n) {
  const Tables& t = T();
  for (; n >= 3 * kLong; n -= 3 * kLong, p += 3 * kLong)
    crc = ThreeWay<kLong>(crc, p, t.shift_long);
  for (; n >= 3 * kShort; n -= 3 * kShort, p += 3 * kShort)
    crc = ThreeWay<kShort>(crc, p, t.shift_short);
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
  crc = static_cast<uint32_t>(c);
  for (; n > 0; n--, p++) crc = _mm_crc32_u8(crc, *p);
  return crc;
}
#endif

using RawFunc = uint32_t (*)(uint32_t, const uint8_t*, size_t);

RawFunc Choose() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return HardwareRaw;
#endif
  return TableRaw;
}

}  // namespace

uint32_t Extend(uint32_t crc, const void* data, size_t n) {
  static const RawFunc raw = Choose();
  return ~raw(~crc, static_cast<const uint8_t*>(data), n);
}

namespace internal {

uint32_t ExtendTable(uint32_t crc, const void* data, size_t n) {
  return ~TableRaw(~crc, static_cast<const uint8_t*>(data), n);
}

uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n) {
#if defined(__x86_64__)
  return ~HardwareRaw(~crc, static_cast<const uint8_t*>(data), n);
#else
  return ExtendTable(crc, data, n);
#endif
}

bool HasHardware() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

}  // namespace internal
}  // namespace util::crc32c
