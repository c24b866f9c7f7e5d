#include "util/blake3/blake3_impl.h"

namespace util::blake3::internal {

void HashManySse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                   uint32_t flags_end, uint8_t* out) {
  HashManyPortable(inputs, n, blocks, key, counter, increment, flags, flags_start, flags_end, out);
}
void HashManyAvx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                  uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                  uint32_t flags_end, uint8_t* out) {
  HashManyPortable(inputs, n, blocks, key, counter, increment, flags, flags_start, flags_end, out);
}
void HashManyAvx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment, uint32_t flags, uint32_t flags_start,
                    uint32_t flags_end, uint8_t* out) {
  HashManyPortable(inputs, n, blocks, key, counter, increment, flags, flags_start, flags_end, out);
}

}  // namespace util::blake3::internal
