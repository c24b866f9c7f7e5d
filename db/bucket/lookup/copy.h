// Object copy between buckets, and the concurrent block walk it runs on.
//
// A copy moves stored bytes unchanged: every block is read from the source bucket as stored and
// written to the destination bucket under the same reference, so the copy keeps the source's
// transform configuration. Blocks are decoded only to find the references to follow.
//
//   auto got = CopyObjectToBucketWithStats(ctx, dst, src, ctor, 8, false, nullptr);
//   if (got.err) ...;   // got.stats tells how far it went
//   use(*got.ref);      // the object in dst's bucket
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "db/block/block.h"
#include "db/bucket/lookup/cursor.h"

namespace db::bucket::lookup {

extern const Error
    ErrNoConfWrites;  // "destination bucket does not support transform config writes"

// The largest block a copy hands to its write buffer; larger ones are written at once.
inline constexpr size_t kCopyMaxBufferedBlock = 4194304;
// The bound of the walk's tasks when the caller sets no limit.
inline constexpr int kWalkMaxTasks = 256;

struct ObjectCopyStats {
  int64_t BlocksSeen = 0;
  int64_t BlocksCopied = 0;
  int64_t BlocksExisting = 0;
  int64_t BlocksWritten = 0;
  int64_t BlocksDeduped = 0;
  int64_t SubtreesSkipped = 0;
  int64_t LogicalSourceBytes = 0;
  int64_t DestinationDurableBytes = 0;
  bool DestinationDurableBytesKnown = false;
  int64_t DemandReadCount = 0;
  int64_t DemandReadBytes = 0;
};

// One node of a walk.
struct WalkObjectBlocksEntry {
  int Depth = 0;
  // The parent's field id of this block or sub-block; 0 for the root.
  uint32_t RefID = 0;
  // The block's reference; for a sub-block, the reference of the block holding it.
  block::BlockRef Ref;
  block::Ctor Ctor;
  block::ObjectPtr Blk;
  bool IsSubBlock = false;
  Error Err;
  bool Found = false;
  // The stored bytes as read; XfrmData: after the transform was undone, when decoded.
  std::string Data;
  std::string XfrmData;

  // The outgoing references: the decoded block's, else the list the store keeps with the block.
  Result<std::vector<proto::runtime::Owned<block::BlockRef>>> BlockRefs(
      const Context& ctx, block::StoreOps& store) const;
  // Decodes Data into a block of Ctor's type when that type can refer to anything (any type
  // with always_decode); xfrm may be null.
  Error DecodeBlock(bool always_decode, block::Transformer* xfrm);
};

// Whether to walk the entry's children, and an error that ends the walk. Called from many
// tasks at once.
using WalkObjectBlocksCb = std::function<std::pair<bool, Error>(WalkObjectBlocksEntry& entry)>;

// Visits root and everything below it, reading from bkt, at most max_concurrency visits at once
// (kWalkMaxTasks when 0 or less). The first error ends the walk; no visit runs after the return.
// A null root returns at once.
Error WalkObjectBlocks(const Context& ctx, WalkObjectBlocksEntry* root, WalkObjectBlocksCb cb,
                       block::StorePtr bkt, std::shared_ptr<block::Transformer> xfrm,
                       int max_concurrency, bool always_decode);

struct ObjectCopyResult {
  std::optional<ObjectRef> ref;  // none on failure
  ObjectCopyStats stats;
  Error err;
};

// Copies the object at src's reference into dst's bucket. With skip_existing_subtrees a block
// the destination holds already is taken to hold its whole graph. cb (may be null) replaces the
// default check of each entry.
ObjectCopyResult CopyObjectToBucketWithStats(const Context& ctx, const Cursor& dst,
                                             const Cursor& src, block::Ctor root_ctor,
                                             int concurrency, bool skip_existing_subtrees,
                                             WalkObjectBlocksCb cb);

// Stores conf as a configuration block in bkt, encoded with xfrm (may be null). The options
// (may be null) are copied with refs_known set.
Result<block::PutResult> WriteTransformConf(const Context& ctx, Bucket& bkt,
                                            block::Transformer* xfrm, const block::PutOpts* opts,
                                            const transform::Config& conf);

// Whether ctx asks copy workers to trace their requests.
bool CopyWorkerTraceEnabled(const Context& ctx);
Context WithCopyWorkerTrace(const Context& ctx, bool on);

}  // namespace db::bucket::lookup
