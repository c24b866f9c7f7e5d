// Validation of an object store's price list.
#pragma once

#include "base/errors/errors.h"
#include "db/block/store/s3/s3.pb.h"

namespace db::block::store::s3 {

// Every price finite and not below zero, checked storage, egress, class A, class B; the day count
// may be anything. A missing list is valid.
base::errors::Error Validate(const Pricing* p);

}  // namespace db::block::store::s3
