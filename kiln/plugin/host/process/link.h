// What a native plugin process sees of its host, from both ends: the instance id that names its
// pipe, its environment and start-information file, and the multiplexed connection over the pipe
// (the host in the client role, the plugin in the server role; both open streams, each stream
// one call).
//
// Host side (the process host):
//   std::string id = NewInstanceID();
//   auto env = ChildEnvironment(platform::proc::Environ(), {{kStateDirEnv, dir}, ...});
// Plugin side (the plugin's main):
//   auto link = DialHost(ctx, LookupEnv);            // reads KILN_PLUGIN_START_INFO, dials
//   rpc::vrpc::Server(mux).AcceptMuxedConn(ctx, link->conn);   // serve the host's calls
//   link->host->ExecCall(...);                       // call the host's services
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "kiln/plugin/plugin.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::process {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kExecPluginArg = "exec-plugin";
inline constexpr std::string_view kStateDirEnv = "KILN_PLUGIN_STATE_PATH";
inline constexpr std::string_view kPluginIDEnv = "KILN_PLUGIN_ID";
inline constexpr std::string_view kInstanceKeyEnv = "KILN_PLUGIN_INSTANCE_KEY";
inline constexpr std::string_view kPipeRootEnv = "KILN_PIPE_ROOT";
inline constexpr std::string_view kStartInfoFile = ".plugin-start-info";

// Eight random lower-case letters.
std::string NewInstanceID();
// The pipe's name below the program's pipe prefix: the instance id itself.
inline const std::string& PipeName(const std::string& instance_id) { return instance_id; }
// The full pipe path: "\\.\pipe\quarn\" + instance id.
std::string PipePath(std::string_view instance_id);

// The host's environment followed by the variables, in their order; an inherited entry of a
// variable given here is left out.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string_view, std::string>>& vars);

// The plugin's end of its link.
struct HostLink {
  PluginStartInfo info;
  std::shared_ptr<rpc::vrpc::MuxedConn> conn;
  // Calls the host's services, one stream per call.
  std::shared_ptr<rpc::vrpc::Client> host;
};

// The plugin's start information: KILN_PLUGIN_START_INFO, else the start-information file in
// the working folder; it must pass Validate, or the plugin cannot name its pipe.
Result<PluginStartInfo> ReadStartInfo(const EnvLookup& env);
// Reads the start information, dials the host's pipe and runs the server role over it.
Result<HostLink> DialHost(const EnvLookup& env);

}  // namespace kiln::plugin::host::process
