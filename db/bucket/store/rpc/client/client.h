// A bucket store whose operations are calls of the bucket-store service on another component or
// process: a remote volume's bucket configurations, used like local ones. A far-side failure
// arrives as a plain error with its text; a bucket that does not exist is none, without error.
#pragma once

#include <memory>

#include "db/bucket/store/rpc/rpc.h"
#include "db/bucket/store/store.h"

namespace db::bucket::store::rpc::client {

class BucketStore final : public store::Store {
 public:
  explicit BucketStore(std::shared_ptr<::bucket::store::rpc::VRPCBucketStoreClient> client)
      : client_(std::move(client)) {}

  Result<AppliedConfig> ApplyBucketConfig(const Context& ctx, const Config& conf) override;
  Result<std::optional<Config>> GetBucketConfig(const Context& ctx,
                                                std::string_view bucket_id) override;
  Result<std::optional<BucketInfo>> GetBucketInfo(const Context& ctx,
                                                  std::string_view bucket_id) override;
  // Only the expression's text crosses; the serving side compiles it again.
  Result<std::vector<BucketInfo>> ListBucketInfo(const Context& ctx, const re2::RE2* re) override;

 private:
  std::shared_ptr<::bucket::store::rpc::VRPCBucketStoreClient> client_;
};

inline std::shared_ptr<BucketStore> NewBucketStore(
    std::shared_ptr<::bucket::store::rpc::VRPCBucketStoreClient> client) {
  return std::make_shared<BucketStore>(std::move(client));
}

}  // namespace db::bucket::store::rpc::client
