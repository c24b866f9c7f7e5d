// Plugin hosts and their roots, as found on the bus.
//
// A plugin host runs the plugins of one platform; LookupPluginHost finds hosts (optionally of
// given platforms) and LookupRoot ("LookupPluginHostRoot") the root of a platform's host: what
// the host offers every plugin it runs beyond the plugin's own files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "bus/directive/directive.h"
#include "kiln/desktop/tray/tray.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "util/broadcast/broadcast.h"

namespace kiln::plugin::host::logs {
class Hub;
}

namespace db::unixfs {
class FSHandle;
}

namespace kiln::plugin::host::root {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// Called with a plugin's RPC client once its connection is up, and with none when that
// connection has ended; an error ends the connection.
using PluginRpcInitCb = std::function<Error(const std::shared_ptr<rpc::vrpc::Client>&)>;

// One plugin execution handed to a host.
struct ExecutePluginRequest {
  std::string plugin_id;
  std::string instance_key;
  std::string execution_key;
  // Base58 text of the manifest's root hash; empty without one.
  std::string manifest_root;
  // Path of the entrypoint inside the dist file system.
  std::string entrypoint;
  // The plugin's files; the caller keeps them and releases them after the call.
  std::shared_ptr<db::unixfs::FSHandle> dist;
  std::shared_ptr<db::unixfs::FSHandle> assets;
  // Serves the plugin's calls to its host.
  std::shared_ptr<rpc::vrpc::Invoker> host_mux;
  PluginRpcInitCb rpc_init;
  // The plugin's own word on its start: true once it completed its initial capability
  // registration. Only the first call counts; a run that returns first ends the registration.
  std::function<void(bool completed)> finish_registration;
};

// A host of plugins of one platform.
class PluginHost : public bus::directive::ValueBase {
 public:
  virtual std::string GetPlatformId() const = 0;
  // Runs one plugin until it exits (success for status 0) or ctx ends ("context canceled").
  virtual Error ExecutePlugin(const Context& ctx, const ExecutePluginRequest& req) = 0;
  // The host's own work, run by its controller.
  virtual Error Execute(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListPlugins(const Context& ctx) = 0;
  virtual Error DeletePlugin(const Context& ctx, const std::string& plugin_id) = 0;
};
using PluginHostPtr = std::shared_ptr<PluginHost>;

// The source of the smeltry worker declaration.
class SmeltryWorkerSource {
 public:
  virtual ~SmeltryWorkerSource() = default;
  struct Worker {
    std::string declaration;
    std::string device_object_key;
    uint64_t revision = 0;
  };
  // Waits for a declaration newer than the revision the caller has (0 at first).
  virtual Result<Worker> WaitSmeltryWorker(const Context& ctx, uint64_t have_revision) = 0;
};

// What one host offers all its plugins. Built with its controller and never replaced.
class Root : public bus::directive::ValueBase {
 public:
  Root();
  // The host's resource registry.
  const std::shared_ptr<rpc::vrpc::Mux>& GetMux() const { return mux_; }
  // The tray shared by every plugin of the host.
  const std::shared_ptr<desktop::tray::DesktopTray>& GetDesktopTray() const { return tray_; }
  // The hub of the structured log events of the host and its plugins.
  const std::shared_ptr<logs::Hub>& GetStructuredLogs() const { return logs_; }
  // Stores the source (none clears it) and wakes its waiters.
  void SetSmeltryWorkerSource(std::shared_ptr<SmeltryWorkerSource> src);
  // The source, once there is one; the context's error when it ends first.
  Result<std::shared_ptr<SmeltryWorkerSource>> WaitSmeltryWorkerSource(const Context& ctx);

 private:
  std::shared_ptr<rpc::vrpc::Mux> mux_;
  std::shared_ptr<desktop::tray::DesktopTray> tray_;
  std::shared_ptr<logs::Hub> logs_;
  ::util::broadcast::Broadcast bcast_;
  std::shared_ptr<SmeltryWorkerSource> worker_;
};
using RootPtr = std::shared_ptr<Root>;
std::shared_ptr<Root> NewRoot();

// Finds plugin hosts; no platform ids: every host. Its value is a PluginHost.
class LookupPluginHost : public bus::directive::DirectiveWithEquiv,
                         public bus::directive::Debuggable {
 public:
  virtual const std::vector<std::string>& LookupPluginHostPlatformIDs() const = 0;
};
// Finds the root of a platform's host. Its value is a Root.
class LookupRoot : public bus::directive::DirectiveWithEquiv, public bus::directive::Debuggable {
 public:
  virtual const std::vector<std::string>& LookupRootPlatformIDs() const = 0;
};

// The ids are copied, sorted and de-duplicated.
std::shared_ptr<const LookupPluginHost> NewLookupPluginHost(std::vector<std::string> platform_ids);
std::shared_ptr<const LookupRoot> NewLookupRoot(std::vector<std::string> platform_ids);

struct FoundRoot {
  RootPtr root;
  bus::directive::InstancePtr instance;
  // The caller's to release.
  bus::directive::ReferencePtr reference;
};
Result<FoundRoot> ExLookupRootByPlatform(const Context& ctx,
                                         bus::directive::DirectiveController& b,
                                         bool return_if_idle, const std::string& platform_id,
                                         std::function<void()> value_disposed);

}  // namespace kiln::plugin::host::root
