#include "util/blake3/blake3_impl.h"

namespace util::blake3::internal {
namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

inline void Rounds(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                   uint32_t block_len, uint32_t flags) {
  for (int i = 0; i < 8; i++) v[i] = cv[i];
  for (int i = 0; i < 4; i++) v[8 + i] = kIV[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]) {
  uint32_t v[16];
  Rounds(v, cv, block, counter, block_len, flags);
  for (int i = 0; i < 8; i++) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                     uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  uint32_t v[16];
  Rounds(v, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; i++) cv[i] = v[i] ^ v[i + 8];
}

void HashManyPortable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                      uint32_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < n; i++) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof(cv));
    for (size_t b = 0; b < blocks; b++) {
      uint32_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      CompressInPlace(cv, inputs[i] + 64 * b, counter + (increment ? i : 0), 64, f);
    }
    for (int w = 0; w < 8; w++) Store32(out + 32 * i + 4 * w, cv[w]);
  }
}

}  // namespace util::blake3::internal
