#include "db/bucket/rw.h"

namespace db::bucket {

namespace errors = base::errors;
using block::BlockRef;

namespace {

class BucketRW final : public Bucket, public block::DeferFlusher {
 public:
  BucketRW(block::StorePtr read, block::StorePtr write, ConfigPtr conf)
      : read_(std::move(read)), write_(std::move(write)), conf_(std::move(conf)) {}

  ConfigPtr GetBucketConfig() const override { return conf_; }

  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override {
    auto op = read_->BeginReadOperation(ctx);
    if (!op) return op;
    // The view reads through the read operation and keeps the parent's configuration.
    return block::ReadOperation{std::make_shared<BucketRW>(op->store, write_, conf_),
                                std::move(op->release)};
  }
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return read_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return read_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    return read_->GetBlockExistsBatch(ctx, refs);
  }
  block::HashType GetHashType() const override { return write_->GetHashType(); }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const BlockRef& ref) override {
    return read_->GetStoredBlock(ctx, ref);
  }
  block::StoreFeature GetSupportedFeatures() const override {
    uint32_t w = static_cast<uint32_t>(write_->GetSupportedFeatures()) &
                 block::STORE_FEATURE_NATIVE_BATCH_PUT;
    uint32_t r = static_cast<uint32_t>(read_->GetSupportedFeatures()) &
                 block::STORE_FEATURE_NATIVE_BATCH_EXISTS;
    return static_cast<block::StoreFeature>(w | r);
  }
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override {
    return write_->PutBlock(ctx, data, opts);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override {
    return write_->PutBlockBatch(ctx, entries);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    return write_->RmBlock(ctx, ref);
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return read_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return write_->Sync(ctx); }

  void BeginDeferFlush() override {
    if (auto* f = dynamic_cast<block::DeferFlusher*>(write_.get())) f->BeginDeferFlush();
  }
  Error EndDeferFlush(const Context& ctx) override {
    if (auto* f = dynamic_cast<block::DeferFlusher*>(write_.get())) return f->EndDeferFlush(ctx);
    return nullptr;
  }

 private:
  block::StorePtr read_;
  block::StorePtr write_;
  ConfigPtr conf_;
};

}  // namespace

BucketPtr NewBucketRW(BucketPtr read, block::StorePtr write) {
  ConfigPtr conf = read->GetBucketConfig();
  if (!write) write = read;
  return std::make_shared<BucketRW>(std::move(read), std::move(write), std::move(conf));
}

}  // namespace db::bucket
