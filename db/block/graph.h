// Whole-graph operations over stored blocks, driven by the outgoing references that a store keeps
// beside each block, so no block is decoded:
//
//   WalkGraph(ctx, store, roots, 0, [](const BlockRef& ref, const StoredBlock& b) { ... });
//   CopyGraph(ctx, from, to, root, &opts);   // children first, skipping what `to` holds
//
// Both read in parallel tasks (at most `reads` at a time, 512 by default) and do everything else
// (callbacks, bookkeeping and writes) in the calling task. Neither returns before its reads end.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "db/block/block.h"

namespace db::block {

// Optional store capability: copies out of this store read the store it names instead.
class CopySource {
 public:
  virtual ~CopySource() = default;
  virtual StorePtr GetCopySource() = 0;
};

// Every field is optional.
struct GraphCopyOptions {
  // The most block reads in flight at once; 0 or less means 512.
  int Reads = 0;
  // Per ref and in order: the destination already holds the whole graph under it.
  std::function<Result<std::vector<bool>>(const Context&, std::span<const BlockRef* const>)> Known;
  // After a block is written when its whole graph is in the destination.
  std::function<Error(const Context&, const BlockRef&)> Complete;
  // For every block read from the source, with its stored bytes.
  std::function<void(const BlockRef&, std::string_view)> Visited;
  // Drop the record of each block once it is settled, to bound memory.
  bool Forget = false;
  // Decides what a block missing from the source means; absent, it fails the copy. A missing
  // block that it accepts leaves its ancestors written but never reported complete.
  std::function<Error(const Context&, const BlockRef&)> Missing;
};

// Answers ErrSkipRefs (by identity) to keep the walk from following the block's refs.
using GraphVisitor = std::function<Error(const BlockRef&, const StoredBlock&)>;

// Reads every block reachable from roots once and hands it to visit (which may be empty), in
// the order reads finish. Empty refs are never read.
Error WalkGraph(const Context& ctx, StoreOps& store, std::span<const BlockRef> roots, int reads,
                const GraphVisitor& visit);

// Copies the graph under root from source into destination, writing each block only after all
// of its children are there. opts may be null.
Error CopyGraph(const Context& ctx, StoreOps& source, StoreOps& destination, const BlockRef& root,
                const GraphCopyOptions* opts);

}  // namespace db::block
