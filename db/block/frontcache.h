// The decoded blocks of one read operation: an unbounded map that lives as long as the read
// operation's context and serves repeated reads inside it without hashing or shard locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "db/block/block.h"

namespace db::block {

// The four parts that name one decoded block.
struct DecodedBlockCacheKey {
  std::string ref;        // the ref's binary encoding
  std::string blockType;  // the decoded type's key
  std::string transform;  // the transform's key
  std::string trust;      // how the bytes were trusted

  friend bool operator<(const DecodedBlockCacheKey& a, const DecodedBlockCacheKey& b) {
    return std::tie(a.ref, a.blockType, a.transform, a.trust) <
           std::tie(b.ref, b.blockType, b.transform, b.trust);
  }
};

// Every call takes the cache's own lock.
class DecodedBlockFrontCache {
 public:
  ObjectPtr Lookup(const DecodedBlockCacheKey& key) const;
  // A null object stores nothing.
  void Store(const DecodedBlockCacheKey& key, ObjectPtr obj);
  // Drops every entry of the ref key; an empty key drops nothing.
  void InvalidateRef(const std::string& ref_key);
  void Clear();

 private:
  mutable std::mutex mtx_;
  std::map<DecodedBlockCacheKey, ObjectPtr> entries_;
};
using FrontCachePtr = std::shared_ptr<DecodedBlockFrontCache>;

inline FrontCachePtr NewDecodedBlockFrontCache() {
  return std::make_shared<DecodedBlockFrontCache>();
}

}  // namespace db::block
