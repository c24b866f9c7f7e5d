#include "db/bucket/store/rpc/rpc.h"

#include "net/util/confparse/confparse.h"

namespace bucket::store::rpc {

base::errors::Result<std::shared_ptr<const re2::RE2>> ParseBucketIdRe(
    const ListBucketInfoRequest& req) {
  return net::util::confparse::ParseRegexp(req.bucket_id_re);
}

}  // namespace bucket::store::rpc
