#include "db/block/gc/nodeset.h"

#include <xxhash.h>

#include <random>

#include "db/block/gc/keys.h"

namespace db::block::gc {

namespace {

uint64_t NonZeroSeed(std::mt19937_64& rng) {
  uint64_t s = 0;
  while (s == 0) s = rng();
  return s;
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

NodeSet::Pair Fix(NodeSet::Pair p) {
  if (p.first == 0 && p.second == 0) p.second = 1;
  return p;
}

}  // namespace

NodeSet::NodeSet() : slots_(1024) {
  auto& rng = Rng();
  seeds_[0] = NonZeroSeed(rng);
  seeds_[1] = NonZeroSeed(rng);
  block_seeds_[0] = NonZeroSeed(rng);
  block_seeds_[1] = NonZeroSeed(rng);
}

NodeSet::NodeSet(const uint64_t seeds[2], const uint64_t block_seeds[2]) : slots_(1024) {
  seeds_[0] = seeds[0];
  seeds_[1] = seeds[1];
  block_seeds_[0] = block_seeds[0];
  block_seeds_[1] = block_seeds[1];
}

NodeSet NodeSet::Sibling() const { return NodeSet(seeds_, block_seeds_); }

NodeSet::Pair NodeSet::BlockHash(std::string_view enc) const {
  return Fix({XXH3_64bits_withSeed(enc.data(), enc.size(), block_seeds_[0]),
              XXH3_64bits_withSeed(enc.data(), enc.size(), block_seeds_[1])});
}

NodeSet::Pair NodeSet::Hash(std::string_view node) const {
  if (IsBlockNode(node)) return BlockHash(node.substr(kBlockPrefix.size()));
  return Fix({XXH3_64bits_withSeed(node.data(), node.size(), seeds_[0]),
              XXH3_64bits_withSeed(node.data(), node.size(), seeds_[1])});
}

bool NodeSet::HasHash(Pair p) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = p.first & mask;; i = (i + 1) & mask) {
    const Pair& s = slots_[i];
    if (s == p) return true;
    if (s.first == 0 && s.second == 0) return false;
  }
}

bool NodeSet::AddHash(Pair p) {
  size_t mask = slots_.size() - 1;
  size_t i = p.first & mask;
  for (;; i = (i + 1) & mask) {
    const Pair& s = slots_[i];
    if (s == p) return false;
    if (s.first == 0 && s.second == 0) break;
  }
  slots_[i] = p;
  ++count_;
  if (static_cast<uint64_t>(count_) * 5 > slots_.size() * 4) Grow();
  return true;
}

void NodeSet::Grow() {
  ++bits_;
  std::vector<Pair> old(size_t{1} << bits_);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (const Pair& p : old) {
    if (p.first == 0 && p.second == 0) continue;
    size_t i = p.first & mask;
    while (slots_[i].first != 0 || slots_[i].second != 0) i = (i + 1) & mask;
    slots_[i] = p;
  }
}

bool NodeSet::Has(std::string_view node) const { return HasHash(Hash(node)); }
bool NodeSet::Add(std::string_view node) { return AddHash(Hash(node)); }
bool NodeSet::HasBlock(std::string_view enc) const { return HasHash(BlockHash(enc)); }
bool NodeSet::AddBlock(std::string_view enc) { return AddHash(BlockHash(enc)); }

int64_t NodeSet::Overlap(const NodeSet& other) const {
  int64_t n = 0;
  for (const Pair& p : slots_) {
    if ((p.first != 0 || p.second != 0) && other.HasHash(p)) ++n;
  }
  return n;
}

}  // namespace db::block::gc
