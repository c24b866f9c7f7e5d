// The distribution: from the distribution record, a state root and the embedded configuration
// set, the root bus with every controller factory, the configuration set's controllers, the
// storage, the static block store over the asset file and the state volume. A DistBus holds it
// all and its Release takes it down again, in the order it was started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/log/log.h"
#include "base/wait/wait.h"
#include "bus/bus/bus.h"
#include "bus/controller/configset/configset.h"
#include "bus/controller/configset/proto/configset.pb.h"
#include "bus/controller/resolver/static/static.h"
#include "db/volume/volume.h"
#include "db/world/engine.h"
#include "db/world/world.h"
#include "net/peer/id.h"
#include "kiln/cli/app.h"
#include "kiln/dist/dist.pb.h"
#include "kiln/plugin/host/default/default.h"
#include "kiln/dist/entrypoint/staticstore.h"

namespace kiln::dist::entrypoint {

using StaticResolver = bus::controller::resolver::static_::Resolver;

class DistBus;

// The engine id of the release world started from the record's world reference.
inline constexpr std::string_view kDistEngineID = "dist";
// How long the release waits for the entry-point world's last commits to become durable.
inline constexpr int kReleaseSyncSeconds = 10;
// The controller that answers world-operation lookups of the entry-point world's manifests.
inline constexpr std::string_view kManifestOpsControllerID = "kiln-manifest-ops";

// Receives the distribution; returns release functions to run when it is released.
using DistBusHook =
    std::function<Result<std::vector<std::function<void()>>>(const std::shared_ptr<DistBus>&)>;

// The view of the running distribution that command-line commands use.
class CliBus {
 public:
  virtual ~CliBus() = default;
  virtual void AddRelease(std::function<void()> fn) = 0;
  virtual const bus::bus::BusPtr& GetBus() const = 0;
  virtual const Context& GetContext() const = 0;
  virtual const base::log::Logger& GetLogger() const = 0;
  virtual const std::string& GetPluginHostObjectKey() const = 0;
  virtual const db::volume::VolumePtr& GetVolume() const = 0;
  virtual const db::world::RefCountEnginePtr& GetWorldEngine() const = 0;
  virtual const std::string& GetWorldEngineID() const = 0;
  virtual const db::world::WorldStatePtr& GetWorldState() const = 0;
  virtual void Release() = 0;
};

// Builds the distribution on its first call and gives the same outcome on every later one: the
// running distribution, or null when building it failed.
using DistGetter = std::function<std::shared_ptr<CliBus>()>;
// The commands of the command-line mode, given the distribution getter.
using BuildCommandsFunc = std::function<std::vector<kiln::cli::Command>(const DistGetter&)>;

// What the program adds to the framework.
struct Composition {
  // When set, replaces the runner and the distribution entirely.
  std::function<Error(const Context&, const base::log::Logger&)> NativeAction;
  // Each returns controller factories for the bus, added after the framework's.
  std::vector<std::function<std::vector<bus::controller::FactoryPtr>(const bus::bus::BusPtr&)>>
      Factories;
  // Command builders of the command-line mode; the process runs that mode when there is at least
  // one and it was started with arguments.
  std::vector<BuildCommandsFunc> Commands;
  // Flags of the command-line application after its own.
  std::vector<kiln::cli::Flag> Flags;
};

// Adds every factory of the composition, in order (a null composition adds nothing).
void AddCompositionFactories(const Composition* comp, const bus::bus::BusPtr& b,
                             StaticResolver& sr);
// Adds the framework's factories that this build has.
void AddDistFactories(const bus::bus::BusPtr& b, StaticResolver& sr);

// An ordered list of release functions, run first added first. It runs once: a second Release
// does nothing, and a function added after Release runs at once.
class ReleaseList {
 public:
  void Add(std::function<void()> fn);
  // Runs after every function of the list (the distribution closes its bus there).
  void SetFinal(std::function<void()> fn);
  void Release();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
  std::function<void()> final_;
  bool released_ = false;
};

class DistBus final : public CliBus {
 public:
  const Context& GetContext() const override { return ctx_; }
  const bus::bus::BusPtr& GetBus() const override { return b_; }
  const base::log::Logger& GetLogger() const override { return le_; }
  const std::shared_ptr<StaticResolver>& GetStaticResolver() const { return sr_; }
  const std::string& GetStorageID() const { return storage_id_; }
  const std::string& GetDistPlatformID() const { return platform_id_; }
  const std::string& GetStateRoot() const { return state_root_; }
  // The state volume; null while the early hooks run.
  const db::volume::VolumePtr& GetVolume() const override { return vol_; }
  const net::peer::ID& GetPeerID() const { return peer_id_; }
  // The entry-point world (set once the build is complete).
  const std::string& GetWorldEngineID() const override { return world_engine_id_; }
  const std::string& GetEngineBucketID() const { return engine_bucket_id_; }
  const std::string& GetEngineObjectStoreID() const { return engine_object_store_id_; }
  const db::world::RefCountEnginePtr& GetWorldEngine() const override { return world_engine_; }
  const db::world::WorldStatePtr& GetWorldState() const override { return world_state_; }
  const std::string& GetPluginHostObjectKey() const override { return plugin_host_object_key_; }
  // The running default plugin hosts (none on a web platform).
  const kiln::plugin::host::defaults::PluginHostController& GetPluginHosts() const {
    return plugin_hosts_;
  }

  void AddRelease(std::function<void()> fn) override { releases_->Add(std::move(fn)); }
  // Makes the entry-point world's acknowledged commits durable, then runs the release list.
  void Release() override;

 private:
  friend Result<std::shared_ptr<DistBus>> BuildDistBus(const Context&, const base::log::Logger&,
                                                       const DistMeta*, const std::string&,
                                                       bus::controller::configset::proto::ConfigSet,
                                                       ReaderBuilder, const Composition*,
                                                       const std::vector<DistBusHook>&);
  Context ctx_;
  bus::bus::BusPtr b_;
  base::log::Logger le_;
  std::shared_ptr<StaticResolver> sr_;
  std::string platform_id_;
  std::string storage_id_ = "default";
  std::string state_root_;
  db::volume::VolumePtr vol_;
  net::peer::ID peer_id_;
  std::string world_engine_id_, engine_bucket_id_, engine_object_store_id_;
  db::world::RefCountEnginePtr world_engine_;
  db::world::WorldStatePtr world_state_;
  std::string plugin_host_object_key_;
  kiln::plugin::host::defaults::PluginHostController plugin_hosts_;
  std::shared_ptr<ReleaseList> releases_ = std::make_shared<ReleaseList>();
};

// True when the id parses and names a web platform.
bool IsWebDistPlatform(std::string_view platform_id);

// Applies the resolved set; the returned signal closes once every entry runs or has failed.
struct AppliedConfigSet {
  base::wait::WaitCh settled;
  std::function<void()> release;
};
Result<AppliedConfigSet> ApplyConfigSet(const Context& ctx, const bus::bus::BusPtr& b,
                                        const bus::controller::configset::ConfigSetPtr& set);

// Builds the distribution. On failure everything started so far has been released.
Result<std::shared_ptr<DistBus>> BuildDistBus(
    const Context& ctx, const base::log::Logger& le, const DistMeta* meta,
    const std::string& state_root, bus::controller::configset::proto::ConfigSet config_set,
    ReaderBuilder reader_builder, const Composition* comp,
    const std::vector<DistBusHook>& early_hooks);

}  // namespace kiln::dist::entrypoint
