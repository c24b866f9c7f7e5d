#include "kiln/plugin/host/server.h"

#include <algorithm>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/controller/exec/exec.h"
#include "bus/directive/handlers.h"
#include "kiln/plugin/routing.h"
#include "proto/runtime/format.h"
#include "rpc/rpcstream/rpcstream.h"

namespace kiln::plugin::host {

namespace errors = base::errors;
namespace directive = bus::directive;

const Error ErrNoScheduler = errors::New("plugin host has no scheduler");

Error ExactManifestUnavailable(std::string_view plugin_id, std::string_view manifest_root) {
  return errors::Errorf("plugin {}: exact manifest {} is unavailable", plugin_id, manifest_root);
}

// --- the LoadPlugin resolver ------------------------------------------------------------------

Error LoadPluginResolver::Resolve(const Context& ctx,
                                  const directive::ResolverHandlerPtr& handler) {
  const std::string plugin_id = dir_->LoadPluginID();
  const std::string root = dir_->LoadPluginManifestRoot();
  const bool assets = dir_->LoadPluginServeAssets();
  HeldPluginRef held;
  if (assets) {
    held = c_->AddAssetsPluginReference(plugin_id, instance_key_, root);
  } else if (!dir_->LoadPluginManifests().empty()) {
    held = c_->AddSelectedPluginReference(plugin_id, instance_key_, dir_->LoadPluginManifests());
  } else if (!root.empty()) {
    held = c_->AddPinnedPluginReference(plugin_id, instance_key_, root);
  } else {
    held = c_->AddPluginReference(plugin_id, instance_key_);
  }
  auto release = [&held] {
    if (held.release) std::exchange(held.release, nullptr)();
  };
  auto states = held.ref->GetPluginLoadStateCtr();
  PluginLoadState last;
  for (;;) {
    auto next = states->WaitValueChange(ctx, last);
    handler->ClearValues();
    if (!next) {
      release();
      return next.error();
    }
    last = *next;
    if (assets && !last.GetManifestRoot().empty()) {
      handler->AddValue(directive::MakeValue(last.GetManifestRoot()));
      handler->MarkIdle(true);
      continue;
    }
    switch (last.GetInitialCapabilityRegistrationState()) {
      case InitialCapabilityRegistrationState::kComplete:
        if (auto p = last.GetRunningPlugin()) {
          handler->AddValue(p);
          handler->MarkIdle(true);
          continue;
        }
        break;
      case InitialCapabilityRegistrationState::kFailed:
        if (!root.empty()) {
          release();
          return ExactManifestUnavailable(plugin_id, root);
        }
        handler->MarkIdle(true);
        continue;
      case InitialCapabilityRegistrationState::kPending:
        break;
    }
    handler->MarkIdle(false);
  }
}

// --- LoadPlugin over RPC ----------------------------------------------------------------------

namespace {

LoadPluginPtr DirectiveForRequest(const LoadPluginRequest& req) {
  std::vector<manifest::ManifestRef> manifests;
  for (const auto& m : req.manifests) manifests.push_back(proto::runtime::OrDefault(m.get()));
  if (!manifests.empty()) {
    return NewLoadPluginWithManifests(req.plugin_id, req.instance_key, manifests);
  }
  if (!req.manifest_root.empty()) {
    return NewLoadPluginAtManifest(req.plugin_id, req.instance_key, req.manifest_root);
  }
  return NewLoadPluginInstanced(req.plugin_id, req.instance_key);
}

}  // namespace

Error HandleLoadPluginRpc(directive::DirectiveController& b, const LoadPluginRequest& req,
                          VRPCPluginHost_LoadPluginStream& strm) {
  using Resp = std::shared_ptr<const LoadPluginResponse>;
  util::ccontainer::CContainer<Resp> resp(nullptr, [](const Resp& x, const Resp& y) {
    return x && y && *x == *y;
  });
  auto errs = base::chan::Chan<Error>::Make(1);
  auto [work, cancel] = base::context::WithCancel(strm.Context());
  struct Values {
    std::mutex mu;
    std::vector<directive::AttachedValuePtr> list;
  };
  auto vals = std::make_shared<Values>();
  const std::string plugin_id = req.plugin_id;
  auto update = [&resp, vals, plugin_id] {
    bool running;
    {
      std::lock_guard lk(vals->mu);
      running = !vals->list.empty();
    }
    auto r = std::make_shared<LoadPluginResponse>();
    r->plugin_status.emplace().plugin_id = plugin_id;
    r->plugin_status->running = running;
    resp.SetValue(std::move(r));
  };
  auto handler = directive::NewCallbackHandler(
      [vals, update](const directive::AttachedValuePtr& v) {
        size_t n;
        {
          std::lock_guard lk(vals->mu);
          vals->list.push_back(v);
          n = vals->list.size();
        }
        if (n == 1) update();
      },
      [vals, update](const directive::AttachedValuePtr& v) {
        bool found = false;
        {
          std::lock_guard lk(vals->mu);
          auto it = std::find(vals->list.begin(), vals->list.end(), v);
          if (it != vals->list.end()) {
            vals->list.erase(it);
            found = true;
          }
        }
        if (found) update();
      },
      [cancel] { cancel(); });
  auto added = b.AddDirective(strm.Context(), DirectiveForRequest(req), handler);
  if (!added) {
    cancel();
    return added.error();
  }
  directive::ReleaseFn remove_idle = added->instance->AddIdleCallback(
      [errs, update](bool idle, const std::vector<Error>& resolver_errs) {
        if (!idle) return;
        for (const auto& e : resolver_errs) {
          if (e && e != base::context::Canceled()) {
            errs.TrySend(e);
            return;
          }
        }
        update();
      });
  Error result;
  Resp last;
  for (;;) {
    auto next = resp.WaitValueChange(work, last, errs);
    if (!next) {
      result = next.error();
      break;
    }
    last = *next;
    if (!last) continue;
    if (Error err = strm.Send(*last)) {
      result = err;
      break;
    }
  }
  remove_idle();
  added->reference->Release();
  cancel();
  return result;
}

// --- start-up protocol errors -----------------------------------------------------------------

StartupProtocolError::StartupProtocolError(std::string host_build, std::string plugin_build,
                                           Error cause)
    : host_build_(std::move(host_build)),
      plugin_build_(std::move(plugin_build)),
      cause_(std::move(cause)) {}

std::string StartupProtocolError::Message() const {
  return "plugin startup protocol mismatch; host build " + host_build_ + "; plugin build " +
         plugin_build_ + "; stopped until the manifest changes: " + cause_.Message();
}

Error NewStartupProtocolError(std::string host_build, std::string plugin_build, Error cause) {
  return errors::Make<StartupProtocolError>(std::move(host_build), std::move(plugin_build),
                                            std::move(cause));
}

// --- the server -------------------------------------------------------------------------------

PluginHostServer::PluginHostServer(const Context& ctx,
                                   std::shared_ptr<directive::DirectiveController> b,
                                   base::log::Logger le, std::string plugin_id,
                                   std::string instance_key,
                                   std::optional<manifest::ManifestSnapshot> snapshot,
                                   std::shared_ptr<db::volume::VolumeInfo> host_volume_info,
                                   std::string host_storage_id, bool historical)
    : b_(std::move(b)),
      le_(std::move(le)),
      plugin_id_(std::move(plugin_id)),
      instance_key_(std::move(instance_key)),
      snapshot_(std::move(snapshot)),
      host_volume_info_(std::move(host_volume_info)),
      host_storage_id_(std::move(host_storage_id)),
      historical_(historical),
      registration_instance_key_(instance_key_),
      fs_trackers_(NewPluginFsTrackers(
          ctx, le_, PluginFsOwner{b_, plugin_id_, instance_key_, OwnManifestRootText(snapshot_)})) {}

Result<GetPluginInfoResponse> PluginHostServer::GetPluginInfo(const Context&,
                                                              const GetPluginInfoRequest&) {
  GetPluginInfoResponse r;
  r.plugin_id = plugin_id_;
  auto& ref = r.manifest_ref.emplace();
  if (snapshot_) {
    if (snapshot_->manifest && snapshot_->manifest->meta) ref.meta = *snapshot_->manifest->meta;
    if (snapshot_->manifest_ref) ref.manifest_ref = *snapshot_->manifest_ref;
  }
  if (host_volume_info_) r.host_volume_info = *host_volume_info_;
  r.host_storage_id = host_storage_id_;
  r.historical = historical_;
  r.prepared = prepared_;
  r.instance_key = registration_instance_key_;
  return r;
}

Error PluginHostServer::LoadPlugin(const LoadPluginRequest& in,
                                   const std::shared_ptr<VRPCPluginHost_LoadPluginStream>& strm) {
  if (Error err = Validate(&in)) return err;
  const LoadPluginRequest* req = &in;
  LoadPluginRequest keyed;
  if (in.instance_key.empty() && !instance_key_.empty()) {
    keyed = in.CloneVT();
    keyed.instance_key = instance_key_;
    req = &keyed;
  }
  le_.Debugf("plugin {} is loading plugin {} via rpc request", proto::runtime::Quote(plugin_id_),
             proto::runtime::Quote(req->plugin_id));
  return HandleLoadPluginRpc(*b_, *req, *strm);
}

Error PluginHostServer::PluginRpc(const std::shared_ptr<VRPCPluginHost_PluginRpcStream>& strm) {
  auto rs = rpc::rpcstream::NewRpcStream(strm->stream);
  return rpc::rpcstream::HandleProxyRpcStream(
      rs, [this](const Context& ctx, const std::string& component_id) {
        rpc::rpcstream::ProxyLookup out;
        auto parsed = ParsePluginRpcComponentID(component_id);
        if (!parsed) {
          out.err = parsed.error();
          return out;
        }
        if (parsed->plugin_id.empty()) {
          out.err = pluginid::ErrEmptyPluginID;
          return out;
        }
        if (parsed->plugin_id == plugin_id_ && parsed->instance_key.empty()) {
          out.err = errors::Errorf("plugin cannot send rpc to itself: {}", parsed->plugin_id);
          return out;
        }
        std::string key = parsed->instance_key.empty() ? instance_key_ : parsed->instance_key;
        const bool pinned = !parsed->manifest_root.empty();
        LoadPluginPtr dir =
            pinned ? NewLoadPluginAtManifest(parsed->plugin_id, key, parsed->manifest_root)
                   : NewLoadPluginInstanced(parsed->plugin_id, key);
        auto got = bus::bus::ExecOneOffTyped<RunningPlugin>(
            ctx, *b_, dir, pinned ? bus::bus::ReturnWhenIdle() : bus::bus::WaitWhenIdle(false),
            nullptr);
        if (!got) {
          out.err = got.error();
          return out;
        }
        if (!got->value) {
          if (got->reference) got->reference->Release();
          out.err = ExactManifestUnavailable(parsed->plugin_id, parsed->manifest_root);
          return out;
        }
        auto target = NewVRPCPluginClient(got->value.GetValue()->GetRpcClient());
        out.caller = [target](const Context& c)
            -> base::errors::Result<std::shared_ptr<rpc::rpcstream::RpcStream>> {
          auto s = target->PluginRpc(c);
          if (!s) return base::errors::Fail(s.error());
          return rpc::rpcstream::NewRpcStream((*s)->stream);
        };
        out.component_id = plugin_id_;
        auto ref = got->reference;
        out.release = [ref] { ref->Release(); };
        return out;
      });
}

Error PluginHostServer::PluginFsRpc(
    const std::shared_ptr<VRPCPluginHost_PluginFsRpcStream>& strm) {
  return ServePluginFsRpc(fs_trackers_, rpc::rpcstream::NewRpcStream(strm->stream));
}

Error PluginHostServer::ExecController(
    const bus::controller::exec::ExecControllerRequest& in,
    const std::shared_ptr<VRPCPluginHost_ExecControllerStream>& strm) {
  if (!exec_plugins_.contains(plugin_id_)) {
    return errors::Errorf("plugin {} may not apply configuration sets on the host bus",
                          proto::runtime::Quote(plugin_id_));
  }
  le_.Debugf("plugin {} is applying a configset", proto::runtime::Quote(plugin_id_));
  Error err = bus::controller::exec::Execute(
      in, strm->Context(), *b_, true,
      [&strm](const bus::controller::exec::ExecControllerResponse& r) { return strm->Send(r); });
  le_.Debugf("plugin {} exited applying a configset", proto::runtime::Quote(plugin_id_));
  return err;
}

Error PluginHostServer::WatchPluginStatus(
    const WatchPluginStatusRequest&,
    const std::shared_ptr<VRPCPluginHost_WatchPluginStatusStream>& strm) {
  if (!scheduler_) return ErrNoScheduler;
  const std::string key = scheduler_->GetInstanceKey();
  auto ctr = scheduler_->GetPluginStatusCtr();
  return util::ccontainer::WatchChanges(
      strm->Context(), std::shared_ptr<const PluginStatusSnapshot>(), *ctr,
      [&](const std::shared_ptr<const PluginStatusSnapshot>& snap) -> Error {
        if (!snap) return nullptr;
        WatchPluginStatusResponse r;
        r.instance_key = key;
        r.status = *snap;
        return strm->Send(r);
      });
}

}  // namespace kiln::plugin::host
