#include "net/util/extra25519/extra25519.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>

namespace net::util::extra25519 {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Only public points pass through here,
// so the arithmetic need not be constant-time.
using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

uint64_t Load64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Reads 255 bits (the top bit of byte 31 is dropped); the value may be up to 2^255 - 1.
Fe FromBytes(const uint8_t s[32]) {
  return Fe{{Load64(s) & kMask51, (Load64(s + 6) >> 3) & kMask51, (Load64(s + 12) >> 6) & kMask51,
             (Load64(s + 19) >> 1) & kMask51, (Load64(s + 24) >> 12) & kMask51}};
}

void Carry(Fe& a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  a.v[1] += a.v[0] >> 51;
  a.v[0] &= kMask51;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  Carry(r);
  return r;
}

// a - b for carried inputs: 4p is added first so no limb goes below zero.
Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 4 * (kMask51 - 18) - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 4 * kMask51 - b.v[i];
  Carry(r);
  return r;
}

Fe Mul(const Fe& a, const Fe& b) {
  const uint64_t *x = a.v, *y = b.v;
  uint64_t y19[5];
  for (int i = 0; i < 5; ++i) y19[i] = 19 * y[i];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] +
            (u128)x[4] * y19[1];
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] +
            (u128)x[4] * y19[2];
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] +
            (u128)x[4] * y19[3];
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y19[4];
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  Fe r{{static_cast<uint64_t>(r0) & kMask51, static_cast<uint64_t>(r1) & kMask51,
        static_cast<uint64_t>(r2) & kMask51, static_cast<uint64_t>(r3) & kMask51,
        static_cast<uint64_t>(r4) & kMask51}};
  r.v[0] += 19 * static_cast<uint64_t>(r4 >> 51);
  Carry(r);
  return r;
}

// a^e for an exponent given as 32 little-endian bytes.
Fe Pow(const Fe& a, const uint8_t e[32]) {
  Fe r{{1, 0, 0, 0, 0}};
  for (int bit = 255; bit >= 0; --bit) {
    r = Mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = Mul(r, a);
  }
  return r;
}

// The unique value in [0, p), as 32 little-endian bytes.
void ToBytes(uint8_t out[32], Fe a) {
  Carry(a);
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  uint64_t w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38, a.v[2] >> 26 | a.v[3] << 25,
                   a.v[3] >> 39 | a.v[4] << 12};
  std::memcpy(out, w, 32);
}

bool IsZero(const Fe& a) {
  uint8_t b[32];
  ToBytes(b, a);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool IsOne(const Fe& a) { return IsZero(Sub(a, Fe{{1, 0, 0, 0, 0}})); }

// p - 2 and (p - 1) / 2, little-endian.
constexpr uint8_t kPMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t kHalfPMinus1[32] = {
    0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};
// The curve constant d = -121665/121666, little-endian.
constexpr uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                            0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                            0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

// The seven encodings of small-order points (the top bit of the last byte not compared).
constexpr uint8_t kLowOrder[7][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

std::array<uint8_t, 64> PrivateKeyToCurve25519(std::span<const uint8_t, 64> ed_private) {
  std::array<uint8_t, 64> out;
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, ed_private.data(), 32);
  SHA512_Final(out.data(), &ctx);
  sodium_memzero(&ctx, sizeof ctx);
  out[0] &= 248;
  out[31] &= 127;
  out[31] |= 64;
  return out;
}

bool IsEdLowOrder(std::span<const uint8_t, 32> point) {
  uint8_t found = 0;
  for (const auto& row : kLowOrder) {
    uint8_t acc = 0;
    for (int i = 0; i < 31; ++i) acc |= point[i] ^ row[i];
    acc |= (point[31] ^ row[31]) & 0x7f;
    // 1 when acc is zero, without a branch.
    found |= static_cast<uint8_t>((static_cast<unsigned>(acc) - 1) >> 8) & 1;
  }
  return found != 0;
}

std::optional<std::array<uint8_t, 32>> PublicKeyToCurve25519(
    std::span<const uint8_t, 32> ed_public) {
  if (IsEdLowOrder(ed_public)) return std::nullopt;
  const Fe one{{1, 0, 0, 0, 0}};
  Fe y = FromBytes(ed_public.data());
  // On the curve when x^2 = (y^2 - 1) / (d y^2 + 1) has a root, that is when the product of
  // numerator and denominator is a square (the denominator never vanishes).
  Fe y2 = Mul(y, y);
  Fe num = Sub(y2, one);
  Fe den = Add(Mul(FromBytes(kD), y2), one);
  Fe chi = Pow(Mul(num, den), kHalfPMinus1);
  if (!IsZero(chi) && !IsOne(chi)) return std::nullopt;
  Fe u = Mul(Add(one, y), Pow(Sub(one, y), kPMinus2));
  std::array<uint8_t, 32> out;
  ToBytes(out.data(), u);
  return out;
}

bool X25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
            std::span<const uint8_t, 32> point) {
  return crypto_scalarmult(out.data(), scalar.data(), point.data()) == 0;
}

}  // namespace net::util::extra25519
