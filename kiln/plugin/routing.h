// Reaching plugins through the bus.
//
// "plugin/" + plugin id + "/" + service id names a service of a running plugin and
// "plugin-host/" + service id a service of this process's plugin host. A LookupRpcClient for such
// an id is answered with the plugin's (or host's) client with the prefix stripped, and a
// LookupRpcService with an invoker that forwards each call to that client. The clients come from
// a LookupRpcClientHandler, which the plugin host scheduler implements.
//
// The component ids of nested streams to plugins and the ids of published plugin file systems
// are parsed here too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "bus/directive/directive.h"
#include "rpc/lookup.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kPluginServicePrefix = "plugin/";
inline constexpr std::string_view kPluginHostServicePrefix = "plugin-host/";
inline constexpr std::string_view kPluginDistFsPrefix = "plugin-dist/";
inline constexpr std::string_view kPluginAssetsFsPrefix = "plugin-assets/";

std::string PluginServiceID(std::string_view plugin_id, std::string_view service_id);
std::string PluginServerID(std::string_view plugin_id);
// "plugin-dist" for an empty artifact id, else "plugin-dist/" + artifact id.
std::string PluginDistFsId(std::string_view artifact_id);
std::string PluginAssetsFsId(std::string_view artifact_id);

struct PluginServiceMatch {
  // Empty for the host.
  std::string plugin_id;
  // "plugin/" + plugin id + "/", or "plugin-host/".
  std::string prefix;
  bool matched = false;
};
// "plugin/<valid id>/<non-empty rest>" or "plugin-host/…"; anything else does not match.
PluginServiceMatch MatchPluginServiceID(std::string_view service_id);

// A client and the function that gives it back (may be empty).
struct HeldClient {
  std::shared_ptr<rpc::vrpc::Client> client;
  std::function<void()> release;
};

// Where the resolvers get clients. Each call waits (bounded by ctx) for the client and calls
// released, at most once, when the client stops being valid. No client and no error: no such
// plugin here.
class LookupRpcClientHandler {
 public:
  virtual ~LookupRpcClientHandler() = default;
  virtual Result<HeldClient> WaitPluginClient(const Context& ctx, std::function<void()> released,
                                              const std::string& plugin_id) = 0;
  virtual Result<HeldClient> WaitPluginHostClient(const Context& ctx,
                                                  std::function<void()> released) = 0;
};

// Publishes the plugin's client as a value while it is valid, and the next one after it.
class LookupRpcClientResolver final : public bus::directive::Resolver {
 public:
  LookupRpcClientResolver(std::shared_ptr<LookupRpcClientHandler> h, std::string plugin_id,
                          std::string strip_prefix)
      : h_(std::move(h)), plugin_id_(std::move(plugin_id)), strip_(std::move(strip_prefix)) {}
  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler) override;
  // The client handed out now; empty while none is.
  ::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>>& GetRpcClientCtr() {
    return ctr_;
  }

 private:
  // One cycle: whether to go on, and the error.
  std::pair<bool, Error> Cycle(const Context& ctx, const bus::directive::ResolverHandlerPtr& h);

  const std::shared_ptr<LookupRpcClientHandler> h_;
  const std::string plugin_id_, strip_;
  ::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>> ctr_;
};

// Publishes a forwarding invoker for the plugin's client until the client is released.
class LookupRpcServiceResolver final : public bus::directive::Resolver {
 public:
  LookupRpcServiceResolver(std::shared_ptr<LookupRpcClientHandler> h, std::string plugin_id,
                           std::string strip_prefix)
      : h_(std::move(h)), plugin_id_(std::move(plugin_id)), strip_(std::move(strip_prefix)) {}
  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler) override;

 private:
  const std::shared_ptr<LookupRpcClientHandler> h_;
  const std::string plugin_id_, strip_;
};

// None for a service id that is not a plugin service id.
std::shared_ptr<LookupRpcClientResolver> ResolveLookupRpcClient(
    const rpc::LookupRpcClient& dir, std::shared_ptr<LookupRpcClientHandler> h);
std::shared_ptr<LookupRpcServiceResolver> ResolveLookupRpcService(
    const rpc::LookupRpcService& dir, std::shared_ptr<LookupRpcClientHandler> h);

// Forwards each call, its messages undecoded, to a client, with the prefix removed.
class ClientForwardingInvoker final : public rpc::vrpc::Invoker {
 public:
  ClientForwardingInvoker(std::shared_ptr<rpc::vrpc::Client> client, std::string strip_prefix)
      : client_(std::move(client)), strip_(std::move(strip_prefix)) {}
  rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                       const std::shared_ptr<rpc::vrpc::Stream>& strm) override;

 private:
  const std::shared_ptr<rpc::vrpc::Client> client_;
  const std::string strip_;
};

struct PluginRpcComponentID {
  std::string plugin_id;
  std::string instance_key;
  // The first "manifest" query value.
  std::string manifest_root;
};
// plugin id ["/" path-escaped instance key] ["?" query]. The plugin id is not validated.
Result<PluginRpcComponentID> ParsePluginRpcComponentID(std::string_view component_id);

struct PluginUnixfsID {
  std::string artifact_id;
  // "plugin-dist/", "plugin-assets/" or empty.
  std::string prefix;
};
PluginUnixfsID ParsePluginUnixfsID(std::string_view unixfs_id);
Result<PluginUnixfsID> ValidatePluginUnixfsID(std::string_view unixfs_id,
                                              bool allow_empty_plugin_id);

}  // namespace kiln::plugin
