// A block store held in memory: the store of tests and of short-lived graphs. It keeps each
// block's outgoing references as they were put.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "db/block/block.h"

namespace db::block {

class MemStore final : public StoreOps {
 public:
  // hash_type is the default for puts; 0 leaves it to SHA-256.
  explicit MemStore(HashType hash_type = net::hash::HashType_UNKNOWN) : hash_type_(hash_type) {}

  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  HashType GetHashType() const override { return hash_type_; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  // Checks every entry like a put, without building options for it.
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context&) override { return true; }

  // The number of blocks held.
  size_t Len() const;

 private:
  struct Entry {
    std::string data;
    std::vector<proto::runtime::Owned<BlockRef>> refs;
    bool refs_known = false;
  };

  HashType hash_type_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> blocks_;
};

}  // namespace db::block
