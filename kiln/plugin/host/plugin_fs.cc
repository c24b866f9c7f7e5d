#include "kiln/plugin/host/plugin_fs.h"

#include <atomic>

#include "bus/directive/handlers.h"
#include "db/unixfs/access/access.h"
#include "db/unixfs/rpc/server/server.h"
#include "kiln/plugin/plugin.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "kiln/plugin/routing.h"
#include "net/hash/hash.h"
#include "util/keyed/keyed_refcount.h"
#include "util/promise/promise_container.h"

namespace kiln::plugin::host {

namespace errors = base::errors;
namespace ua = db::unixfs::access;
using base::context::Context;
using base::errors::Error;

namespace {

const Error& ErrNoComponentFsID() {
  static const Error e = errors::New("component id must be set to filesystem id");
  return e;
}
const Error& ErrPublishedReleased() {
  static const Error e = errors::New("published plugin files were released");
  return e;
}
const Error& ErrProviderReleased() {
  static const Error e = errors::New("plugin file provider was released");
  return e;
}

struct FsTrackerResult {
  std::shared_ptr<rpc::vrpc::Mux> assets_mux, dist_mux;
};

// One tracked artifact.
struct FsTracker {
  util::promise::PromiseContainer<FsTrackerResult> result;
};
using FsTrackerPtr = std::shared_ptr<FsTracker>;

// A cancellable run context whose cancellation carries a cause.
struct RunCtx {
  Context ctx;
  base::context::CancelFunc cancel;
};

// Reaches the file system id through the bus, bound to the run: when the run ends, the access
// ends with the run's cause and its released callback is called.
ua::AccessUnixFSFunc BoundAccess(std::shared_ptr<bus::directive::DirectiveController> b,
                                 const Context& run, std::string fs_id) {
  ua::AccessUnixFSFunc via = ua::NewAccessUnixFSViaBusFunc(std::move(b), std::move(fs_id), false);
  return [via, run](const Context& ctx, ua::ReleaseFn released)
             -> std::tuple<db::unixfs::FSHandlePtr, ua::ReleaseFn, Error> {
    if (run.IsDone()) return {nullptr, nullptr, run.Cause() ? run.Cause() : run.Err()};
    auto [actx, acancel] = base::context::WithCancel(ctx);
    std::function<bool()> unhook = base::context::AfterFunc(run, [acancel, released, run] {
      acancel(run.Cause());
      if (released) released();
    });
    auto [h, rel, err] = via(actx, released);
    if (err) {
      unhook();
      Error cause = actx.IsDone() && actx.Cause() ? actx.Cause() : err;
      acancel(base::context::Canceled());
      return {nullptr, nullptr, cause};
    }
    ua::ReleaseFn release = [unhook, acancel, rel] {
      unhook();
      acancel(base::context::Canceled());
      if (rel) rel();
    };
    return {h, release, nullptr};
  };
}

}  // namespace

class PluginFsTrackers {
 public:
  using Set = util::keyed::KeyedRefCount<std::string, FsTrackerPtr>;
  PluginFsOwner owner;
  std::shared_ptr<Set> set;

