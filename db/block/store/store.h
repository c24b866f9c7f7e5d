// Named block stores, the read-through store and finding block stores on the bus.
//
//   auto st = db::block::store::NewStore("entrypoint", inner);      // a store with an id
//   auto rt = NewStoreReadThrough(primary_src, lower_src, CacheFill);  // reads fall through
//   auto found = ExLookupFirstBlockStore(ctx, bus, "entrypoint", false, nullptr);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bus/bus/exec.h"
#include "bus/directive/directive.h"
#include "db/block/block.h"
#include "db/block/overlay.h"
#include "db/block/retention.h"

namespace db::block::store {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// "block store id cannot be empty".
extern const Error ErrBlockStoreIDEmpty;
// "block store not found".
extern const Error ErrBlockStoreNotFound;
// "block store is read-only": every read-only store's answer to a write.
extern const Error ErrReadOnly;

// A block store with an id.
class Store : public StoreOps {
 public:
  virtual std::string GetID() const = 0;
};

using NamedStorePtr = std::shared_ptr<Store>;

// Stores made of other stores list them.
class StoreWithParts {
 public:
  virtual ~StoreWithParts() = default;
  virtual std::vector<StorePart> GetStoreParts() const = 0;
};

// The optional capabilities of a wrapped store, passed through: root retention, complete-root
// holds, deferred flushing and decoded-cache freshening. A store that lacks one answers with the
// block layer's fallback. Stages are handed to WrapStage, which names them like the wrapper.
class CapabilityForwarder : public RootRetainer,
                            public CompleteRootHolder,
                            public DeferFlusher,
                            public DecodedBlockCacheFreshener {
 public:
  bool KeepsHoldCounts() override { return block::KeepsHoldCounts(Inner()); }
  Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::MarkRootsComplete(ctx, Inner(), refs);
  }
  Result<Stage> OpenStage(const Context& ctx) override;
  Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) override {
    return block::PinRoot(ctx, Inner(), &ref);
  }
  Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) override {
    return block::ReleaseRoots(ctx, Inner(), refs);
  }
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const BlockRef> refs) override {
    return block::RootsComplete(ctx, Inner(), refs);
  }
  Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                         std::span<const NamedRoot> roots) override {
    return block::SetRetainedRoots(ctx, Inner(), entries, roots);
  }
  bool SupportsRootRetention() override {
    auto* r = dynamic_cast<RootRetainer*>(Inner());
    return r && r->SupportsRootRetention();
  }
  Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                              std::span<const BlockRef> refs) override {
    return block::HoldCompleteRoots(ctx, Inner(), refs);
  }
  void BeginDeferFlush() override {
    if (auto* f = dynamic_cast<DeferFlusher*>(Inner())) f->BeginDeferFlush();
  }
  Error EndDeferFlush(const Context& ctx) override {
    auto* f = dynamic_cast<DeferFlusher*>(Inner());
    return f ? f->EndDeferFlush(ctx) : Error();
  }
  Error EnsureDecodedBlockCacheFresh(const Context& ctx) override {
    auto* f = dynamic_cast<DecodedBlockCacheFreshener*>(Inner());
    return f ? f->EnsureDecodedBlockCacheFresh(ctx) : Error();
  }

 protected:
  virtual const StorePtr& InnerPtr() const = 0;
  // The stage's view as this wrapper would present it.
  virtual StorePtr WrapStage(StorePtr view) const = 0;

 private:
  StoreOps* Inner() const { return InnerPtr().get(); }
};

// Gives ops the id; everything else goes to ops unchanged. Read operations of the result are
// named stores with the same id.
NamedStorePtr NewStore(std::string id, StorePtr ops);

// The store to use now, or null while none is available. Called again for every operation.
using StoreSource = std::function<StorePtr()>;

// Writes a block read from a lower store into target.
using Fill = std::function<Error(const Context& ctx, StoreOps& target, const BlockRef& ref,
                                 const StoredBlock& blk)>;

// Writes blk into target as a cache fill under its own reference.
Error CacheFill(const Context& ctx, StoreOps& target, const BlockRef& ref, const StoredBlock& blk);

// A read-only store that reads the primary first and, on a miss, the lower store, copying lower
// hits whose references are known into the primary with fill. Writes fail with ErrReadOnly.
class StoreReadThrough final : public StoreOps {
 public:
  StoreReadThrough(StoreSource primary, StoreSource lower, Fill fill)
      : primary_(std::move(primary)), lower_(std::move(lower)), fill_(std::move(fill)) {}

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override;
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context&) override { return true; }

 private:
  StorePtr Primary() const { return primary_ ? primary_() : nullptr; }
  StorePtr Lower() const { return lower_ ? lower_() : nullptr; }
  Result<std::optional<StoredBlock>> ReadLower(const Context& ctx, const StorePtr& primary,
                                               StoreOps& lower, const BlockRef& ref);
  Error LowerUnavailable(const Context& ctx, const BlockRef& ref) const;

  StoreSource primary_;
  StoreSource lower_;
  Fill fill_;
};

std::shared_ptr<StoreReadThrough> NewStoreReadThrough(StoreSource primary, StoreSource lower,
                                                      Fill fill);

// --- the LookupBlockStore directive ---------------------------------------------------------

inline constexpr std::string_view kLookupBlockStoreName = "LookupBlockStore";

// Asks the bus for the block stores with an id; values are NamedStorePtr.
class LookupBlockStore : public bus::directive::DirectiveWithSuperceeds,
                         public bus::directive::Debuggable {
 public:
  // Empty asks for every block store.
  virtual const std::string& LookupBlockStoreId() const = 0;
};

using LookupBlockStorePtr = std::shared_ptr<const LookupBlockStore>;

LookupBlockStorePtr NewLookupBlockStore(std::string block_store_id);

struct LookupBlockStoreValue {
  NamedStorePtr store;  // null when the lookup gave up idle
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Adds LookupBlockStore and waits for its first store. With return_if_idle the call gives up once
// the directive is idle (no store and no error, or the first resolver error). value_disposed (may
// be empty) runs when the store is withdrawn. The caller releases the reference when done.
Result<LookupBlockStoreValue> ExLookupFirstBlockStore(const Context& ctx,
                                                      bus::directive::DirectiveController& bus,
                                                      std::string block_store_id,
                                                      bool return_if_idle,
                                                      std::function<void()> value_disposed);

struct AccessedStore {
  NamedStorePtr store;
  std::function<void()> release;
};

// Finds a store on the bus; released runs when that store is withdrawn.
using AccessStoreFunc =
    std::function<Result<AccessedStore>(const Context& ctx, std::function<void()> released)>;

// An access function over ExLookupFirstBlockStore; a lookup without a store fails with
// ErrBlockStoreNotFound.
AccessStoreFunc NewAccessBlockStoreViaBusFunc(bus::directive::DirectiveController& bus,
                                              std::string block_store_id, bool return_if_idle);

}  // namespace db::block::store
