#include "kiln/plugin/host/resource/resource.h"

#include "db/unixfs/rpc/server/server.h"
#include "kiln/resource/client_context.h"
#include "kiln/resource/server/server.h"

namespace kiln::plugin::host::resource {

namespace errors = base::errors;
namespace kr = ::kiln::resource;

const Error& ErrWorkerWatchRestricted() {
  static const Error e = errors::New("Smeltry Worker watch is restricted to the core plugin");
  return e;
}

const Error& ErrNotServed() {
  static const Error e = errors::New("not served by this host");
  return e;
}

Error HostVolumeRefused(std::string_view plugin_id) {
  return errors::Errorf("plugin \"{}\" may not access the host volume", plugin_id);
}

PluginHostRoot::PluginHostRoot(PluginHostRootParams p)
    : p_(std::move(p)), state_atoms_(p_.bus, p_.object_store_id, p_.volume_id, p_.plugin_id) {}

std::shared_ptr<PluginHostRoot> NewPluginHostRoot(PluginHostRootParams p) {
  return std::make_shared<PluginHostRoot>(std::move(p));
}

std::shared_ptr<rpc::vrpc::Invoker> PluginHostRoot::GetMux() {
  return mux_.Get([this] {
    auto self = shared_from_this();
    return std::shared_ptr<rpc::vrpc::Invoker>(kr::server::NewResourceMux({[self](rpc::vrpc::Mux& mux) {
      return mux.Register(std::make_shared<VRPCPluginHostResourceServiceHandler>(
          self, "kiln.plugin.host.PluginHostResourceService"));
    }}));
  });
}

Result<uint32_t> PluginHostRoot::ServeChildResource(const Context& ctx, const RegisterStep& step) {
  return kr::ConstructChildResource(ctx, [&](const Context&) -> Result<kr::ConstructedResource> {
    auto mux = rpc::vrpc::NewMux();
    if (Error err = step(*mux)) return errors::Fail(err);
    return kr::ConstructedResource{mux, nullptr, nullptr};
  });
}

// A child with a cursor server of its own over handle, whose only cursor is the tree's root,
// got afresh from the handle whenever it is needed. Releasing the child releases every cursor
// the server handed out, never the handle.
Result<uint32_t> PluginHostRoot::ServeFsChild(const Context& ctx,
                                              const db::unixfs::FSHandlePtr& handle) {
  if (!handle) return errors::Fail(ErrNotServed());
  return kr::ConstructChildResource(ctx, [&](const Context&) -> Result<kr::ConstructedResource> {
    auto svc = db::unixfs::rpc::server::NewFSCursorServiceWithHandle(handle);
    auto mux = rpc::vrpc::NewMux();
    if (Error err = mux->Register(std::make_shared<::unixfs::rpc::VRPCFSCursorServiceHandler>(
            svc, ::unixfs::rpc::VRPCFSCursorServiceServiceID))) {
      svc->Release(true);
      return errors::Fail(err);
    }
    return kr::ConstructedResource{mux, nullptr, [svc] { svc->Release(true); }};
  });
}

Result<AccessAssetsFSResponse> PluginHostRoot::AccessAssetsFS(const Context& ctx,
                                                              const AccessAssetsFSRequest&) {
  auto id = ServeFsChild(ctx, p_.assets_fs);
  if (!id) return errors::Fail(id.error());
  AccessAssetsFSResponse out;
  out.resource_id = *id;
  return out;
}

Result<AccessDistFSResponse> PluginHostRoot::AccessDistFS(const Context& ctx,
                                                          const AccessDistFSRequest&) {
  auto id = ServeFsChild(ctx, p_.dist_fs);
  if (!id) return errors::Fail(id.error());
  AccessDistFSResponse out;
  out.resource_id = *id;
  return out;
}

Result<AccessVolumeResponse> PluginHostRoot::AccessVolume(const Context& ctx,
                                                          const AccessVolumeRequest&) {
  if (!p_.host_volume) return errors::Fail(ErrNotServed());
  if (!p_.host_volume_plugins.contains(p_.plugin_id)) {
    return errors::Fail(HostVolumeRefused(p_.plugin_id));
  }
  auto id = ServeChildResource(ctx, [pv = p_.host_volume](rpc::vrpc::Mux& mux) {
    return db::volume::rpc::server::RegisterProxyVolumeWithPrefix(mux, pv, "");
  });
  if (!id) return errors::Fail(id.error());
  AccessVolumeResponse out;
  out.resource_id = *id;
  return out;
}

Result<AccessStateAtomResponse> PluginHostRoot::AccessStateAtom(const Context& ctx,
                                                                const AccessStateAtomRequest& in) {
  const std::string store_id = in.store_id.empty() ? std::string("ui-state") : in.store_id;
  auto id = kr::ConstructChildResource(
      ctx, [&](const Context& child_ctx) -> Result<kr::ConstructedResource> {
        auto atom = state_atoms_.GetOrCreateStore(child_ctx, store_id);
        if (!atom) return errors::Fail(atom.error());
        auto res = kr::state::NewStateAtomResource(*atom, p_.state_options);
        return kr::ConstructedResource{res->GetMux(), nullptr, nullptr};
      });
  if (!id) return errors::Fail(id.error());
  AccessStateAtomResponse out;
  out.resource_id = *id;
  return out;
}

Result<AccessDesktopTrayResponse> PluginHostRoot::AccessDesktopTray(
    const Context& ctx, const AccessDesktopTrayRequest&) {
  auto id = kr::ConstructChildResource(ctx, [&](const Context&) -> Result<kr::ConstructedResource> {
    if (!p_.host_root) return errors::Fail(errors::New("plugin host root has no desktop tray"));
    return kr::ConstructedResource{p_.host_root->GetDesktopTray()->GetMux(), nullptr, nullptr};
  });
  if (!id) return errors::Fail(id.error());
  AccessDesktopTrayResponse out;
  out.resource_id = *id;
  return out;
}

Result<GetPluginInfoResponse> PluginHostRoot::GetPluginInfo(const Context&,
                                                            const GetPluginInfoRequest&) {
  GetPluginInfoResponse out;
  out.plugin_id = p_.plugin_id;
  out.entrypoint = p_.entrypoint;
  return out;
}

void PluginHostRoot::FinishInitialCapabilityRegistration(bool done) {
  std::call_once(registration_once_, [&] {
    if (p_.registration_done) p_.registration_done(done);
  });
}

Result<CompleteInitialCapabilityRegistrationResponse>
PluginHostRoot::CompleteInitialCapabilityRegistration(
    const Context&, const CompleteInitialCapabilityRegistrationRequest&) {
  FinishInitialCapabilityRegistration(true);
  return CompleteInitialCapabilityRegistrationResponse();
}

void PluginHostRoot::Release() {
  FinishInitialCapabilityRegistration(false);
  state_atoms_.Release();
}

Error PluginHostRoot::WatchSmeltryWorker(
    const WatchSmeltryWorkerRequest&,
    const std::shared_ptr<VRPCPluginHostResourceService_WatchSmeltryWorkerStream>& strm) {
  if (p_.plugin_id != kCorePluginID) return ErrWorkerWatchRestricted();
  if (!p_.host_root) return errors::New("plugin host root has no worker source");
  const Context& ctx = strm->Context();
  auto src = p_.host_root->WaitSmeltryWorkerSource(ctx);
  if (!src) return src.error();
  uint64_t revision = 0;
  for (;;) {
    auto w = (*src)->WaitSmeltryWorker(ctx, revision);
    if (!w) return w.error();
    WatchSmeltryWorkerResponse msg;
    msg.declaration = w->declaration;
    msg.device_object_key = w->device_object_key;
    msg.revision = w->revision;
    revision = w->revision;
    if (Error err = strm->Send(msg)) return err;
  }
}

}  // namespace kiln::plugin::host::resource
