// Plugin instances and their executions.
//
// An instance is the scheduler's state for one plugin reference (plugin id, instance key and a
// pinned manifest root): the load state and running plugin its callers watch. Each candidate
// manifest it starts is an execution of its own, which opens the manifest, serves its trees and
// runs it on a plugin host. At most one execution is admitted at a time; the instance mirrors the
// admitted one, falls back to the next candidate when one fails to start, hands over from a
// running plugin that supports activation, and restarts an admitted plugin that exited after the
// restart backoff.
//
//   auto inst = PluginInstance::New(env, {"notes", "", ""});
//   inst->SetExecutePluginState(std::make_shared<ExecutePluginArgs>(args));
//   Error err = inst->Execute(ctx);     // until ctx ends
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <string>

#include "db/unixfs/handle.h"
#include "db/world/access.h"
#include "kiln/plugin/host/scheduler/backoff.h"
#include "kiln/plugin/host/scheduler/config.h"
#include "kiln/plugin/host/scheduler/copyacct.h"
#include "kiln/plugin/host/scheduler/guard.h"
#include "kiln/plugin/host/scheduler/host.h"
#include "kiln/plugin/host/scheduler/hostset.h"
#include "kiln/plugin/host/scheduler/selection.h"
#include "kiln/plugin/host/scheduler/status.h"
#include "kiln/plugin/plugin.h"

namespace kiln::plugin::host::scheduler {

// The key of an instance, compared field by field.
struct PluginReference {
  std::string plugin_id;
  std::string instance_key;
  std::string manifest_root;  // empty unless pinned

  // plugin id, "/" and the instance key when set, "@" and the root when set.
  std::string Text() const;
  friend bool operator==(const PluginReference&, const PluginReference&) = default;
  friend auto operator<=>(const PluginReference&, const PluginReference&) = default;
};

// What instances and executions take from their scheduler.
struct InstanceEnv {
  Config conf;
  base::log::Logger le;
  std::shared_ptr<StatusTable> status;
  // The world state's access function: where manifests are opened.
  db::world::AccessFunc access;
  // Files a manifest that an execution runs in the world (the store operation, applied only when
  // it changes the world); none: nothing is stored. A read-only world's refusal is ignored.
  std::function<Error(const Context&, const manifest::ManifestRef&)> store_manifest;
  // Asks for a dependency of a manifest (LoadPlugin); gives the release. None: not asked.
  std::function<Result<std::function<void()>>(const Context&, const std::string& plugin_id)>
      load_dependency;
  // The world the manifests are chosen from (watch.h), and the hosts they run on; without a world
  // the instance runs only the candidates it is given.
  std::shared_ptr<db::world::WorldState> world;
  std::shared_ptr<HostSetContainer> hosts;
  // The distribution's pinned release peers: a manifest of a world that is not local runs only
  // with a release authorization by one of them.
  std::vector<net::peer::ID> release_pins;
  // Shared by the scheduler's instances: no going back below a release revision already run.
  std::shared_ptr<ReleaseRollbackGuard> rollback;
  // The clock of the long-run check; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Text of the hash of the root block of an object reference; empty without one.
std::string ManifestRootText(const db::bucket::ObjectRef* ref);

// The load state of one instance or execution and its running plugin, changed only through
// whole-state updates. Every update runs publish (inside the update, before the comparison);
// watchers wake only when the state really changed.
class LoadStateCell {
 public:
  using PublishFn = std::function<void(const PluginLoadState&)>;
  LoadStateCell(std::shared_ptr<::util::ccontainer::CContainer<RunningPluginPtr>> running,
                PublishFn publish);

  const std::shared_ptr<::util::ccontainer::CContainer<PluginLoadState>>& Ctr() const {
    return ctr_;
  }
  const std::shared_ptr<::util::ccontainer::CContainer<RunningPluginPtr>>& RunningCtr() const {
    return running_;
  }
  PluginLoadState Update(const std::function<PluginLoadState(const PluginLoadState&)>& mod);

  // Pending and empty; the exhausted mark kept.
  void BeginRegistration();
  // The plugin over client (none for none), error cleared; a complete registration ends when the
  // client goes.
  void UpdateRpcClient(std::shared_ptr<rpc::vrpc::Client> client);
  // Complete or ended, with the plugin rewrapped.
  void FinishRegistration(bool completed);
  // Ended with err (none for a clean exit): no root, no plugin.
  void FinishExecution(Error err);
  void SetManifestRoot(std::string root);

