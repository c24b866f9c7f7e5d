// The bucket-store service's records and stream RPC bindings, and the expression of a listing.
#pragma once

#include <re2/re2.h>

#include <memory>

#include "db/bucket/store/rpc/rpc.pb.h"

namespace bucket::store::rpc {

// The compiled bucket_id_re (RE2 syntax, leftmost-first); none for an empty text, or the
// compiler's error.
base::errors::Result<std::shared_ptr<const re2::RE2>> ParseBucketIdRe(
    const ListBucketInfoRequest& req);

}  // namespace bucket::store::rpc
