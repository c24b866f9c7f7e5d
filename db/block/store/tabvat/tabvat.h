// A read-only block store over one open sorted key-value file: a block is the value under the key
// that the key layout builds from its encoded reference. The distribution's static store over the
// embedded asset file is one, with the layout "h/" + "b/".
#pragma once

#include <memory>

#include "db/block/block.h"
#include "db/store/kvkey/kvkey.h"
#include "tabvat/tabvat.h"

namespace db::block::store::tabvat {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

class TabvatBlock final : public StoreOps {
 public:
  // The reader stays open for as long as the store is used; the store never closes it.
  TabvatBlock(Context ctx, std::shared_ptr<const db::store::kvkey::KVKey> kvkey,
              std::shared_ptr<const ::tabvat::TabvatReader> reader)
      : ctx_(std::move(ctx)), kvkey_(std::move(kvkey)), reader_(std::move(reader)) {}

  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context&) override { return true; }

 private:
  std::string Key(const BlockRef& ref) const { return kvkey_->GetBlockKey(MarshalKey(&ref)); }

  Context ctx_;
  std::shared_ptr<const db::store::kvkey::KVKey> kvkey_;
  std::shared_ptr<const ::tabvat::TabvatReader> reader_;
};

}  // namespace db::block::store::tabvat
