#include <immintrin.h>

// Everything with outside linkage comes in before the instruction set changes, so that no
// shared inline function is compiled for it.
#include "util/blake3/blake3_impl.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512vl")
// GCC 12 reports its own undefined-vector helpers in the AVX-512 header as uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "util/blake3/blake3_lanes.h"

namespace util::blake3::internal {
namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static V Set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V Load(const uint32_t* p) { return _mm512_load_si512(p); }
  static void Store(uint32_t* p, V v) { _mm512_store_si512(p, v); }
  static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V Rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V Rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V Rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // m[w] gets word w of the block at `offset` of each of the sixteen inputs: 4 × 4 transposes of
  // words inside each 128-bit lane, then a 4 × 4 transpose of the 128-bit lanes.
  static void LoadMessage(const uint8_t* const* in, size_t offset, V m[16]) {
    V u[4][4];  // u[g][o]: in 128-bit lane k, word 4k+o of inputs 4g to 4g+3
    for (int g = 0; g < 4; g++) {
      V a = _mm512_loadu_si512(in[4 * g + 0] + offset);
      V b = _mm512_loadu_si512(in[4 * g + 1] + offset);
      V c = _mm512_loadu_si512(in[4 * g + 2] + offset);
      V d = _mm512_loadu_si512(in[4 * g + 3] + offset);
      V t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpackhi_epi32(a, b);
      V t2 = _mm512_unpacklo_epi32(c, d), t3 = _mm512_unpackhi_epi32(c, d);
      u[g][0] = _mm512_unpacklo_epi64(t0, t2);
      u[g][1] = _mm512_unpackhi_epi64(t0, t2);
      u[g][2] = _mm512_unpacklo_epi64(t1, t3);
      u[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    for (int o = 0; o < 4; o++) {
      V a = _mm512_shuffle_i32x4(u[0][o], u[1][o], 0x44);
      V b = _mm512_shuffle_i32x4(u[0][o], u[1][o], 0xEE);
      V c = _mm512_shuffle_i32x4(u[2][o], u[3][o], 0x44);
      V d = _mm512_shuffle_i32x4(u[2][o], u[3][o], 0xEE);
      m[0 + o] = _mm512_shuffle_i32x4(a, c, 0x88);
      m[4 + o] = _mm512_shuffle_i32x4(a, c, 0xDD);
      m[8 + o] = _mm512_shuffle_i32x4(b, d, 0x88);
      m[12 + o] = _mm512_shuffle_i32x4(b, d, 0xDD);
    }
  }
};

}  // namespace

void HashManyAvx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                    uint32_t flags_end, uint8_t* out) {
  HashManyLanes<Avx512>(HashManyAvx2, inputs, n, blocks, key, counter, increment, flags,
                        flags_start, flags_end, out);
}

}  // namespace util::blake3::internal

#if defined(__clang__)
#pragma clang attribute pop
#endif
