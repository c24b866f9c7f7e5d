#include "db/block/frontcache.h"

namespace db::block {

ObjectPtr DecodedBlockFrontCache::Lookup(const DecodedBlockCacheKey& key) const {
  std::lock_guard lock(mtx_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void DecodedBlockFrontCache::Store(const DecodedBlockCacheKey& key, ObjectPtr obj) {
  if (!obj) return;
  std::lock_guard lock(mtx_);
  entries_[key] = std::move(obj);
}

void DecodedBlockFrontCache::InvalidateRef(const std::string& ref_key) {
  if (ref_key.empty()) return;
  std::lock_guard lock(mtx_);
  // Entries sort by ref first, so one ref's entries are one run.
  auto it = entries_.lower_bound(DecodedBlockCacheKey{ref_key, "", "", ""});
  while (it != entries_.end() && it->first.ref == ref_key) it = entries_.erase(it);
}

void DecodedBlockFrontCache::Clear() {
  std::lock_guard lock(mtx_);
  entries_ = {};
}

}  // namespace db::block
