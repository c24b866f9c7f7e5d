#include <immintrin.h>

// Everything with outside linkage comes in before the instruction set changes, so that no
// shared inline function is compiled for it.
#include "util/blake3/blake3_impl.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC target("sse4.1")
#endif

#include "util/blake3/blake3_lanes.h"

namespace util::blake3::internal {
namespace {

struct Sse41 {
  using V = __m128i;
  static constexpr int kLanes = 4;
  static V Set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V Load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  static void Store(uint32_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Rot16(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V Rot8(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V Rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V Rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // m[w] gets word w of the block at `offset` of each of the four inputs.
  static void LoadMessage(const uint8_t* const* in, size_t offset, V m[16]) {
    for (int g = 0; g < 4; g++) {
      V r0 = _mm_loadu_si128(reinterpret_cast<const V*>(in[0] + offset + 16 * g));
      V r1 = _mm_loadu_si128(reinterpret_cast<const V*>(in[1] + offset + 16 * g));
      V r2 = _mm_loadu_si128(reinterpret_cast<const V*>(in[2] + offset + 16 * g));
      V r3 = _mm_loadu_si128(reinterpret_cast<const V*>(in[3] + offset + 16 * g));
      V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
      V t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
      m[4 * g + 0] = _mm_unpacklo_epi64(t0, t1);
      m[4 * g + 1] = _mm_unpackhi_epi64(t0, t1);
      m[4 * g + 2] = _mm_unpacklo_epi64(t2, t3);
      m[4 * g + 3] = _mm_unpackhi_epi64(t2, t3);
    }
  }
};

}  // namespace

void HashManySse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                   uint32_t flags_end, uint8_t* out) {
  HashManyLanes<Sse41>(HashManyPortable, inputs, n, blocks, key, counter, increment, flags,
                       flags_start, flags_end, out);
}

}  // namespace util::blake3::internal

#if defined(__clang__)
#pragma clang attribute pop
#endif
