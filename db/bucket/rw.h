// The read-write bucket: one Bucket over a read side and a write side.
#pragma once

#include "db/bucket/bucket.h"

namespace db::bucket {

// Reads (and read operations) go to read, writes to write; without a write side the read side
// takes the writes too. The configuration is read's, taken once, here.
BucketPtr NewBucketRW(BucketPtr read, block::StorePtr write);

}  // namespace db::bucket
