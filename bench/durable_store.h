// A memory block store whose reads count as durable, so that decodes enter the shared
// decoded-block pool (a bare MemStore marks no read, and every read decodes again).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/block/decoded_cache.h"
#include "db/block/memstore.h"

namespace bench {

class DurableStore final : public db::block::StoreOps {
 public:
  using BlockRef = db::block::BlockRef;
  using Context = db::block::Context;
  template <class T>
  using Result = db::block::Result<T>;

  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    db::block::MarkDurableRead(ctx, ref, db::block::DurableReadGeneration());
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlockExists(ctx, ref);
  }
  db::block::HashType GetHashType() const override { return mem.GetHashType(); }
  Result<db::block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                        const db::block::PutOpts* opts) override {
    return mem.PutBlock(ctx, data, opts);
  }
  db::block::Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.RmBlock(ctx, ref);
  }
  Result<std::optional<db::block::BlockStat>> StatBlock(const Context& ctx,
                                                        const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }
  db::block::MemStore mem;
};

}  // namespace bench