  Error Run(const Context& ctx, const std::string& key, const FsTrackerPtr& t);
  // Holds another plugin's files until the returned release; an error ends the run.
  errors::Result<std::function<void()>> Retain(const RunCtx& run, const std::string& plugin_id,
                                               const std::string& root, const std::string& key);
};

std::string OwnManifestRootText(const std::optional<manifest::ManifestSnapshot>& snapshot) {
  if (!snapshot || !snapshot->manifest_ref) return "";
  const auto& obj = *snapshot->manifest_ref;
  if (!obj.root_ref || !obj.root_ref->hash) return "";
  return net::hash::MarshalString(obj.root_ref->hash.get());
}

std::shared_ptr<PluginFsTrackers> NewPluginFsTrackers(const Context& ctx, base::log::Logger le,
                                                      PluginFsOwner owner) {
  auto trackers = std::make_shared<PluginFsTrackers>();
  trackers->owner = std::move(owner);
  std::weak_ptr<PluginFsTrackers> weak = trackers;
  util::keyed::Constructor<std::string, FsTrackerPtr> ctor = [weak](const std::string& key) {
    auto t = std::make_shared<FsTracker>();
    util::keyed::Routine routine = [weak, key, t](const Context& c) -> Error {
      auto self = weak.lock();
      if (!self) return nullptr;
      return self->Run(c, key, t);
    };
    return std::pair{routine, t};
  };
  util::backoff::Backoff retry;  // the defaults: exponential from 800 ms
  trackers->set = util::keyed::NewKeyedRefCountWithLogger<std::string, FsTrackerPtr>(
      std::move(ctor), std::move(le), util::keyed::WithRetry(&retry));
  trackers->set->SetContext(ctx, true);
  return trackers;
}

Error PluginFsTrackers::Run(const Context& ctx, const std::string& key, const FsTrackerPtr& t) {
  t->result.SetPromise(nullptr);
  auto [run_ctx, run_cancel] = base::context::WithCancel(ctx);
  RunCtx run{run_ctx, run_cancel};
  std::vector<std::function<void()>> on_exit;
  Error err = [&]() -> Error {
    auto artifact = pluginid::ParsePluginArtifactID(key, false);
    if (!artifact) return artifact.error();
    const bool own = artifact->plugin_id == owner.plugin_id &&
                     (artifact->manifest_root.empty() ||
                      artifact->manifest_root == owner.manifest_root);
    if (!own) {
      auto retained = Retain(run, artifact->plugin_id, artifact->manifest_root, key);
      if (!retained) return retained.error();
      on_exit.push_back(*retained);
      // The retention may have ended the run already (an idle load is told at once).
      if (run.ctx.IsDone()) return run.ctx.Cause();
    }
    FsTrackerResult result;
    std::vector<std::shared_ptr<db::unixfs::rpc::server::FSCursorService>> services;
    std::vector<std::shared_ptr<db::unixfs::FSCursorGetter>> getters;
    for (bool assets : {true, false}) {
      std::string fs_id = assets ? PluginAssetsFsId(key) : PluginDistFsId(key);
      auto getter = db::unixfs::NewFSCursorGetter(
          ua::NewAccessUnixFSFuncFSCursorGetter(BoundAccess(owner.b, run.ctx, fs_id)));
      auto svc = db::unixfs::rpc::server::NewFSCursorService(getter);
      auto mux = rpc::vrpc::NewMux();
      if (Error reg = mux->Register(::unixfs::rpc::NewVRPCFSCursorServiceHandler(svc))) return reg;
      (assets ? result.assets_mux : result.dist_mux) = mux;
      services.push_back(svc);
      getters.push_back(getter);
    }
    // On the way out: the services (distribution first, every cursor they handed out), then the
    // getters.
    on_exit.push_back([services, getters] {
      for (auto it = services.rbegin(); it != services.rend(); ++it) (*it)->Release(true);
      for (const auto& g : getters) g->Release();
    });
    t->result.SetResult(result, nullptr);
    base::wait::Select({run.ctx.OnDone()});
    return run.ctx.Cause();
  }();
  run.cancel(base::context::Canceled());
  for (auto it = on_exit.rbegin(); it != on_exit.rend(); ++it) (*it)();
  if (err && !ctx.IsDone()) t->result.SetResult(FsTrackerResult{}, err);
  if (ctx.IsDone()) return nullptr;
  return err;
}

errors::Result<std::function<void()>> PluginFsTrackers::Retain(const RunCtx& run,
                                                                const std::string& plugin_id,
                                                                const std::string& root,
                                                                const std::string& key) {
  if (!root.empty()) {
    // Files of that manifest that are already published serve without loading the plugin.
    auto cancel = run.cancel;
    auto [fn, ref, err] = ua::ExAccessUnixFS(run.ctx, *owner.b, PluginAssetsFsId(key), true,
                                             [cancel] { cancel(ErrPublishedReleased()); });
    if (err) return errors::Fail(err);
    if (fn) {
      return std::function<void()>([ref] {
        if (ref) ref->Release();
      });
    }
    if (ref) ref->Release();
  }
  auto values = std::make_shared<std::atomic<int32_t>>(0);
  auto cancel = run.cancel;
  auto handler = bus::directive::NewCallbackHandler(
      [values](const bus::directive::AttachedValuePtr&) { values->fetch_add(1); },
      [values](const bus::directive::AttachedValuePtr&) { values->fetch_sub(1); },
      [cancel] { cancel(ErrProviderReleased()); });
  LoadPluginPtr dir = NewLoadPluginAtManifest(plugin_id, owner.instance_key, root);
  auto added = owner.b->AddDirective(run.ctx, dir, handler);
  if (!added) return errors::Fail(added.error());
  bus::directive::ReleaseFn unidle = added->instance->AddIdleCallback(
      [values, cancel, key](bool idle, const std::vector<Error>& errs) {
        if (!idle || values->load() != 0) return;
        for (const Error& e : errs) {
          if (!errors::Is(e, base::context::Canceled())) {
            cancel(e);
            return;
          }
        }
        cancel(errors::New("plugin executable is unavailable: " + key));
      });
  auto ref = added->reference;
  return std::function<void()>([unidle, ref] {
    if (unidle) unidle();
    if (ref) ref->Release();
  });
}

rpc::rpcstream::InvokerLookup LookupPluginFs(const std::shared_ptr<PluginFsTrackers>& trackers,
                                             const Context& ctx,
                                             const std::string& component_id) {
  rpc::rpcstream::InvokerLookup out;
  if (component_id.empty()) {
    out.err = ErrNoComponentFsID();
    return out;
  }
  auto id = ValidatePluginUnixfsID(component_id, true);
  if (!id) {
    out.err = id.error();
    return out;
  }
  const PluginFsOwner& own = trackers->owner;
  std::string key = id->artifact_id;
  if (key.empty() || key == own.plugin_id) {
    key = own.manifest_root.empty() ? own.plugin_id : own.plugin_id + "/manifest/" + own.manifest_root;
  }
  auto [ref, tracker, existed] = trackers->set->AddKeyRef(key);
  (void)existed;
  auto [result, err] = tracker->result.Await(ctx);
  if (err) {
    ref->Release();
    out.err = err;
    return out;
  }
  out.invoker = id->prefix == "plugin-dist/" ? result.dist_mux : result.assets_mux;
  out.release = [ref] { ref->Release(); };
  return out;
}

Error ServePluginFsRpc(const std::shared_ptr<PluginFsTrackers>& trackers,
                       const std::shared_ptr<rpc::rpcstream::RpcStream>& stream) {
  return rpc::rpcstream::HandleRpcStream(
      stream, [trackers](const Context& ctx, const std::string& component_id) {
        return LookupPluginFs(trackers, ctx, component_id);
      });
}

}  // namespace kiln::plugin::host
