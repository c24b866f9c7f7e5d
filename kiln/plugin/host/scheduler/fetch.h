// Fetching a plugin's manifests through the FetchManifest directive.
//
// Store mode files every valid fetched reference in the scheduler's world, linked from the plugin
// host object, where the world manifest watch finds it; the keys being stored are announced so
// that the watch can hold back its first selection until they have arrived. Direct mode keeps
// the fetched references in memory and chooses one itself.
//
//   auto st = std::make_shared<ManifestFetchState>();
//   Error err = ExecFetchWorldManifest(ctx, env, st, hosts);   // returns once the directive is added
//   ...
//   if (st->AwaitingFetch(conf, pinned, candidates)) return;    // in the world watch
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/directive/directive.h"
#include "db/world/world.h"
#include "kiln/manifest/fetch.h"
#include "kiln/manifest/world/eligibility.h"
#include "kiln/plugin/host/scheduler/guard.h"
#include "kiln/plugin/host/scheduler/hostset.h"
#include "kiln/plugin/host/scheduler/status.h"

namespace kiln::plugin::host::scheduler {

// Waits for the scheduler's world state.
using WorldStateWaitFn =
    std::function<Result<std::shared_ptr<db::world::WorldState>>(const Context& ctx)>;

// What a plugin instance's fetch uses of its instance and its scheduler.
struct ManifestFetchEnv {
  Config conf;
  std::string plugin_id;
  std::string instance_key;
  base::log::Logger le;
  std::shared_ptr<bus::directive::DirectiveController> bus;
  // Sender of the store operations.
  db::world::PeerID peer_id;
  WorldStateWaitFn world_state;
  std::shared_ptr<StatusTable> status;

  // Store mode: runs the instance's world manifest watch again.
  std::function<void()> restart_watch;

  // Direct mode: the execute state and its setter (the guarded switch), the download state's
  // setter (a snapshot or none, and the destination bucket id) and whether one is set, the
  // incompatible-manifest check, and the reset of the "no manifests" log flag.
  std::function<ArgsPtr()> execute_state;
  std::function<bool(ArgsPtr)> set_execute_state;
  std::function<bool(const std::optional<ManifestSnapshot>&, const std::string&)>
      set_download_state;
  std::function<bool()> has_download_state;
  std::function<bool(const db::bucket::ObjectRef*)> incompatible;
  std::function<void()> clear_logged_not_found;
};

// The artifact keys of each fetch value's valid references.
class AnnouncedManifestKeys {
 public:
  // None deletes the value's entry.
  void Set(uint32_t value_id, std::optional<std::vector<std::string>> keys);
  // Every list, one after the other.
  std::vector<std::string> Keys() const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::vector<std::string>> by_value_;
};

// The fetch state of one instance that outlives each fetch run.
class ManifestFetchState {
 public:
  // The keys of the manifests being stored, replaced by each idle report until settled.
  void Announce(std::vector<std::string> keys);
  std::shared_ptr<const std::vector<std::string>> Announced() const;
  bool Settled() const { return settled_.load(); }

  // Whether the world selection must still wait for the fetch: with await_fetch_manifest,
  // watch_fetch_manifest and store mode, an unpinned instance, until something was announced and
  // every announced key is the object key of a candidate. Once it has not waited it never waits
  // again.
  bool AwaitingFetch(const Config& conf, bool pinned,
                     const kiln::manifest::world::EligibilityList& candidates);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> announced_;
  std::atomic<bool> settled_{false};
};

// The fetch routine of an instance for one host set: adds the directive and returns; the
// directive, its idle report, storers and direct handler live until ctx ends. No host set: no
// directive. An error is recorded under "fetch plugin manifest" and returned.
Error ExecFetchWorldManifest(const Context& ctx, std::shared_ptr<const ManifestFetchEnv> env,
                             std::shared_ptr<ManifestFetchState> state,
                             const PluginHostSetPtr& hosts);

// The FetchManifest directive of a plugin for a host set: any build type and revision, the
// plugin's sorted platform ids.
manifest::FetchManifestPtr NewPluginFetchManifest(const Config& conf, std::string_view plugin_id,
                                                  const PluginHostSetPtr& hosts);

// Direct mode's handler: keeps the fetched references per value and hands the best one to
// execution and download. Exposed for tests.
class DirectFetchHandler {
 public:
  DirectFetchHandler(std::shared_ptr<const ManifestFetchEnv> env, const PluginHostSetPtr& hosts);
  void ValueAdded(const Context& ctx, uint32_t value_id, const manifest::FetchManifestValue& v);
  void ValueRemoved(uint32_t value_id);

 private:
  void ReconcileLocked();

  const std::shared_ptr<const ManifestFetchEnv> env_;
  const std::optional<PlatformHosts> hosts_;
  std::mutex mu_;
  std::map<uint32_t, std::vector<ManifestRef>> refs_;
};

}  // namespace kiln::plugin::host::scheduler
