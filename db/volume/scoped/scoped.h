// A scoped volume: one owner's share of another volume, named by a prefix.
//
// Through the view the owner reads and writes blocks as in the whole volume (blocks are content
// addressed and shared) but removes none; sees and creates only the buckets, object stores and
// coordination scopes whose ids begin with the prefix, under ids with the prefix taken off; edits
// only the reference-graph nodes of its own buckets and objects, plus block nodes; and can neither
// delete the volume, read or store its private key, nor list the graph's unreferenced nodes.
//
//   auto view = db::volume::scoped::NewVolume(vol, "plugin-volume/key/plugin/");
//   view->ApplyBucketConfig(ctx, conf);   // stored in vol as "plugin-volume/key/plugin/<id>"
//
// A refusal wraps ErrRefused: "remove block: volume view: operation refused".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/store/forward.h"
#include "db/volume/volume.h"

namespace db::volume::scoped {

// "volume view: operation refused"
extern const Error ErrRefused;

// The view's block operations: the inner store's, with removals refused.
class BlockStore : public block::store::ForwardStore<block::StoreOps> {
 public:
  explicit BlockStore(block::StorePtr ops) : ops_(std::move(ops)) {}

  // Refused when any entry is a removal, before anything is written.
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  // The inner read operation, its handle wrapped so that removals stay refused.
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override;

 protected:
  block::StoreOps& Fwd() const override { return *ops_; }

 private:
  const block::StorePtr ops_;
};

class Volume final : public block::store::ForwardStore<volume::Volume> {
 public:
  Volume(VolumePtr inner, std::string prefix);

  const std::string& GetPrefix() const { return prefix_; }

  // --- the volume's own
  Error Close() override { return nullptr; }
  Error Delete() override;
  Error Execute(const Context&) override { return nullptr; }
  std::string GetID() const override { return inner_->GetID(); }
  Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) override;
  net::peer::ID GetPeerID() const override { return inner_->GetPeerID(); }
  block::gc::RefGraphPtr GetRefGraph() override { return ref_graph_; }
  Result<StorageStats> GetStorageStats(const Context& ctx) override {
    return inner_->GetStorageStats(ctx);
  }
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) override;
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) override;

  // --- buckets
  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override;
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override;
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override;
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override;

  // --- object stores
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override;
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override;

  // --- write leases
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override;
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override;
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override;
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override;
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override;

 protected:
  block::StoreOps& Fwd() const override { return *block_store_; }

 private:
  std::string Scoped(std::string_view id) const { return prefix_ + std::string(id); }
  coord::Scope ScopeOf(const coord::Scope& scope) const;

  const VolumePtr inner_;
  const std::string prefix_;
  const std::shared_ptr<BlockStore> block_store_;
  const block::gc::RefGraphPtr ref_graph_;
};

// The view of inner for the owner named by prefix. Nothing of inner is run or closed by it.
std::shared_ptr<Volume> NewVolume(VolumePtr inner, std::string prefix);

// The reference graph of a view over inner: nodes of the owner's objects and buckets prefixed,
// block nodes shared, anything else refused.
block::gc::RefGraphPtr NewRefGraph(block::gc::RefGraphPtr inner, std::string prefix);

}  // namespace db::volume::scoped
