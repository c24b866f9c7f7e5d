#include "db/block/memstore.h"

#include <mutex>

#include "net/hash/hash.h"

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

Result<std::vector<bool>> MemStore::PutBlockBatch(const Context& ctx,
                                                  std::span<const PutBatchEntry> entries) {
  std::vector<bool> out(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const PutBatchEntry& e = entries[i];
    if (e.Tombstone) {
      if (Error err = RmBlock(ctx, e.Ref)) return errors::Fail(err);
      continue;
    }
    const net::hash::Hash* h = e.Ref.hash.get();
    if (GetEmpty(&e.Ref) || !e.Ref.unknown_fields_.empty() || !h->unknown_fields_.empty()) {
      // Not the plain case: checked like any put.
      PutOpts opts;
      opts.force_block_ref = e.Ref;
      opts.refs = e.Refs;
      opts.refs_known = e.RefsKnown;
      auto put = PutBlock(ctx, e.Data, &opts);
      if (!put) return errors::Fail(put.error());
      out[i] = put->existed;
      continue;
    }
    if (e.Data.empty()) return errors::Fail(ErrNilBlockData);
    auto digest = net::hash::SumDigest(h->hash_type, e.Data);
    if (!digest) return errors::Fail(digest.error());
    if (*digest != h->hash) return errors::Fail(ErrBlockRefMismatch);
    std::string key = MarshalKey(&e.Ref);
    std::unique_lock lock(mu_);
    auto [it, inserted] = blocks_.try_emplace(std::move(key));
    if (inserted) {
      it->second.data = e.Data;
      if (e.RefsKnown) {
        it->second.refs = e.Refs;
        it->second.refs_known = true;
      }
    }
    out[i] = !inserted;
  }
  return out;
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