 private:
  std::shared_ptr<::util::ccontainer::CContainer<RunningPluginPtr>> running_;
  PublishFn publish_;
  std::shared_ptr<::util::ccontainer::CContainer<PluginLoadState>> ctr_;
};

class PluginExecution;

class PluginInstance final : public RunningPluginRef,
                             public std::enable_shared_from_this<PluginInstance> {
 public:
  static std::shared_ptr<PluginInstance> New(std::shared_ptr<const InstanceEnv> env,
                                             PluginReference ref);
  PluginInstance(std::shared_ptr<const InstanceEnv> env, PluginReference ref);
  ~PluginInstance() override;

  // The instance routine: records the plugin as requested, runs the chosen candidates until ctx
  // ends, then stops every execution and removes the status.
  Error Execute(const Context& ctx);

  // The candidate to run (none stops it); the guarded switch decides (guard.h).
  bool SetExecutePluginState(ArgsPtr args);
  std::shared_ptr<::util::ccontainer::Watchable<PluginLoadState>> GetPluginLoadStateCtr()
      const override;
  std::shared_ptr<::util::ccontainer::Watchable<RunningPluginPtr>> GetRunningPluginCtr()
      const override;

  // Whether the manifest's plugin failed the start-up protocol check here.
  bool IncompatibleManifest(const db::bucket::ObjectRef* ref) const;
  // A live assets reference; reselect runs when the first is added and the last released.
  std::function<void()> AddAssetsDemand(std::function<void()> reselect);
  int AssetsDemand() const { return assets_demand_.load(); }

  const PluginReference& Reference() const { return ref_; }
  const std::string& KeyText() const { return key_text_; }
  const std::string& BindingKey() const { return binding_key_; }
  const std::shared_ptr<const InstanceEnv>& Env() const { return env_; }
  const base::log::Logger& Logger() const { return le_; }
  // The candidate the execute routine runs now.
  ArgsPtr ExecuteState() { return switch_->ExecuteState(); }
  InstalledSelections& Selections() { return selections_; }
  ManifestCopyTracker& Copies() { return copies_; }

  // The trees of the admitted execution for the instance's own file-system ids; blocked (null)
  // without one.
  std::pair<db::unixfs::FSHandlePtr, db::unixfs::FSHandlePtr> ActiveTrees() const;

 private:
  friend class PluginExecution;
  using Release = std::function<void()>;

  Error ExecSelectedPlugin(const Context& ctx, const ArgsPtr& args);
  Error ExecSelectedCandidate(const Context& ctx, const ArgsPtr& holder,
                              const ExecutePluginArgs& args, bool fallback);
  Error ServeAssets(const Context& ctx, const ArgsPtr& holder, const ExecutePluginArgs& args);
  bool StaleArgs(const ExecutePluginArgs& args) const;
  std::shared_ptr<PluginExecution> StartExecution(const ArgsPtr& holder,
                                                  const ExecutePluginArgs& args, bool prepared);
  bool AdmitExecution(const std::shared_ptr<PluginExecution>& ex, const ExecutePluginArgs& args);
  void ClearExecution(const PluginExecution* ex);
  void CloseExecutions();
  void PublishInstanceState(const PluginLoadState& st);
  // Hands every new host set to the world watch until ctx ends.
  Error FollowHostSets(const Context& ctx);
  void StopWatch();
  void MirrorExecutionState(const PluginExecution* ex, const PluginLoadState& st);
  std::chrono::steady_clock::time_point Now() const;

  const std::shared_ptr<const InstanceEnv> env_;
  const PluginReference ref_;
  const std::string key_text_;
  const std::string binding_key_;
  const base::log::Logger le_;
  InstalledSelections selections_;
  ManifestCopyTracker copies_;
  std::shared_ptr<RestartBackoff> exec_backoff_;
  std::unique_ptr<ExecuteStateSwitch> switch_;
  std::unique_ptr<LoadStateCell> state_;
  std::atomic<int> assets_demand_{0};
  // The world watch, run again for every new host set.
  ::util::routine::StateRoutineContainer<PluginHostSetPtr> watch_;

  // Under the switch's plugin update mutex.
  std::shared_ptr<PluginExecution> active_;
  bool executions_closed_ = true;
  std::optional<Context> executions_ctx_;

  std::mutex status_mu_;
  bool status_live_ = false;  // under status_mu_

  mutable std::mutex incompatible_mu_;
  std::set<std::string> incompatible_;

  // Executions whose tasks have not ended yet.
  std::mutex live_mu_;
  std::condition_variable live_done_;
  int live_ = 0;
};

// One candidate manifest run on a host (or its files served).
class PluginExecution final : public std::enable_shared_from_this<PluginExecution> {
 public:
  PluginExecution(std::weak_ptr<PluginInstance> parent, std::shared_ptr<const InstanceEnv> env,
                  PluginReference ref, std::string key_text, std::string binding_key,
                  ArgsPtr holder, const ExecutePluginArgs* args, bool prepared);

  LoadStateCell& State() { return *state_; }
  const std::string& KeyText() const { return key_text_; }
  bool Prepared() const { return prepared_; }
  std::pair<db::unixfs::FSHandlePtr, db::unixfs::FSHandlePtr> Trees() const;

  // Starts the run on a task of its own under ctx; done is called once it has returned.
  void Start(const Context& ctx, std::function<void()> done);
  // Ends the run (not waiting for it).
  void Stop();

  // The run: opens the manifest, serves its trees, runs it on the host until it exits or ctx
  // ends. No error for incomplete arguments.
  Error Run(const Context& ctx);

 private:
  Error Serve(const Context& ctx, const manifest::Manifest* m, const db::unixfs::FSHandlePtr& dist,
              const db::unixfs::FSHandlePtr& assets);

  std::weak_ptr<PluginInstance> parent_;
  std::shared_ptr<const InstanceEnv> env_;
  PluginReference ref_;
  std::string key_text_;
  std::string binding_key_;
  ArgsPtr holder_;  // keeps args alive
  const ExecutePluginArgs* args_;
  bool prepared_;
  base::log::Logger le_;
  std::unique_ptr<LoadStateCell> state_;
  mutable std::mutex mu_;
  base::context::CancelFunc cancel_;
  bool stopped_ = false;
  db::unixfs::FSHandlePtr dist_, assets_;
};

// "plugin exited before completing startup" is ErrExitedBeforeStartup (activation.h).
extern const Error ErrAdmittedPluginExited;  // "admitted plugin exited"
extern const Error ErrNoCompatibleHost;      // "installed plugin has no compatible host"

}  // namespace kiln::plugin::host::scheduler
