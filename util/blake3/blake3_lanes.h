// The many-inputs compression written once over a vector type: each lane of a vector holds one
// input's state word, so W inputs are compressed at once. Included by each vector back end after
// it sets its instruction set; everything here has internal linkage, so the back ends' copies
// never merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "util/blake3/blake3_impl.h"

namespace util::blake3::internal {
namespace {

template <class O>
[[gnu::always_inline]] inline void GV(typename O::V* v, int a, int b, int c, int d, typename O::V x,
                                      typename O::V y) {
  v[a] = O::Add(O::Add(v[a], v[b]), x);
  v[d] = O::Rot16(O::Xor(v[d], v[a]));
  v[c] = O::Add(v[c], v[d]);
  v[b] = O::Rot12(O::Xor(v[b], v[c]));
  v[a] = O::Add(O::Add(v[a], v[b]), y);
  v[d] = O::Rot8(O::Xor(v[d], v[a]));
  v[c] = O::Add(v[c], v[d]);
  v[b] = O::Rot7(O::Xor(v[b], v[c]));
}

// One round, its message words picked at compile time so that they stay in registers.
template <class O, size_t R>
[[gnu::always_inline]] inline void Round(typename O::V* v, const typename O::V* m) {
  constexpr const uint8_t* s = kSchedule[R];
  GV<O>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  GV<O>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  GV<O>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  GV<O>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  GV<O>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  GV<O>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  GV<O>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  GV<O>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <class O, size_t... R>
[[gnu::always_inline]] inline void Rounds(typename O::V* v, const typename O::V* m,
                                          std::index_sequence<R...>) {
  (Round<O, R>(v, m), ...);
}

// Hashes exactly O::kLanes inputs; the arguments are those of HashMany.
template <class O>
void HashLanes(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
               bool increment, uint32_t flags, uint32_t flags_start, uint32_t flags_end,
               uint8_t* out) {
  using V = typename O::V;
  constexpr int W = O::kLanes;
  alignas(64) uint32_t lo[W], hi[W];
  for (int j = 0; j < W; j++) {
    uint64_t c = counter + (increment ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const V counter_lo = O::Load(lo), counter_hi = O::Load(hi);
  V h[8];
  for (int i = 0; i < 8; i++) h[i] = O::Set1(key[i]);
  for (size_t b = 0; b < blocks; b++) {
    V m[16];
    O::LoadMessage(inputs, 64 * b, m);
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               O::Set1(kIV[0]),
               O::Set1(kIV[1]),
               O::Set1(kIV[2]),
               O::Set1(kIV[3]),
               counter_lo,
               counter_hi,
               O::Set1(64),
               O::Set1(f)};
    Rounds<O>(v, m, std::make_index_sequence<7>());
    for (int i = 0; i < 8; i++) h[i] = O::Xor(v[i], v[i + 8]);
  }
  // Once per input: lane j's eight words become its 32 output bytes.
  alignas(64) uint32_t words[8][W];
  for (int i = 0; i < 8; i++) O::Store(words[i], h[i]);
  for (int j = 0; j < W; j++) {
    for (int i = 0; i < 8; i++) Store32(out + 32 * j + 4 * i, words[i][j]);
  }
}

// HashMany over O: whole groups of lanes here, the rest with `narrower`.
template <class O>
void HashManyLanes(HashMany* narrower, const uint8_t* const* inputs, size_t n, size_t blocks,
                   const uint32_t key[8], uint64_t counter, bool increment, uint32_t flags,
                   uint32_t flags_start, uint32_t flags_end, uint8_t* out) {
  constexpr size_t W = O::kLanes;
  while (n >= W) {
    HashLanes<O>(inputs, blocks, key, counter, increment, flags, flags_start, flags_end, out);
    inputs += W;
    n -= W;
    out += 32 * W;
    if (increment) counter += W;
  }
  if (n > 0)
    narrower(inputs, n, blocks, key, counter, increment, flags, flags_start, flags_end, out);
}

}  // namespace
}  // namespace util::blake3::internal
