#include "db/bucket/store/rpc/client/client.h"

namespace db::bucket::store::rpc::client {

namespace errors = base::errors;
namespace wire = ::bucket::store::rpc;

namespace {

// A configuration without an id names no bucket.
std::optional<Config> Found(const proto::runtime::Owned<Config>& conf) {
  if (!conf || conf->id.empty()) return std::nullopt;
  return *conf;
}

}  // namespace

Result<AppliedConfig> BucketStore::ApplyBucketConfig(const Context& ctx, const Config& conf) {
  wire::ApplyBucketConfigRequest req;
  req.config = conf;
  auto resp = client_->ApplyBucketConfig(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  AppliedConfig out;
  out.updated = resp->updated;
  if (resp->prev) out.previous = *resp->prev;
  if (resp->curr) out.current = *resp->curr;
  return out;
}

Result<std::optional<Config>> BucketStore::GetBucketConfig(const Context& ctx,
                                                           std::string_view bucket_id) {
  wire::GetBucketConfigRequest req;
  req.bucket_id = bucket_id;
  auto resp = client_->GetBucketConfig(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  return Found(resp->config);
}

Result<std::optional<BucketInfo>> BucketStore::GetBucketInfo(const Context& ctx,
                                                             std::string_view bucket_id) {
  wire::GetBucketInfoRequest req;
  req.bucket_id = bucket_id;
  auto resp = client_->GetBucketInfo(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  if (!resp->bucket_info || !Found(resp->bucket_info->config)) return std::optional<BucketInfo>();
  return std::optional<BucketInfo>(*resp->bucket_info);
}

Result<std::vector<BucketInfo>> BucketStore::ListBucketInfo(const Context& ctx,
                                                            const re2::RE2* re) {
  wire::ListBucketInfoRequest req;
  if (re) req.bucket_id_re = re->pattern();
  auto resp = client_->ListBucketInfo(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  std::vector<BucketInfo> out;
  out.reserve(resp->bucket_info.size());
  for (const auto& info : resp->bucket_info) out.push_back(info ? *info : BucketInfo());
  return out;
}

}  // namespace db::bucket::store::rpc::client
