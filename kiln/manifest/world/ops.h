// The world operations on the manifest layout (store.h):
//
// - "kiln/manifest/store" stores one manifest, or one signed manifest reference, under an object
//   key and links it from its holders (normally the plugin host's manifest store), bumping the
//   holders' revisions when anything changed so that their watchers wake;
// - "kiln/manifest/bundle/extract" stores a bundle, takes each manifest of it out into an object
//   of its own below the bundle key, and links the bundle from its holders.
//
//   ExStoreManifestOp(ctx, ws, sender, key, ref, {store_key});   // applies only when it changes
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/world/registry.h"
#include "db/world/world.h"
#include "kiln/manifest/world/ops.pb.h"
#include "kiln/manifest/world/store.h"

namespace kiln::manifest::world {

inline constexpr std::string_view kStoreManifestOpID = "kiln/manifest/store";
inline constexpr std::string_view kExtractManifestBundleOpID = "kiln/manifest/bundle/extract";

using db::world::Logger;
using db::world::OpOutcome;
using db::world::PeerID;

// The operation over a StoreManifestOp record.
class StoreManifestOperation final : public db::world::Operation,
                                     public db::world::ValidatedOperation,
                                     public db::world::PayloadOperation {
 public:
  StoreManifestOperation() = default;
  explicit StoreManifestOperation(StoreManifestOp r) : rec(std::move(r)) {}

  std::string TypeID() const override { return std::string(kStoreManifestOpID); }
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  // "object key cannot be empty", then the reference's own validation.
  Error Validate() const override;
  // One element: the manifest's root block ref (an empty ref when there is none).
  std::vector<db::block::BlockRef> GetPayloadRefs() const override;
  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;
  // Whether applying now would change the world.
  Result<bool> ChangesWorld(const Context& ctx, WorldState& ws) const;

  StoreManifestOp rec;

 private:
  // The reference to store: an unsigned store of a build the object already holds signed keeps
  // the stored signature.
  Result<ManifestRef> ResolveManifestRef(const Context& ctx, WorldState& ws) const;
  Result<bool> LinkMissing(const Context& ctx, WorldState& ws, std::string_view link_key) const;
};

// The operation over an ExtractManifestBundleOp record.
class ExtractManifestBundleOperation final : public db::world::Operation,
                                             public db::world::ValidatedOperation {
 public:
  ExtractManifestBundleOperation() = default;
  explicit ExtractManifestBundleOperation(ExtractManifestBundleOp r) : rec(std::move(r)) {}

  std::string TypeID() const override { return std::string(kExtractManifestBundleOpID); }
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Error Validate() const override;
  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;

  ExtractManifestBundleOp rec;
};

std::shared_ptr<StoreManifestOperation> NewStoreManifestOp(std::string_view object_key,
                                                           const ManifestRef& ref,
                                                           std::vector<std::string> link_keys);

// Applies the store operation only when ChangesWorld says it would change something; an
// unchanged world is neither written nor has its store's revision bumped.
Error ExStoreManifestOp(const Context& ctx, WorldState& ws, const PeerID& sender,
                        std::string_view object_key, const ManifestRef& ref,
                        std::vector<std::string> link_keys);

struct ExtractedBundle {
  db::world::ObjectStatePtr state;  // the bundle object's; the caller releases it
  std::vector<Manifest> manifests;
  std::vector<std::string> keys;
};
// Stores the bundle ref at key and each of its manifests at key + "/" + base58 of its meta,
// linked from the bundle with the manifest id.
Result<ExtractedBundle> ExtractManifestBundle(const Context& ctx, WorldState& ws,
                                              std::string_view key, const ObjectRef* bundle_ref);

// The registration list: the store operation, then the bundle operation.
const std::vector<db::world::Type>& ManifestOpTypes();

}  // namespace kiln::manifest::world
