// The read-write bucket: one Bucket over a read side and a write side.
#pragma once

#include "db/bucket/bucket.h"

namespace db::bucket {

// Reads (and read operations) go to read, writes to write; without a write side the read side
// takes the writes too. The configuration is read's, taken once, here.
//
// The result also offers the optional store capabilities (root retention, complete-root holds,
// deferred flushing, atomic publication, publication reservations): each is passed to the joined
// store when it offers it, and otherwise answers neutrally. Read operations of the result never
// publish atomically.
BucketPtr NewBucketRW(BucketPtr read, block::StorePtr write);

}  // namespace db::bucket
