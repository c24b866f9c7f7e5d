// The plugin host that runs plugins whose entry point is a JavaScript module: each instance runs
// in its own WebAssembly runtime instance of the QuickJS engine, sees its dist tree at /dist, its
// assets at /assets (and their kiln-web-pkgs folder at /b/pkg), the device directory at /dev, and
// speaks multiplexed stream RPC with the host over its standard input and /dev/out. The guest side
// of the link and of the plugin's start is the embedded boot harness. Its platform id is "js".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "db/unixfs/handle.h"
#include "kiln/plugin/host/root/root.h"
#include "kiln/plugin/host/scheduler/host.h"
#include "kiln/util/briselfs/stdin_buffer.h"
#include "kiln/util/qjsbytecode/qjsbytecode.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"

namespace kiln::plugin::host::brisel_quickjs {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

inline constexpr std::string_view kPlatformId = "js";
inline constexpr std::string_view kControllerId = "kiln/plugin/host/brisel-quickjs";
// The largest frame of the link, header included, both ways.
inline constexpr uint32_t kMaxFrameSize = 32768;
// The largest module source that is preloaded.
inline constexpr uint64_t kMaxModuleSize = uint64_t{64} << 20;

// One run of one plugin.
struct ExecuteArgs {
  std::string plugin_id;
  std::string instance_key;
  std::string execution_key;  // not used by this host
  std::string manifest_root;
  std::string entrypoint;
  db::unixfs::FSHandlePtr dist_fs;
  db::unixfs::FSHandlePtr assets_fs;
  // Serves the streams the plugin opens.
  std::shared_ptr<rpc::vrpc::Invoker> host_mux;
  // Receives the client of the plugin's services once the link is up; its error ends the run.
  std::function<Error(const std::shared_ptr<rpc::vrpc::Client>&)> rpc_init;
};

// The text form of a file mode: one letter per set special bit ("d", "a", "l", "T", "L", "D",
// "p", "S", "u", "g", "c", "t", "?"; "-" for none), then "rwxrwxrwx".
std::string FileModeText(db::unixfs::FileMode mode);

// The start information as the guest receives it: standard base64 of its compact JSON form.
std::string EncodeStartInfo(const std::string& instance_id, const std::string& plugin_id,
                            const std::string& instance_key, const std::string& manifest_root);

class BriselQuickJsHost final : public root::PluginHost {
 public:
  // cache_dir empty: no disk caches; else bytecode is cached under cache_dir/bytecode. With a
  // bus, each run adds the controller that answers LookupRpcService for the server id
  // "brisel-quickjs/<instance id>" with the run's host services.
  BriselQuickJsHost(base::log::Logger le, std::string cache_dir, bus::bus::BusPtr b = nullptr);

  std::string GetPlatformId() const override { return std::string(kPlatformId); }
  // Nothing to run ahead of the plugins: returns at once.
  Error Execute(const Context& ctx) override;
  Result<std::vector<std::string>> ListPlugins(const Context& ctx) override;
  // Removes the plugin's bytecode cache, when there is one.
  Error DeletePlugin(const Context& ctx, const std::string& plugin_id) override;
  // Runs one plugin instance until it ends or ctx ends ("context canceled").
  Error ExecutePlugin(const Context& ctx, const ExecuteArgs& args);
  // The same for the scheduler's request.
  Error ExecutePlugin(const Context& ctx, const root::ExecutePluginRequest& req) override;

  const std::string& brisel_cache_dir() const { return brisel_cache_dir_; }
  const util::qjsbytecode::Cache* bytecode() const { return bytecode_ ? &*bytecode_ : nullptr; }

 private:
  Error RunLogged(const Context& ctx, const ExecuteArgs& args, const std::string& entry,
                  const std::string& instance_id, const std::string& start_info);
  Error RunInstance(const Context& ctx, const ExecuteArgs& args, const std::string& instance_id,
                    const std::string& start_info, const base::log::Logger& le);

  const base::log::Logger le_;
  const bus::bus::BusPtr bus_;
  const std::string brisel_cache_dir_;
  const std::optional<util::qjsbytecode::Cache> bytecode_;
};

// Runs engine turns until ctx ends or the engine fails: timers and jobs run as they come due, and
// the guest's I/O handlers run as soon as its standard input has bytes (or is closed). Never
// spins while idle.
Error RunLoopWithStdin(const Context& ctx, quickjs::QuickJS& qjs,
                       util::briselfs::StdinBuffer& stdin_buf);

std::shared_ptr<BriselQuickJsHost> NewBriselQuickJsHost(base::log::Logger le,
                                                        std::string cache_dir,
                                                        bus::bus::BusPtr b = nullptr);

// The host as the scheduler calls it: the request's dist, assets and host mux go to the run.
scheduler::PluginHostPtr NewSchedulerPluginHost(std::shared_ptr<BriselQuickJsHost> host);

}  // namespace kiln::plugin::host::brisel_quickjs
