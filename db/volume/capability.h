// Optional capabilities of a volume that its controller looks for on the volume it runs.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/block/block.h"
#include "db/block/retention.h"

namespace db::volume {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// A context whose writes pass a volume's disk-reserve check.
Context WithReserveExempt(const Context& ctx);
bool IsReserveExempt(const Context& ctx);

// The volume leaves garbage collection to somebody else (a volume reached over RPC does).
class GCDelegator {
 public:
  virtual ~GCDelegator() = default;
  virtual void DelegatesGC() const = 0;
};

// Reclaims the root pins of readers whose claims are gone.
class RootPinReaper {
 public:
  virtual ~RootPinReaper() = default;
  virtual Error ReapRootPins(const Context& ctx) = 0;
};

// Storage maintenance after collections.
class StorageMaintainer {
 public:
  virtual ~StorageMaintainer() = default;
  virtual Error Maintenance(const Context& ctx) = 0;
};

// A volume that keeps bucket roots and staged writes.
class BucketRootVolume {
 public:
  virtual ~BucketRootVolume() = default;
  virtual Result<std::vector<bool>> HoldStageCompleteRoots(
      const Context& ctx, const std::string& stage, std::span<const block::BlockRef> refs) = 0;
  virtual bool KeepsHoldCounts() = 0;
  virtual Error MarkRootsComplete(const Context& ctx, std::span<const block::BlockRef> refs) = 0;
  struct OpenedStage {
    std::string id;
    block::ReleaseFunc release;
  };
  virtual Result<OpenedStage> OpenStage(const Context& ctx) = 0;
  virtual Result<block::ReleaseFunc> PinBucketRoot(const Context& ctx,
                                                   const block::BlockRef& ref) = 0;
  virtual Result<block::PutResult> PrepareStagedBlock(const Context& ctx, const std::string& stage,
                                                      std::string_view data,
                                                      const block::PutOpts* opts) = 0;
  virtual Result<std::vector<bool>> PrepareStagedBlockBatch(
      const Context& ctx, const std::string& stage,
      std::span<const block::PutBatchEntry> entries) = 0;
  virtual Error ReleaseBucketRoots(const Context& ctx, const std::string& bucket_id,
                                   std::span<const block::BlockRef> refs) = 0;
  virtual Error ReleaseStageRoots(const Context& ctx, const std::string& stage,
                                  std::span<const block::BlockRef> refs) = 0;
  virtual Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                                  std::span<const block::BlockRef> refs) = 0;
  virtual Error SetBucketRoots(const Context& ctx, const std::string& bucket_id,
                               std::span<const block::PutBatchEntry> entries,
                               std::span<const block::NamedRoot> roots) = 0;
  virtual bool SupportsAtomicPublication() = 0;
};

}  // namespace db::volume
