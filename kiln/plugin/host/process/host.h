// The native plugin process host: runs plugins built for this machine's own platform as child
// processes. For one execution it checks the plugin's files out into a folder under the dist
// folder, writes the start information there, starts the entrypoint with "exec-plugin" in a
// process group of its own that dies with the run, listens on the instance's pipe and runs a
// multiplexed stream-RPC connection over the child's one connection: the host calls the
// plugin's services over it and serves the host mux to the plugin.
//
// The pipe hands out exactly one connection per run, and only to the child's own process (its
// peer credentials); every other local client is closed unseen. When that connection ends the
// plugin's client is dropped and the child runs on until it exits or the run is cancelled.
//
// Layout under the folders of the configuration:
//   {dist_dir}/{plugin id}/                          checkout without a manifest root
//   {dist_dir}/{plugin id}/manifest/{root}/          checkout of one manifest root
//   {checkout}/{entrypoint}, {checkout}/.plugin-start-info (0600)
//   {state_dir}/{plugin id}/                         the plugin's state folder
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kiln/plugin/host/root/root.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::process {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

struct PluginPackageStatus {
  std::string PluginID;
  // The checkout folder.
  std::string DistDir;
  // The last action left a complete checkout.
  bool Materialized = false;
  // The last action removed the plugin's checkouts.
  bool Invalidated = false;
  // "sync" or "invalidate".
  std::string LastAction;
  // The last action's error text; empty on success.
  std::string LastError;
  std::chrono::system_clock::time_point UpdatedAt;
  bool operator==(const PluginPackageStatus&) const = default;
};

// One status per plugin, sorted by plugin id.
struct PluginPackageStatusSnapshot {
  std::vector<PluginPackageStatus> Packages;
  bool operator==(const PluginPackageStatusSnapshot&) const = default;
};
using SnapshotPtr = std::shared_ptr<const PluginPackageStatusSnapshot>;

// The checkout key: the plugin id, plus "/manifest/" and the root when there is one.
std::string CheckoutKey(const std::string& plugin_id, const std::string& manifest_root);
// The entrypoint cleaned ("." and ".." steps folded); an empty, absolute or climbing path fails.
Result<std::string> CleanEntrypoint(const std::string& entrypoint);
// Whether two files hold the same bytes, compared in blocks of 1 MiB; a missing b differs.
Result<bool> SameFileContent(const std::string& a, const std::string& b);
// "sha256:" and the hex digest of the file; the path and " (identity unavailable: …)" when it
// cannot be read.
std::string BuildIdentity(const std::string& path);
// A StartupProtocolError when a tail line holds both "complete initial capability
// registration:" and "proto:", else err.
Error ClassifyStartupFailure(const std::string& plugin_id, const std::string& manifest_root,
                             const std::string& program, const std::vector<std::string>& tail,
                             Error err);

class ProcessHost final : public root::PluginHost {
 public:
  // The platform id of this machine ("desktop/<os>/<arch>").
  ProcessHost(base::log::Logger le, std::string state_dir, std::string dist_dir);

  std::string GetPlatformId() const override { return platform_id_; }
  // The host keeps no task of its own: this only holds the controller on the bus until ctx ends
  // (a controller whose Execute returned would stay attached after its last reference went).
  Error Execute(const Context& ctx) override;
  Error ExecutePlugin(const Context& ctx, const root::ExecutePluginRequest& req) override;
  Result<std::vector<std::string>> ListPlugins(const Context& ctx) override;
  Error DeletePlugin(const Context& ctx, const std::string& plugin_id) override;
  Error InvalidatePluginDist(const Context& ctx, const std::string& plugin_id);

  SnapshotPtr PackageStatusSnapshot() const;
  const std::shared_ptr<::util::ccontainer::CContainer<SnapshotPtr>>& GetPackageStatusCtr() const {
    return status_ctr_;
  }
  // How long a run waits for the child to exit after cancelling it, before ending its group.
  static constexpr std::chrono::seconds kExitGrace{3};
  static constexpr size_t kTailLines = 20;

 private:
  Error Checkout(const Context& ctx, const root::ExecutePluginRequest& req,
                 const std::string& entry, const std::string& dir);
  Error MaterializeEntrypoint(const Context& ctx, const root::ExecutePluginRequest& req,
                              const std::string& entry, const std::string& dir);
  void Prune(const std::string& plugin_id);
  void AddRef(const std::string& key);
  void ReleaseRef(const std::string& key);
  void RecordStatus(const std::string& plugin_id, const std::string& dir, bool materialized,
                    bool invalidated, const std::string& action, const Error& err);
  Error Run(const Context& ctx, base::context::CancelFunc& cancel,
            const root::ExecutePluginRequest& req, const std::string& entry,
            const std::string& checkout, const std::string& state);

  const base::log::Logger le_;
  const std::string state_dir_, dist_dir_, platform_id_;
  mutable std::mutex status_mu_;
  std::map<std::string, PluginPackageStatus> status_;
  const std::shared_ptr<::util::ccontainer::CContainer<SnapshotPtr>> status_ctr_;
  std::mutex refs_mu_;
  std::map<std::string, int> refs_;
};

// Both folders must exist ("state dir: …", "dist dir: …").
Result<std::shared_ptr<ProcessHost>> NewProcessHost(base::log::Logger le, std::string state_dir,
                                                    std::string dist_dir);

}  // namespace kiln::plugin::host::process
