#include <immintrin.h>

// Everything with outside linkage comes in before the instruction set changes, so that no
// shared inline function is compiled for it.
#include "util/blake3/blake3_impl.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "util/blake3/blake3_lanes.h"

namespace util::blake3::internal {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V Load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  static void Store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Rot16(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                           8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V Rot8(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                           11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V Rot12(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static V Rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // m[w] gets word w of the block at `offset` of each of the eight inputs: two 8 × 8 transposes.
  static void LoadMessage(const uint8_t* const* in, size_t offset, V m[16]) {
    for (int half = 0; half < 2; half++) {
      V r[8];
      for (int j = 0; j < 8; j++) {
        r[j] = _mm256_loadu_si256(reinterpret_cast<const V*>(in[j] + offset + 32 * half));
      }
      V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
      V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
      V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
      V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
      V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
      V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
      V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
      V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
      V* o = m + 8 * half;
      o[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
      o[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
      o[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
      o[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
      o[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
      o[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
      o[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
      o[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }
  }
};

}  // namespace

void HashManyAvx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                  uint32_t flags_end, uint8_t* out) {
  HashManyLanes<Avx2>(HashManySse41, inputs, n, blocks, key, counter, increment, flags, flags_start,
                      flags_end, out);
}

}  // namespace util::blake3::internal

#if defined(__clang__)
#pragma clang attribute pop
#endif
