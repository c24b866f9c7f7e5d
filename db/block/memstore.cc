#include "db/block/memstore.h"

#include <mutex>

namespace db::block {

namespace errors = base::errors;

Result<std::optional<std::string>> MemStore::GetBlock(const Context&, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::shared_lock lock(mu_);
  auto it = blocks_.find(key);
  if (it == blocks_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.data);
}

Result<bool> MemStore::GetBlockExists(const Context&, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::shared_lock lock(mu_);
  return blocks_.contains(key);
}

Result<std::optional<StoredBlock>> MemStore::GetStoredBlock(const Context&, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::shared_lock lock(mu_);
  auto it = blocks_.find(key);
  if (it == blocks_.end()) return std::optional<StoredBlock>();
  return std::optional<StoredBlock>(
      StoredBlock{it->second.data, it->second.refs, it->second.refs_known});
}

Result<PutResult> MemStore::PutBlock(const Context&, std::string_view data, const PutOpts* opts) {
  auto ref = PrepareBlockPut(data, opts, hash_type_);
  if (!ref) return errors::Fail(ref.error());
  std::string key = MarshalKey(&*ref);
  std::unique_lock lock(mu_);
  auto [it, inserted] = blocks_.try_emplace(std::move(key));
  if (inserted) {
    it->second.data = std::string(data);
    if (opts && opts->refs_known) {
      it->second.refs = opts->refs;
      it->second.refs_known = true;
    }
  }
  return PutResult{std::move(*ref), !inserted};
}

Error MemStore::RmBlock(const Context&, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::unique_lock lock(mu_);
  blocks_.erase(key);
  return nullptr;
}

Result<std::optional<BlockStat>> MemStore::StatBlock(const Context&, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::shared_lock lock(mu_);
  auto it = blocks_.find(key);
  if (it == blocks_.end()) return std::optional<BlockStat>();
  return std::optional<BlockStat>(
      BlockStat{CloneRef(ref), static_cast<int64_t>(it->second.data.size())});
}

size_t MemStore::Len() const {
  std::shared_lock lock(mu_);
  return blocks_.size();
}

}  // namespace db::block
