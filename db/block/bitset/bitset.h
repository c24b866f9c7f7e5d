// Stored bit lists.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "db/block/bitset/bitset.pb.h"

namespace db::block::bitset {

// A record over words holding bits meaningful bits; none for an empty word list.
std::optional<BitSet> NewBitset(std::vector<uint64_t> words, uint32_t bits);

// The record's words; empty for an absent record.
inline const std::vector<uint64_t>& GetSet(const BitSet* b) {
  static const std::vector<uint64_t> kEmpty;
  return b ? b->set : kEmpty;
}

}  // namespace db::block::bitset
