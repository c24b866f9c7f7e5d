// The switch of the execution a plugin instance should run: refuses candidates outside a selected
// installation and older revisions of the manifest set to run, and holds back a change of an
// update-guarded plugin until its running plugin has answered Prepare without error.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "kiln/plugin/host/scheduler/selection.h"
#include "kiln/plugin/plugin.h"
#include "util/backoff/backoff.h"
#include "util/backoff/backoff.pb.h"
#include "util/routine/state_routine.h"

namespace kiln::plugin::host::scheduler {

using ArgsPtr = std::shared_ptr<const ExecutePluginArgs>;

// Both none; or the same assets flag, installation object, fallbacks (pairwise), executable and
// host object.
bool ExecutePluginArgsEqual(const ExecutePluginArgs* a, const ExecutePluginArgs* b);

// Stops the container's runs and waits until the last one has returned from its routine; the
// routine is taken out, so that no run starts before it is set again.
template <class S>
void StopStateRoutineAndWait(::util::routine::StateRoutineContainer<S>& c) {
  c.SetContext(std::nullopt, false);
  ::util::routine::RoutineUpdate u = c.SetStateRoutine(nullptr);
  if (!u.exited_ch.IsNull()) u.exited_ch.Wait();
}

class ExecuteStateSwitch {
 public:
  using ExecuteFn = std::function<Error(const Context&, const ArgsPtr&)>;
  using PrepareFn = std::function<Error(const Context&, const RunningPlugin&)>;
  using SelectedFn = std::function<std::shared_ptr<const InstalledManifests>()>;

  // execute runs the chosen args (restarted by exec_backoff); prepare asks the running plugin
  // (PrepareUpdate by default); selected gives the selected installation, if any.
  ExecuteStateSwitch(bool guarded, ExecuteFn execute, const ::util::backoff::Backoff& exec_backoff,
                     const ::util::backoff::Backoff& fetch_backoff, SelectedFn selected,
                     PrepareFn prepare = nullptr);
  // As above with a restart timer that the caller shares (and resets after a long run).
  ExecuteStateSwitch(bool guarded, ExecuteFn execute,
                     std::shared_ptr<::util::backoff::BackOff> exec_backoff,
                     const ::util::backoff::Backoff& fetch_backoff, SelectedFn selected,
                     PrepareFn prepare = nullptr);
  // Stops both routines and waits until their runs have ended: they use this object.
  ~ExecuteStateSwitch();

  // Starts (a context) or stops (none) both routines.
  void SetContext(std::optional<Context> ctx);
  // Stops both routines and waits until their runs have returned; SetContext starts them again.
  void StopAndWait();
  // The decision; whether the state of the routine that took the candidate changed.
  bool SetExecutePluginState(ArgsPtr args);
  bool SetExecutePluginStateLocked(ArgsPtr args);
  std::mutex& PluginUpdateMutex() { return mu_; }

  ArgsPtr ExecuteState() { return execute_.GetState(); }
  ArgsPtr PendingUpdate() { return update_.GetState(); }
  // Present only while the running plugin's registration is complete.
  ::util::ccontainer::CContainer<RunningPluginPtr>& RunningPluginCtr() { return running_; }

 private:
  Error ExecGuardedPluginUpdate(const Context& ctx, const ArgsPtr& args);

  void InstallRoutines();

  const bool guarded_;
  ExecuteFn execute_fn_;
  SelectedFn selected_;
  PrepareFn prepare_;
  std::mutex mu_;  // pluginUpdateMtx
  ::util::ccontainer::CContainer<RunningPluginPtr> running_;
  ::util::routine::StateRoutineContainer<ArgsPtr> execute_;
  ::util::routine::StateRoutineContainer<ArgsPtr> update_;
  // Whether the routines are set (StopAndWait takes them out); under runs_mu_.
  std::mutex runs_mu_;
  bool installed_ = false;
};

}  // namespace kiln::plugin::host::scheduler
