// The pieces of the block volume shared between its source files.
#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/block/gc/refgraph.h"
#include "db/kvtx/txstore.h"
#include "db/volume/common/kvtx/volume.h"

namespace db::volume::common::kvtx {

// A reference that names a block: a hash of a known type with a digest.
inline bool RefUsable(const block::BlockRef* ref) {
  return ref && ref->hash && !ref->hash->hash.empty() &&
         ref->hash->hash_type != net::hash::HashType_UNKNOWN;
}

// Existence flags for refs: local answers the refs it knows (nullopt for the others), and the
// rest are asked of inner in one batch.
using LocalExists = std::function<std::optional<bool>(const block::BlockRef& ref)>;
using BatchExists =
    std::function<Result<std::vector<bool>>(std::span<const block::BlockRef> refs)>;
Result<std::vector<bool>> ExistsOverLocal(std::span<const block::BlockRef> refs,
                                          const LocalExists& local, const BatchExists& inner);

// The batch entry of a single put, for the hold counts: its reference and declared children.
block::PutBatchEntry OwnedEntry(const block::BlockRef& ref, const block::PutOpts* opts);

// A put that does not declare its references known is accepted only for a block already stored
// in store; the refusal is "block refs unknown" wrapped with the reference's text.
Error RequireRefKnownIn(const Context& ctx, block::StoreOps& store, std::string_view data,
                        const block::PutOpts* opts);
Error RequireRefsKnownIn(const Context& ctx, block::StoreOps& store,
                         std::span<const block::PutBatchEntry> entries);

// The block store of one physical transaction: reference checks before every put, and a list of
// the references removed in the transaction.
class TxBlocks final : public block::StoreOps {
 public:
  explicit TxBlocks(block::StorePtr inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override {
    return inner_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override {
    return inner_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override {
    return inner_->GetBlockExistsBatch(ctx, refs);
  }
  block::HashType GetHashType() const override { return inner_->GetHashType(); }
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override {
    return inner_->GetStoredBlock(ctx, ref);
  }
  block::StoreFeature GetSupportedFeatures() const override {
    return inner_->GetSupportedFeatures();
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override {
    return inner_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return inner_->Sync(ctx); }

  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;

  std::vector<block::BlockRef> TakeRemoved();

 private:
  Error PutEntries(const Context& ctx, std::span<const block::PutBatchEntry> entries,
                   std::vector<bool>* existed);

  block::StorePtr inner_;
  std::mutex mtx_;
  std::vector<block::BlockRef> removed_;
};

// The holders a transaction's graph cannot see: whether a node is a stored block, and the
// previous root that a deadlist record held by a deadlist root also holds.
class TxHolders final : public block::gc::HolderSource {
 public:
  explicit TxHolders(block::StoreOps* blocks);
  Result<std::string> Implied(const Context& ctx, const std::string& subject,
                              const std::string& object) override;
  Result<bool> Stored(const Context& ctx, const std::string& node) override;

 private:
  block::StoreOps* blocks_;
};

// One write transaction of the key-value store with the block store and reference graph built
// over it. Destroying it discards the transaction (nothing after a commit) and invalidates the
// cached decodes of the blocks removed in it.
class Volume::PhysicalTx {
 public:
  ~PhysicalTx();
  ::db::kvtx::TxPtr tx;
  std::shared_ptr<::db::kvtx::TxStore> store;
  std::shared_ptr<TxBlocks> blocks;
  std::shared_ptr<block::gc::RefGraph> rg;
};

class DirectReadStore final : public ::db::kvtx::Store {
 public:
  explicit DirectReadStore(Volume* v) : v_(v) {}
  Result<::db::kvtx::TxPtr> NewTransaction(const Context& ctx, bool write) override;

 private:
  Volume* v_;
};

// The reference graph handed out by a volume whose store commits atomically: every write runs
// in one direct atomic transaction of the volume, every read in one read transaction, and long
// scans through the direct read store.
class TxRefGraph final : public block::gc::RefGraphOps, public block::gc::OwnerTracer {
 public:
  explicit TxRefGraph(Volume* v) : v_(v) {}

  Error AddBlockRef(const Context& ctx, const block::BlockRef* from,
                    const block::BlockRef* to) override;
  Error AddObjectRoot(const Context& ctx, std::string_view key,
                      const block::BlockRef* ref) override;
  Error AddRef(const Context& ctx, const std::string& subject, const std::string& object) override;
  Error ApplyRefBatch(const Context& ctx, std::span<const block::gc::RefEdge> adds,
                      std::span<const block::gc::RefEdge> removes) override;
  Error Close() override { return nullptr; }
  Result<std::vector<std::string>> GetIncomingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<std::vector<std::string>> GetOutgoingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context& ctx) override;
  Result<bool> HasIncomingRefs(const Context& ctx, const std::string& node) override;
  Result<bool> HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                        std::span<const std::string> excluded) override;
  Result<std::vector<std::string>> RemoveNodeRefs(const Context& ctx, const std::string& node,
                                                  bool mark_orphaned) override;
  Error RemoveObjectRoot(const Context& ctx, std::string_view key,
                         const block::BlockRef* ref) override;
  Error RemoveRef(const Context& ctx, const std::string& subject,
                  const std::string& object) override;

  Result<block::gc::BlockEdges> GetBlockEdges(const Context& ctx, const std::string& node);
  Result<std::vector<bool>> TrackedBlocks(const Context& ctx,
                                          std::span<const block::BlockRef> refs);
  Result<std::unique_ptr<block::gc::BlockMark>> MarkBlocks(
      const Context& ctx, std::span<const block::gc::MarkOption> options);
  Result<std::unique_ptr<block::gc::BlockMark>> MarkBlocksScan(
      const Context& ctx, std::span<const block::gc::MarkOption> options);
  Result<std::vector<block::gc::OwnerTrace>> TraceOwners(const Context& ctx,
                                                         std::span<const std::string> blocks,
                                                         int depth) override;

  using ReadFn = std::function<Error(block::gc::RefGraph& g)>;
  // Runs fn over a plain graph in one read transaction of the volume's store.
  Error Read(const Context& ctx, const ReadFn& fn);
  // Runs fn over the graph of one direct atomic transaction.
  Error Write(const Context& ctx, const ReadFn& fn);
  // A plain graph over the direct read store.
  std::unique_ptr<block::gc::RefGraph> ScanGraph();

 private:
  Volume* v_;
};

// The block store a publication's validation reads: its own entries over the transaction's
// store; writes are refused with "publication validation store is read-only".
class PublicationOverlay final : public block::StoreOps {
 public:
  PublicationOverlay(block::StoreOps* inner, const std::vector<block::PutBatchEntry>* entries,
                     const std::unordered_map<std::string, size_t>* index)
      : inner_(inner), entries_(entries), index_(index) {}

  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override;
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override;
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override {
    return inner_->GetStoredBlock(ctx, ref);
  }
  block::HashType GetHashType() const override { return inner_->GetHashType(); }
  block::StoreFeature GetSupportedFeatures() const override {
    return inner_->GetSupportedFeatures();
  }
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

 private:
  const block::PutBatchEntry* Entry(const block::BlockRef& ref) const;
  block::StoreOps* inner_;
  const std::vector<block::PutBatchEntry>* entries_;
  const std::unordered_map<std::string, size_t>* index_;
};

// "atomic ref batch": the failure of an edge batch run in one transaction; nothing of the batch
// was applied, so the remainder is the whole batch.
Error NewAtomicRefBatchError(Error err, std::span<const block::gc::RefEdge> adds,
                             std::span<const block::gc::RefEdge> removes);

}  // namespace db::volume::common::kvtx
