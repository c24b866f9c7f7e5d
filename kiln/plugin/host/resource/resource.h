// The plugin host root: the root resource every running plugin gets from its host. It hands out
// the plugin's file systems, the host volume, the plugin's state atoms and the host's shared
// tray as child resources of the calling client, tells the plugin its id and entry point,
// relays the plugin's start-up report once, and lets the core plugin follow worker
// declarations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "db/unixfs/handle.h"
#include "db/volume/rpc/server/proxy.h"

#include "kiln/plugin/host/root/root.h"
#include "kiln/resource/state/state.h"
#include "kiln/sdk/plugin/host/host.pb.h"

namespace kiln::plugin::host::resource {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// Registers the services of one child resource on its fresh mux.
using RegisterStep = std::function<Error(rpc::vrpc::Mux&)>;
// True: the plugin reported its initial capabilities; false: the root was released first.
using InitialCapabilityRegistrationDoneFunc = std::function<void(bool)>;

// The only plugin allowed to watch worker declarations.
inline constexpr std::string_view kCorePluginID = "cindermoor-core";

struct PluginHostRootParams {
  std::shared_ptr<bus::directive::DirectiveController> bus;
  std::string plugin_id;
  std::string entrypoint;
  // The plugin's distribution and assets trees, and the host volume as served to plugins. The
  // caller owns them; the root and the cursors it hands out never release them. An absent one
  // is "not served by this host".
  db::unixfs::FSHandlePtr dist_fs;
  db::unixfs::FSHandlePtr assets_fs;
  std::shared_ptr<db::volume::rpc::server::ProxyVolume> host_volume;
  // The plugins that may reach the host volume, which holds every plugin's state and the host's
  // own: the scheduler names the distribution's start-up plugins. Any other plugin is refused.
  std::set<std::string, std::less<>> host_volume_plugins;
  root::RootPtr host_root;
  std::string object_store_id = "plugin-state-atoms";
  std::string volume_id = "plugin-host";
  InitialCapabilityRegistrationDoneFunc registration_done;
  ::kiln::resource::state::StateAtomOptions state_options;
};

class PluginHostRoot final : public VRPCPluginHostResourceServiceServer,
                             public std::enable_shared_from_this<PluginHostRoot> {
 public:
  explicit PluginHostRoot(PluginHostRootParams p);
  // Serves "kiln.plugin.host.PluginHostResourceService" and nothing else.
  std::shared_ptr<rpc::vrpc::Invoker> GetMux();
  // Reports a missing registration (once) and gives up the state atoms' object store.
  void Release();

  Result<AccessAssetsFSResponse> AccessAssetsFS(const Context& ctx,
                                                const AccessAssetsFSRequest& in) override;
  Result<AccessDistFSResponse> AccessDistFS(const Context& ctx,
                                            const AccessDistFSRequest& in) override;
  Result<AccessVolumeResponse> AccessVolume(const Context& ctx,
                                            const AccessVolumeRequest& in) override;
  Result<AccessStateAtomResponse> AccessStateAtom(const Context& ctx,
                                                  const AccessStateAtomRequest& in) override;
  Result<AccessDesktopTrayResponse> AccessDesktopTray(const Context& ctx,
                                                      const AccessDesktopTrayRequest& in) override;
  Result<GetPluginInfoResponse> GetPluginInfo(const Context& ctx,
                                              const GetPluginInfoRequest& in) override;
  Result<CompleteInitialCapabilityRegistrationResponse> CompleteInitialCapabilityRegistration(
      const Context& ctx, const CompleteInitialCapabilityRegistrationRequest& in) override;
  Error WatchSmeltryWorker(
      const WatchSmeltryWorkerRequest& in,
      const std::shared_ptr<VRPCPluginHostResourceService_WatchSmeltryWorkerStream>& strm)
      override;

 private:
  friend std::shared_ptr<PluginHostRoot> NewPluginHostRoot(PluginHostRootParams p);
  Result<uint32_t> ServeChildResource(const Context& ctx, const RegisterStep& step);
  Result<uint32_t> ServeFsChild(const Context& ctx, const db::unixfs::FSHandlePtr& handle);
  void FinishInitialCapabilityRegistration(bool done);

  PluginHostRootParams p_;
  ::kiln::resource::state::StateAtomManager state_atoms_;
  ::kiln::resource::SelfMux mux_;
  std::once_flag registration_once_;
};

std::shared_ptr<PluginHostRoot> NewPluginHostRoot(PluginHostRootParams p);

// "Smeltry Worker watch is restricted to the core plugin"
const Error& ErrWorkerWatchRestricted();
// "not served by this host"
const Error& ErrNotServed();
// plugin "<id>" may not access the host volume
Error HostVolumeRefused(std::string_view plugin_id);

}  // namespace kiln::plugin::host::resource
