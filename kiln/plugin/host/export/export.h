// The plugin host export: lets another process (a start-up plugin, over its host connection)
// watch the platforms of this program's running plugin hosts and run a plugin on one of them.
// The requester opens one ExecutePlugin stream and runs the client side of a multiplexed
// connection over its data packets; over that connection it serves the plugin's dist and assets
// file systems and the plugin's host services, calls Start, and once a StartResponse says the
// plugin is ready, calls the plugin's services under their own ids.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "kiln/plugin/host/export/export.pb.h"
#include "kiln/plugin/host/root/root.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::hostexport {

namespace wire = ::plugin::host::export_;
using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr const char* kDistServiceID = "plugin-dist/unixfs.rpc.FSCursorService";
inline constexpr const char* kAssetsServiceID = "plugin-assets/unixfs.rpc.FSCursorService";

// The running plugin hosts (the scheduler's host set).
struct HostState {
  std::vector<root::PluginHostPtr> hosts;
  // Returns when the host set changes, or with the context's error.
  std::function<Error(const Context&)> wait;
  // The host set's error, if any.
  Error err;
};
class HostSource {
 public:
  virtual ~HostSource() = default;
  virtual HostState GetHostState() = 0;
};

// The sorted platform ids of the hosts, each once.
std::vector<std::string> PlatformIDs(const std::vector<root::PluginHostPtr>& hosts);
// The file-system ids of an exported execution: "plugin-dist/" + key and "plugin-assets/" + key
// (bare "plugin-dist", "plugin-assets" for an empty key).
std::pair<std::string, std::string> FileSystemIDs(const std::string& plugin_id,
                                                  const std::string& manifest_root);

// "plugin.host.export.HostExport".
class Server final : public wire::VRPCHostExportServer {
 public:
  Server(base::log::Logger le, bus::bus::BusPtr b, std::shared_ptr<HostSource> hosts)
      : le_(std::move(le)), b_(std::move(b)), hosts_(std::move(hosts)) {}

  Error WatchHosts(const wire::WatchHostsRequest& in,
                   const std::shared_ptr<wire::VRPCHostExport_WatchHostsStream>& strm) override;
  Error ExecutePlugin(
      const std::shared_ptr<wire::VRPCHostExport_ExecutePluginStream>& strm) override;

  const base::log::Logger& Logger() const { return le_; }
  const bus::bus::BusPtr& Bus() const { return b_; }
  const std::shared_ptr<HostSource>& Hosts() const { return hosts_; }

 private:
  const base::log::Logger le_;
  const bus::bus::BusPtr b_;
  const std::shared_ptr<HostSource> hosts_;
};

// One ExecutePlugin stream: its Start calls share the plugin's client.
class Execution final : public wire::VRPCExecutionServer {
 public:
  Execution(Server* s, std::shared_ptr<rpc::vrpc::Client> caller)
      : s_(std::move(s)), caller_(std::move(caller)) {}

  Error Start(const wire::StartRequest& in,
              const std::shared_ptr<wire::VRPCExecution_StartStream>& strm) override;
  // Passes a call on to the plugin while it is connected; not found otherwise.
  rpc::vrpc::InvokeResult ToPlugin(std::string_view service_id, std::string_view method_id,
                                   const std::shared_ptr<rpc::vrpc::Stream>& strm);

 private:
  Server* const s_;  // outlives the streams it serves
  const std::shared_ptr<rpc::vrpc::Client> caller_;
  ::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>> plugin_;
};

}  // namespace kiln::plugin::host::hostexport
