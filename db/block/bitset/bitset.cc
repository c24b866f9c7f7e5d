#include "db/block/bitset/bitset.h"

namespace db::block::bitset {

std::optional<BitSet> NewBitset(std::vector<uint64_t> words, uint32_t bits) {
  if (words.empty()) return std::nullopt;
  BitSet b;
  b.set = std::move(words);
  b.len = bits;
  return b;
}

}  // namespace db::block::bitset
