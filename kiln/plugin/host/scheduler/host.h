// What the scheduler needs of a plugin host: its platform id and running one plugin. Hosts are
// compared by identity.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/directive/directive.h"
#include "db/unixfs/handle.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"

namespace kiln::plugin::host::scheduler {

using base::context::Context;
using base::errors::Error;

// One execution to run on a host.
struct ExecuteRequest {
  std::string plugin_id;
  std::string instance_key;
  std::string execution_key;
  std::string manifest_root;
  std::string entrypoint;
  // Called with the plugin's client once its connection is up and before its calls are served;
  // an error fails the start.
  std::function<Error(const std::shared_ptr<rpc::vrpc::Client>&)> rpc_init;
  // The plugin's trees, valid while ExecutePlugin runs.
  db::unixfs::FSHandlePtr dist;
  db::unixfs::FSHandlePtr assets;
  // The plugin's own word on its start: true once it completed its initial capability
  // registration. Only the first call counts; a run that returns first ends the registration.
  std::function<void(bool completed)> finish_registration;
  // The services the plugin may call, for hosts that serve them to it themselves.
  std::shared_ptr<rpc::vrpc::Invoker> host_mux;
};

class SchedulerPluginHost : public bus::directive::ValueBase {
 public:
  virtual std::string GetPlatformId() const = 0;
  // Runs the plugin until it exits or ctx ends.
  virtual Error ExecutePlugin(const Context& ctx, const ExecuteRequest& req) = 0;
};

using PluginHostPtr = std::shared_ptr<SchedulerPluginHost>;

}  // namespace kiln::plugin::host::scheduler
