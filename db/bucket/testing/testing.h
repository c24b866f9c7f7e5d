// Test buckets: a memory bucket, and one whose reads can be held until their context ends.
#pragma once

#include <atomic>
#include <mutex>

#include "base/wait/wait.h"
#include "db/block/memstore.h"
#include "db/bucket/bucket.h"

namespace db::bucket::testing {

// A bucket over a memory store. With hold set, every read waits until its context ends and then
// fails with the context's error; released closes when such a read has ended. fail makes every
// operation fail with it. Tests may add capabilities in a subclass.
class MemBucket : public Bucket {
 public:
  explicit MemBucket(ConfigPtr conf) : conf_(std::move(conf)) {}

  ConfigPtr GetBucketConfig() const override { return conf_; }
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override {
    if (Error err = Enter(ctx)) return base::errors::Fail(err);
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override {
    if (Error err = Enter(ctx)) return base::errors::Fail(err);
    return mem.GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override {
    if (Error err = Enter(ctx)) return base::errors::Fail(err);
    auto got = mem.GetBlockExistsBatch(ctx, refs);
    if (got && short_batch) got->pop_back();
    return got;
  }
  block::HashType GetHashType() const override { return mem.GetHashType(); }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override {
    if (Error err = Enter(ctx)) return base::errors::Fail(err);
    return mem.GetStoredBlock(ctx, ref);
  }
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override {
    if (fail) return base::errors::Fail(fail);
    puts.fetch_add(1);
    return mem.PutBlock(ctx, data, opts);
  }
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override {
    return mem.RmBlock(ctx, ref);
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }

  block::MemStore mem;
  Error fail;
  bool hold = false;
  bool short_batch = false;
  base::wait::WaitCh released = base::wait::WaitCh::Make();
  std::atomic<int> puts{0};

 private:
  Error Enter(const Context& ctx) {
    if (fail) return fail;
    if (!hold) return nullptr;
    ctx.Done().Wait();
    released.Close();
    return ctx.Err();
  }

  ConfigPtr conf_;
};

inline ConfigPtr TestConfig(std::string id) {
  auto c = std::make_shared<Config>();
  c->id = std::move(id);
  c->rev = 1;
  return c;
}

}  // namespace db::bucket::testing
