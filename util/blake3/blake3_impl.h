// Shared pieces of the BLAKE3 back ends: constants, the portable compression function and the
// many-inputs entry point that every vector back end provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace util::blake3::internal {

inline constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of a compression.
inline constexpr uint32_t kChunkStart = 1;
inline constexpr uint32_t kChunkEnd = 2;
inline constexpr uint32_t kParent = 4;
inline constexpr uint32_t kRoot = 8;
inline constexpr uint32_t kKeyedHash = 16;
inline constexpr uint32_t kDeriveKeyContext = 32;
inline constexpr uint32_t kDeriveKeyMaterial = 64;

// The message word order of each of the seven rounds: the permutation applied round after round.
inline constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only (x86-64, AArch64)
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The full 16-word result of compressing one block; the first 8 words are the new chaining
// value.
void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]);
// Only the new chaining value, updated in place.
void CompressInPlace(uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len,
                     uint32_t flags);

// Hashes n inputs of `blocks` whole blocks each, side by side, writing each one's 32-byte chaining
// value to out + 32 * i. Input i has counter `counter + i` when increment is set, else `counter`;
// every block gets `flags`, the first also `flags_start`, the last also `flags_end`.
using HashMany = void(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                      uint32_t flags_end, uint8_t* out);
using HashManyFunc = HashMany*;

HashMany HashManyPortable;
// The vector back ends, each taking as many inputs at once as it has lanes and the rest with the
// next narrower one.
HashMany HashManySse41;
HashMany HashManyAvx2;
HashMany HashManyAvx512;

}  // namespace util::blake3::internal
