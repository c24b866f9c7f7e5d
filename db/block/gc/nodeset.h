// NodeSet: a set of node names that stores no names, only a 128-bit pair of seeded hashes per
// member in an open-addressing table (16 bytes a member). Block nodes can be tested and added
// from their encoded bytes (type byte and digest) without building their names.
//
// Membership is by hash pair: a test never misses an added member; a false positive needs a
// 128-bit collision. Seeds are drawn at random per set; siblings share them and can be compared.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace db::block::gc {

class NodeSet {
 public:
  using Pair = std::pair<uint64_t, uint64_t>;

  NodeSet();
  // A new empty set with the same seeds.
  NodeSet Sibling() const;

  bool Has(std::string_view node) const;
  // True when node was not yet a member.
  bool Add(std::string_view node);
  // Has and Add of the block node "block:" + enc.
  bool HasBlock(std::string_view enc) const;
  bool AddBlock(std::string_view enc);
  Pair BlockHash(std::string_view enc) const;

  int64_t Len() const { return count_; }
  // Members of this set whose hash pair is also in other (meaningful for siblings).
  int64_t Overlap(const NodeSet& other) const;
  // The table's number of slots.
  size_t Slots() const { return slots_.size(); }

 private:
  NodeSet(const uint64_t seeds[2], const uint64_t block_seeds[2]);
  Pair Hash(std::string_view node) const;
  bool HasHash(Pair p) const;
  bool AddHash(Pair p);
  void Grow();

  uint64_t seeds_[2];
  uint64_t block_seeds_[2];
  std::vector<Pair> slots_;
  int bits_ = 10;
  int64_t count_ = 0;
};

}  // namespace db::block::gc
