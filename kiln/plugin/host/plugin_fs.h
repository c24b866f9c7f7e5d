// The published plugin file systems of one PluginHostServer: a nested file-system stream names a
// plugin's distribution or asset files ("plugin-dist/<artifact>", "plugin-assets/<artifact>"),
// and is served the file-system cursor service over the files published on the bus under that
// id. One tracker per artifact holds what provides the files (the published files' directive,
// or a load of the other plugin) while any stream uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "bus/directive/directive.h"
#include "kiln/manifest/manifest.pb.h"
#include "rpc/rpcstream/rpcstream.h"

namespace kiln::plugin::host {

// What the trackers read of their server.
struct PluginFsOwner {
  std::shared_ptr<bus::directive::DirectiveController> b;
  std::string plugin_id;
  std::string instance_key;
  // The base58 text of the hash of the running manifest's root; empty without one.
  std::string manifest_root;
};

// The base58 text of the hash of the snapshot's manifest root; empty when any part is absent.
std::string OwnManifestRootText(const std::optional<manifest::ManifestSnapshot>& snapshot);

class PluginFsTrackers;

// The tracker set; its runs live under ctx.
std::shared_ptr<PluginFsTrackers> NewPluginFsTrackers(const base::context::Context& ctx,
                                                      base::log::Logger le, PluginFsOwner owner);

// Serves one nested file-system stream; returns when it ends.
base::errors::Error ServePluginFsRpc(const std::shared_ptr<PluginFsTrackers>& trackers,
                                     const std::shared_ptr<rpc::rpcstream::RpcStream>& stream);

// The lookup behind ServePluginFsRpc: the cursor service registry for a component id.
rpc::rpcstream::InvokerLookup LookupPluginFs(const std::shared_ptr<PluginFsTrackers>& trackers,
                                             const base::context::Context& ctx,
                                             const std::string& component_id);

}  // namespace kiln::plugin::host
