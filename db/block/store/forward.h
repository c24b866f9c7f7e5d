// ForwardStore: the base of block-store wrappers. Every block operation goes unchanged to the
// store Fwd() names; a wrapper overrides only the operations it changes.
//
//   class Named final : public ForwardStore<Store> {
//     StoreOps& Fwd() const override { return *inner_; }
//     std::string GetID() const override { return id_; }
//   };
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/block/block.h"

namespace db::block::store {

template <class Base>
class ForwardStore : public Base {
 public:
  Result<ReadOperation> BeginReadOperation(const Context& ctx) override {
    return Fwd().BeginReadOperation(ctx);
  }
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return Fwd().GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return Fwd().GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    return Fwd().GetBlockExistsBatch(ctx, refs);
  }
  HashType GetHashType() const override { return Fwd().GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return Fwd().GetStoredBlock(ctx, ref);
  }
  StoreFeature GetSupportedFeatures() const override { return Fwd().GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    return Fwd().PutBlock(ctx, data, opts);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override {
    return Fwd().PutBlockBatch(ctx, entries);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    return Fwd().RmBlock(ctx, ref);
  }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return Fwd().StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return Fwd().Sync(ctx); }

 protected:
  // The store the operations go to.
  virtual StoreOps& Fwd() const = 0;
};

}  // namespace db::block::store
