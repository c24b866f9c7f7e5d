// Serves a local block store as the block-store service. Store failures become the response's
// error text; the call itself fails only when the request or the response cannot travel.
#pragma once

#include <memory>

#include "db/block/block.h"
#include "db/block/rpc/rpc.pb.h"

namespace db::block::rpc::server {

using base::context::Context;
template <class T>
using Result = base::errors::Result<T>;

// How the server reads blocks.
struct ReadPolicy {
  // Above 0: every block read carries a read-ahead hint of this many bytes.
  int64_t ReadAheadBytes = 0;
  // Every block read is a background read.
  bool Background = false;
};

class BlockStore final : public ::block::rpc::VRPCBlockStoreServer {
 public:
  explicit BlockStore(StorePtr store, ReadPolicy policy = {})
      : store_(std::move(store)), policy_(policy) {}

  Result<::block::rpc::GetBlockResponse> GetBlock(const Context& ctx,
                                                  const ::block::rpc::GetBlockRequest& in) override;
  Result<::block::rpc::GetBlockExistsResponse> GetBlockExists(
      const Context& ctx, const ::block::rpc::GetBlockExistsRequest& in) override;
  Result<::block::rpc::GetBlockExistsBatchResponse> GetBlockExistsBatch(
      const Context& ctx, const ::block::rpc::GetBlockExistsBatchRequest& in) override;
  Result<::block::rpc::GetHashTypeResponse> GetHashType(
      const Context& ctx, const ::block::rpc::GetHashTypeRequest& in) override;
  Result<::block::rpc::GetSupportedFeaturesResponse> GetSupportedFeatures(
      const Context& ctx, const ::block::rpc::GetSupportedFeaturesRequest& in) override;
  Result<::block::rpc::PutBlockResponse> PutBlock(const Context& ctx,
                                                  const ::block::rpc::PutBlockRequest& in) override;
  Result<::block::rpc::PutBlockBatchResponse> PutBlockBatch(
      const Context& ctx, const ::block::rpc::PutBlockBatchRequest& in) override;
  Result<::block::rpc::RmBlockResponse> RmBlock(const Context& ctx,
                                                const ::block::rpc::RmBlockRequest& in) override;
  Result<::block::rpc::StatBlockResponse> StatBlock(
      const Context& ctx, const ::block::rpc::StatBlockRequest& in) override;
  Result<::block::rpc::SyncResponse> Sync(const Context& ctx,
                                          const ::block::rpc::SyncRequest& in) override;

 private:
  StorePtr store_;
  ReadPolicy policy_;
};

inline std::shared_ptr<BlockStore> NewBlockStore(StorePtr store) {
  return std::make_shared<BlockStore>(std::move(store));
}
inline std::shared_ptr<BlockStore> NewBlockStoreWithPolicy(StorePtr store, ReadPolicy policy) {
  return std::make_shared<BlockStore>(std::move(store), policy);
}

}  // namespace db::block::rpc::server
