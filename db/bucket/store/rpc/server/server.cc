#include "db/bucket/store/rpc/server/server.h"

#include "rpc/vrpc/server.h"

namespace db::bucket::store::rpc::server {

namespace errors = base::errors;
namespace wire = ::bucket::store::rpc;

const Error ErrAccessDenied = errors::New("bucket store access denied");

Error BucketStore::Admit(const Context& ctx) const {
  if (check_) return check_(ctx);
  return ::rpc::vrpc::IsInProcessCall(ctx) ? nullptr : ErrAccessDenied;
}

Result<wire::GetBucketConfigResponse> BucketStore::GetBucketConfig(
    const Context& ctx, const wire::GetBucketConfigRequest& in) {
  if (Error err = Admit(ctx)) return errors::Fail(err);
  auto got = store_->GetBucketConfig(ctx, in.bucket_id);
  if (!got) return errors::Fail(got.error());
  wire::GetBucketConfigResponse out;
  if (*got) out.config = std::move(**got);
  return out;
}

Result<wire::ApplyBucketConfigResponse> BucketStore::ApplyBucketConfig(
    const Context& ctx, const wire::ApplyBucketConfigRequest& in) {
  if (Error err = Admit(ctx)) return errors::Fail(err);
  if (Error err = bucket::Validate(in.config.get())) return errors::Fail(err);
  auto got = store_->ApplyBucketConfig(ctx, *in.config);
  if (!got) return errors::Fail(got.error());
  wire::ApplyBucketConfigResponse out;
  out.updated = got->updated;
  if (got->previous) out.prev = std::move(*got->previous);
  if (got->current) out.curr = std::move(*got->current);
  return out;
}

Result<wire::GetBucketInfoResponse> BucketStore::GetBucketInfo(
    const Context& ctx, const wire::GetBucketInfoRequest& in) {
  if (Error err = Admit(ctx)) return errors::Fail(err);
  auto got = store_->GetBucketInfo(ctx, in.bucket_id);
  if (!got) return errors::Fail(got.error());
  wire::GetBucketInfoResponse out;
  if (*got) out.bucket_info = std::move(**got);
  return out;
}

Result<wire::ListBucketInfoResponse> BucketStore::ListBucketInfo(
    const Context& ctx, const wire::ListBucketInfoRequest& in) {
  if (Error err = Admit(ctx)) return errors::Fail(err);
  auto re = wire::ParseBucketIdRe(in);
  if (!re) return errors::Fail(re.error());
  auto got = store_->ListBucketInfo(ctx, re->get());
  if (!got) return errors::Fail(got.error());
  wire::ListBucketInfoResponse out;
  out.bucket_info.reserve(got->size());
  for (auto& info : *got) out.bucket_info.emplace_back(std::move(info));
  return out;
}

}  // namespace db::bucket::store::rpc::server
