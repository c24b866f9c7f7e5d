// The controller "kiln/manifest/fetch/world": answers FetchManifest from the manifests stored in
// one world, and keeps each answer in step with the world while the directive lives.
//
// Every resolver of one controller shares its collections: one collection per world sequence
// number, set of object keys and set of requested manifest ids serves every resolver that asks
// for it, and its snapshot is reused until the world or the set of requested ids changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "kiln/manifest/fetch/world/world.h"
#include "util/promise/promise.h"

namespace kiln::manifest::fetch::world {

inline constexpr const char* kControllerID = "kiln/manifest/fetch/world";
inline constexpr const char* kVersion = "0.0.1";

// What one collection was made for. Lists are sorted by bytes without duplicates.
struct CollectionKey {
  uint64_t seqno = 0;
  std::vector<std::string> object_keys;
  std::vector<std::string> manifest_ids;
  bool operator==(const CollectionKey&) const = default;
};

// Never changed once built; resolvers copy the list they narrow.
struct CollectionSnapshot {
  CollectionKey key;
  manifest::world::CollectedManifests manifests;
  std::vector<Error> manifest_errs;
};
using CollectionSnapshotPtr = std::shared_ptr<const CollectionSnapshot>;

class Controller final : public bus::controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  // A compile error of the expression leaves none (every manifest id is answered).
  Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf);
  ~Controller() override;

  bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context&) override { return nullptr; }
  // Drops the collection in flight and the snapshot; later collections fail with the
  // cancellation error.
  Error Close() override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  // A snapshot that matches the world's current sequence number and the requested ids: the
  // stored one, the one in flight, or a new collection over ws.
  Result<CollectionSnapshotPtr> CollectManifests(const Context& ctx, db::world::WorldState& ws);
  // The key for seqno: the configured object keys and the ids of every resolver in its world
  // phase.
  CollectionKey KeyFor(uint64_t seqno);
  // How many collections ran (for tests of the sharing).
  uint64_t CollectionCount();

 private:
  friend class WorldFetchResolver;
  struct Collection {
    CollectionKey key;
    util::promise::Promise<CollectionSnapshotPtr> promise;
  };
  void AddResolver(const void* id, std::string manifest_id);
  void RemoveResolver(const void* id);
  void RunCollection(const std::shared_ptr<Collection>& col, db::world::WorldState& ws);

  const base::log::Logger le_;
  const bus::bus::BusPtr bus_;
  const Config conf_;
  std::shared_ptr<const re2::RE2> re_;
  std::vector<std::string> object_keys_;  // sorted, unique

  std::mutex mu_;
  Context collection_ctx_;
  base::context::CancelFunc collection_cancel_;
  bool closed_ = false;
  std::map<const void*, std::string> resolvers_;
  std::shared_ptr<Collection> collection_;
  CollectionSnapshotPtr snapshot_;
  uint64_t collections_ = 0;
};

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::bus::BusPtr b, Config conf);

// Configuration id "kiln/manifest/fetch/world", version "0.0.1"; validates before building.
bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::manifest::fetch::world
