#include "kiln/plugin/host/export/export.h"

#include <algorithm>

#include "db/unixfs/access/access.h"
#include "db/unixfs/rpc/client/client.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::hostexport {

namespace errors = base::errors;

std::vector<std::string> PlatformIDs(const std::vector<root::PluginHostPtr>& hosts) {
  std::vector<std::string> ids;
  for (const auto& h : hosts) {
    if (h) ids.push_back(h->GetPlatformId());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::pair<std::string, std::string> FileSystemIDs(const std::string& plugin_id,
                                                  const std::string& manifest_root) {
  std::string key = plugin_id;
  if (!manifest_root.empty()) key += "/manifest/" + manifest_root;
  if (key.empty()) return {"plugin-dist", "plugin-assets"};
  return {"plugin-dist/" + key, "plugin-assets/" + key};
}

Error Server::WatchHosts(const wire::WatchHostsRequest&,
                         const std::shared_ptr<wire::VRPCHostExport_WatchHostsStream>& strm) {
  std::optional<std::vector<std::string>> sent;
  for (;;) {
    HostState st = hosts_->GetHostState();
    auto ids = PlatformIDs(st.hosts);
    if (!sent || *sent != ids) {
      wire::WatchHostsResponse resp;
      resp.platform_ids = ids;
      if (Error err = strm->Send(resp)) return err;
      sent = std::move(ids);
    }
    if (!st.wait) return errors::New("host source cannot be watched");
    if (Error err = st.wait(strm->Context())) return err;
  }
}

Error Server::ExecutePlugin(const std::shared_ptr<wire::VRPCHostExport_ExecutePluginStream>& strm) {
  const Context& ctx = strm->Context();
  auto rwc = rpc::rpcstream::NewRpcStreamReadWriter(rpc::rpcstream::NewRpcStream(strm->stream));
  auto mc = rpc::vrpc::NewMuxedConnWithRwc(ctx, rwc, false);
  if (!mc) return mc.error();
  auto exec = std::make_shared<Execution>(this, rpc::vrpc::NewClientWithMuxedConn(*mc));
  auto to_plugin = std::make_shared<rpc::vrpc::InvokerFunc>(
      [exec](std::string_view service_id, std::string_view method_id,
             const std::shared_ptr<rpc::vrpc::Stream>& s) {
        return exec->ToPlugin(service_id, method_id, s);
      });
  auto mux = rpc::vrpc::NewMux({to_plugin});
  if (Error err = mux->Register(wire::NewVRPCExecutionHandler(exec))) {
    (*mc)->Close();
    return err;
  }
  Error err = rpc::vrpc::NewServer(mux)->AcceptMuxedConn(ctx, *mc);
  (*mc)->Close();
  if (errors::Is(err, base::conn::Eof())) return nullptr;
  return err;
}

rpc::vrpc::InvokeResult Execution::ToPlugin(std::string_view service_id,
                                            std::string_view method_id,
                                            const std::shared_ptr<rpc::vrpc::Stream>& strm) {
  auto client = plugin_.GetValue();
  if (!client) return {false, nullptr};
  return rpc::vrpc::ClientInvoker(client).InvokeMethod(service_id, method_id, strm);
}

namespace {

// Opens a file system that the requester serves, and checks that it answers.
Result<db::unixfs::FSHandlePtr> OpenRequesterFS(const Context& ctx,
                                                const std::shared_ptr<rpc::vrpc::Client>& caller,
                                                const char* service_id) {
  auto h = db::unixfs::rpc::client::BuildFSHandle(
      ctx, db::unixfs::rpc::wire::NewVRPCFSCursorServiceClientWithServiceID(caller, service_id));
  if (!h) return errors::Fail(h.error());
  if (auto fi = (*h)->GetFileInfo(ctx); !fi) {
    (*h)->Release();
    return errors::Fail(fi.error());
  }
  return h;
}

}  // namespace

Error Execution::Start(const wire::StartRequest& in,
                       const std::shared_ptr<wire::VRPCExecution_StartStream>& strm) {
  const Context& ctx = strm->Context();
  HostState st = s_->Hosts()->GetHostState();
  root::PluginHostPtr host;
  for (const auto& h : st.hosts) {
    if (h && h->GetPlatformId() == in.platform_id) {
      host = h;
      break;
    }
  }
  if (!host) {
    if (st.err) return st.err;
    return errors::Errorf("no plugin host for platform {}", in.platform_id);
  }

  auto dist = OpenRequesterFS(ctx, caller_, kDistServiceID);
  if (!dist) return errors::Wrap(dist.error(), "open plugin dist");
  auto assets = OpenRequesterFS(ctx, caller_, kAssetsServiceID);
  if (!assets) {
    (*dist)->Release();
    return errors::Wrap(assets.error(), "open plugin assets");
  }
  std::vector<bus::bus::ReleaseFn> releases;
  auto cleanup = [&] {
    plugin_.SetValue(nullptr);
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
    (*assets)->Release();
    (*dist)->Release();
  };

  // The exported plugin's files are found on the bus under the ids the scheduler uses.
  auto [dist_id, assets_id] = FileSystemIDs(in.plugin_id, in.manifest_root);
  for (const auto& [id, h] : {std::pair{dist_id, *dist}, std::pair{assets_id, *assets}}) {
    if (!s_->Bus()) break;
    auto ctrl = db::unixfs::access::NewController(
        bus::controller::NewInfo("kiln/plugin/host/export/" + id,
                                 bus::controller::MustParseVersion("0.0.1"),
                                 "exported plugin files"),
        {id}, db::unixfs::access::NewAccessUnixFSFunc(h));
    auto rel = s_->Bus()->AddController(ctx, ctrl, nullptr);
    if (!rel) {
      cleanup();
      return rel.error();
    }
    releases.push_back(*rel);
  }

  root::ExecutePluginRequest req;
  req.plugin_id = in.plugin_id;
  req.instance_key = in.instance_key;
  req.execution_key = in.execution_key;
  req.manifest_root = in.manifest_root;
  req.entrypoint = in.entrypoint;
  req.dist = *dist;
  req.assets = *assets;
  // Every call of the plugin to its host goes back to the requester.
  req.host_mux = rpc::vrpc::NewMux({rpc::vrpc::NewClientInvoker(caller_)});
  req.rpc_init = [this, strm](const std::shared_ptr<rpc::vrpc::Client>& c) {
    plugin_.SetValue(c);
    wire::StartResponse resp;
    resp.rpc_ready = c != nullptr;
    return strm->Send(resp);
  };
  Error err = host->ExecutePlugin(ctx, req);
  cleanup();
  return err;
}

}  // namespace kiln::plugin::host::hostexport
