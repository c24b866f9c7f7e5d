// Serves a local bucket store as the bucket-store service. Store failures end the call with their
// text; a bucket that does not exist is an answer without a record.
//
// The service can change bucket configurations (put policy, fallback store), so every call is
// first checked: by the caller check when one is installed, otherwise only callers in this
// process (through an in-process pipe) are served.
#pragma once

#include <functional>
#include <memory>

#include "db/bucket/store/rpc/rpc.h"
#include "db/bucket/store/store.h"

namespace db::bucket::store::rpc::server {

// "bucket store access denied": a call that no check admitted.
extern const Error ErrAccessDenied;

// Decides whether the caller of the call served under ctx may use the store; an error refuses
// the call with it.
using CallerCheck = std::function<Error(const Context& ctx)>;

class BucketStore final : public ::bucket::store::rpc::VRPCBucketStoreServer {
 public:
  // Without check, only in-process callers are served.
  explicit BucketStore(std::shared_ptr<store::Store> store, CallerCheck check = nullptr)
      : store_(std::move(store)), check_(std::move(check)) {}

  Result<::bucket::store::rpc::GetBucketConfigResponse> GetBucketConfig(
      const Context& ctx, const ::bucket::store::rpc::GetBucketConfigRequest& in) override;
  Result<::bucket::store::rpc::ApplyBucketConfigResponse> ApplyBucketConfig(
      const Context& ctx, const ::bucket::store::rpc::ApplyBucketConfigRequest& in) override;
  Result<::bucket::store::rpc::GetBucketInfoResponse> GetBucketInfo(
      const Context& ctx, const ::bucket::store::rpc::GetBucketInfoRequest& in) override;
  Result<::bucket::store::rpc::ListBucketInfoResponse> ListBucketInfo(
      const Context& ctx, const ::bucket::store::rpc::ListBucketInfoRequest& in) override;

 private:
  Error Admit(const Context& ctx) const;

  std::shared_ptr<store::Store> store_;
  CallerCheck check_;
};

inline std::shared_ptr<BucketStore> NewBucketStore(std::shared_ptr<store::Store> store,
                                                   CallerCheck check = nullptr) {
  return std::make_shared<BucketStore>(std::move(store), std::move(check));
}

}  // namespace db::bucket::store::rpc::server
