// The host side of "kiln.plugin.PluginHost" for one plugin execution, the loop behind its
// LoadPlugin method, the resolver that answers the LoadPlugin directive, and the error of a
// start-up protocol mismatch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "kiln/plugin/host/plugin_fs.h"
#include "kiln/plugin/plugin.h"

namespace kiln::plugin::host {

using base::context::Context;
using base::errors::Error;

// A plugin reference of the scheduler and the function that gives it back.
struct HeldPluginRef {
  std::shared_ptr<RunningPluginRef> ref;
  std::function<void()> release;
};

// The scheduler's plugin-reference operations.
class PluginHostScheduler {
 public:
  virtual ~PluginHostScheduler() = default;
  // Only the plugin's assets are served.
  virtual HeldPluginRef AddAssetsPluginReference(const std::string& plugin_id,
                                                 const std::string& instance_key,
                                                 const std::string& manifest_root) = 0;
  // Runs from exactly that manifest.
  virtual HeldPluginRef AddPinnedPluginReference(const std::string& plugin_id,
                                                 const std::string& instance_key,
                                                 const std::string& manifest_root) = 0;
  // Runs from the manifest the scheduler selects.
  virtual HeldPluginRef AddPluginReference(const std::string& plugin_id,
                                           const std::string& instance_key) = 0;
  // Runs from one of the given manifests.
  virtual HeldPluginRef AddSelectedPluginReference(
      const std::string& plugin_id, const std::string& instance_key,
      const std::vector<manifest::ManifestRef>& manifests) = 0;
};

// "plugin %s: exact manifest %s is unavailable"
Error ExactManifestUnavailable(std::string_view plugin_id, std::string_view manifest_root);

// Answers one LoadPlugin instance from a scheduler reference: the running plugin once its
// registration is complete (the manifest root's text for an assets request).
class LoadPluginResolver final : public bus::directive::Resolver {
 public:
  LoadPluginResolver(std::shared_ptr<PluginHostScheduler> c, LoadPluginPtr dir,
                     std::string instance_key)
      : c_(std::move(c)), dir_(std::move(dir)), instance_key_(std::move(instance_key)) {}
  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler) override;

 private:
  const std::shared_ptr<PluginHostScheduler> c_;
  const LoadPluginPtr dir_;
  const std::string instance_key_;
};

inline std::shared_ptr<LoadPluginResolver> NewLoadPluginResolver(
    std::shared_ptr<PluginHostScheduler> c, LoadPluginPtr dir, std::string instance_key) {
  return std::make_shared<LoadPluginResolver>(std::move(c), std::move(dir),
                                              std::move(instance_key));
}

// Loads the requested plugin and streams whether it runs, until the stream ends, the instance
// is disposed, a resolver error arrives or a send fails.
Error HandleLoadPluginRpc(bus::directive::DirectiveController& b, const LoadPluginRequest& req,
                          VRPCPluginHost_LoadPluginStream& strm);

// A plugin's start-up failed on a protocol mismatch; the scheduler stops retrying the manifest.
class StartupProtocolError final : public base::errors::ErrorValue {
 public:
  StartupProtocolError(std::string host_build, std::string plugin_build, Error cause);
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }
  const std::string& host_build() const { return host_build_; }
  const std::string& plugin_build() const { return plugin_build_; }

 private:
  std::string host_build_, plugin_build_;
  Error cause_;
};
Error NewStartupProtocolError(std::string host_build, std::string plugin_build, Error cause);

// "kiln.plugin.PluginHost" for one plugin execution. The setters are called before the server
// is registered; afterwards it is only read.
class PluginHostServer final : public VRPCPluginHostServer {
 public:
  PluginHostServer(const Context& ctx, std::shared_ptr<bus::directive::DirectiveController> b,
                   base::log::Logger le, std::string plugin_id, std::string instance_key,
                   std::optional<manifest::ManifestSnapshot> snapshot,
                   std::shared_ptr<db::volume::VolumeInfo> host_volume_info,
                   std::string host_storage_id, bool historical);

  void SetPrepared(bool prepared) { prepared_ = prepared; }
  void SetRegistrationInstanceKey(std::string key) { registration_instance_key_ = std::move(key); }
  void SetPluginScheduler(std::shared_ptr<PluginScheduler> s) { scheduler_ = std::move(s); }
  // The plugins that may apply configuration sets on the host's bus through ExecController;
  // every other plugin is refused. The scheduler sets it from its configuration, whose default
  // is the distribution's start-up plugins; unset, no plugin may.
  void SetExecControllerPlugins(std::set<std::string> ids) { exec_plugins_ = std::move(ids); }

  Error ExecController(const bus::controller::exec::ExecControllerRequest& in,
                       const std::shared_ptr<VRPCPluginHost_ExecControllerStream>& strm) override;
  Result<GetPluginInfoResponse> GetPluginInfo(const Context& ctx,
                                              const GetPluginInfoRequest& in) override;
  Error LoadPlugin(const LoadPluginRequest& in,
                   const std::shared_ptr<VRPCPluginHost_LoadPluginStream>& strm) override;
  Error PluginFsRpc(const std::shared_ptr<VRPCPluginHost_PluginFsRpcStream>& strm) override;
  Error PluginRpc(const std::shared_ptr<VRPCPluginHost_PluginRpcStream>& strm) override;
  Error WatchPluginStatus(const WatchPluginStatusRequest& in,
                          const std::shared_ptr<VRPCPluginHost_WatchPluginStatusStream>& strm)
      override;

 private:
  const std::shared_ptr<bus::directive::DirectiveController> b_;
  const base::log::Logger le_;
  const std::string plugin_id_, instance_key_;
  const std::optional<manifest::ManifestSnapshot> snapshot_;
  const std::shared_ptr<db::volume::VolumeInfo> host_volume_info_;
  const std::string host_storage_id_;
  const bool historical_;
  bool prepared_ = false;
  std::string registration_instance_key_;
  std::shared_ptr<PluginScheduler> scheduler_;
  std::set<std::string> exec_plugins_;
  // The published plugin file systems that PluginFsRpc serves.
  std::shared_ptr<PluginFsTrackers> fs_trackers_;
};

// "plugin host has no scheduler"
extern const Error ErrNoScheduler;

}  // namespace kiln::plugin::host
