// A block store whose operations are calls of the block-store service on another component,
// process or peer. A store failure on the far side arrives as a plain error with its text; a
// missing block is an ordinary answer.
#pragma once

#include <memory>
#include <mutex>

#include "db/block/block.h"
#include "db/block/rpc/rpc.pb.h"

namespace db::block::rpc::client {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// "put block batch: existence results do not match entries".
extern const Error ErrBatchResultCount;
// "block store returned an invalid existence result count".
extern const Error ErrExistsResultCount;

// The counted size at which a batch put starts a new request: each entry counts its encoded
// size plus 10 bytes.
inline constexpr size_t kMaxBatchRequestSize = 4 << 20;

class BlockStore final : public StoreOps {
 public:
  // hash_type is what GetHashType reports (0 included); read_only refuses writes without a call.
  BlockStore(std::shared_ptr<::block::rpc::VRPCBlockStoreClient> client, HashType hash_type,
             bool read_only)
      : client_(std::move(client)), hash_type_(hash_type), read_only_(read_only) {}

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return hash_type_; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  // Asks the service once for the store's lifetime; a failed query counts as no features.
  StoreFeature GetSupportedFeatures() const override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  // Answered by an existence test: a present block's size is -1.
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

 private:
  Result<::block::rpc::GetBlockResponse> Read(const Context& ctx, const BlockRef& ref,
                                              bool with_refs);
  Error SendBatch(const Context& ctx, ::block::rpc::PutBlockBatchRequest& req,
                  std::vector<bool>& out);

  std::shared_ptr<::block::rpc::VRPCBlockStoreClient> client_;
  HashType hash_type_;
  bool read_only_;
  mutable std::once_flag features_once_;
  mutable StoreFeature features_ = STORE_FEATURE_UNKNOWN;
};

}  // namespace db::block::rpc::client
