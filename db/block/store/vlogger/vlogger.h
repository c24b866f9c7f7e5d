// A named block store that writes one debug line per block read, write, existence test, size
// query and removal: the arguments, the results and how long the call took.
#pragma once

#include <memory>

#include "base/log/log.h"
#include "db/block/store/store.h"

namespace db::block::store::vlogger {

class VLoggerStore final : public Store, public CapabilityForwarder {
 public:
  VLoggerStore(base::log::Logger le, NamedStorePtr st) : le_(std::move(le)), st_(std::move(st)) {}

  std::string GetID() const override { return st_->GetID(); }
  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return st_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override { return st_->GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override { return st_->Sync(ctx); }

 protected:
  const StorePtr& InnerPtr() const override { return inner_; }
  StorePtr WrapStage(StorePtr view) const override;

 private:
  base::log::Logger le_;
  NamedStorePtr st_;
  StorePtr inner_ = st_;
};

std::shared_ptr<VLoggerStore> NewVLoggerStore(base::log::Logger le, NamedStorePtr st);

}  // namespace db::block::store::vlogger
