#include "kiln/plugin/plugin.h"

#include <cstdlib>
#include <filesystem>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/bus/watch.h"
#include "net/hash/hash.h"
#include "net/util/labels/labels.h"
#include "proto/runtime/format.h"
#include "util/routine/state_routine.h"

namespace kiln::plugin {

namespace errors = base::errors;
namespace directive = bus::directive;

const Error ErrSelectedManifestMismatch =
    errors::New("selected manifest does not match plugin ID");

namespace {

class RunningPluginImpl final : public RunningPlugin {
 public:
  explicit RunningPluginImpl(std::shared_ptr<rpc::vrpc::Client> c) : client_(std::move(c)) {}
  std::shared_ptr<rpc::vrpc::Client> GetRpcClient() const override { return client_; }

 private:
  const std::shared_ptr<rpc::vrpc::Client> client_;
};

class LookupPluginSchedulerDir final : public LookupPluginScheduler {
 public:
  std::string GetName() const override { return "LookupPluginScheduler"; }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  void IsLookupPluginScheduler() const override {}
};

class LoadPluginDir final : public LoadPlugin {
 public:
  LoadPluginDir(std::string id, std::string key, std::string root,
                std::vector<manifest::ManifestRef> manifests, bool serve_assets = false)
      : id_(std::move(id)),
        key_(std::move(key)),
        root_(std::move(root)),
        manifests_(std::move(manifests)),
        serve_assets_(serve_assets) {}

  std::string GetName() const override { return std::string(kLoadPluginName); }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  std::string LoadPluginID() const override { return id_; }
  std::string LoadPluginInstanceKey() const override { return key_; }
  std::string LoadPluginManifestRoot() const override { return root_; }
  const std::vector<manifest::ManifestRef>& LoadPluginManifests() const override {
    return manifests_;
  }
  bool LoadPluginServeAssets() const override { return serve_assets_; }

  Error Validate() const override {
    if (id_.empty()) return pluginid::ErrEmptyPluginID;
    if (!root_.empty()) return pluginid::ValidateManifestRootText(root_);
    for (const auto& m : manifests_) {
      if (Error err = manifest::Validate(&m)) return err;
      if (m.GetMeta().manifest_id != id_) return ErrSelectedManifestMismatch;
    }
    return nullptr;
  }

  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const LoadPlugin*>(&other);
    if (!o) return false;
    return o->LoadPluginID() == id_ && o->LoadPluginInstanceKey() == key_ &&
           o->LoadPluginManifestRoot() == root_ && o->LoadPluginServeAssets() == serve_assets_ &&
           o->LoadPluginManifests() == manifests_;
  }

  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues vals;
    vals["plugin-id"] = {id_};
    if (!key_.empty()) vals["instance-key"] = {key_};
    if (!root_.empty()) vals["manifest-root"] = {root_};
    if (!manifests_.empty()) {
      const auto& first = manifests_.front();
      const net::hash::Hash* h = nullptr;
      if (first.manifest_ref && first.manifest_ref->root_ref) {
        h = first.manifest_ref->root_ref->hash.get();
      }
      vals["installed-root"] = {net::hash::MarshalString(h)};
    }
    if (serve_assets_) vals["serve-assets"] = {"true"};
    return vals;
  }

 private:
  const std::string id_, key_, root_;
  const std::vector<manifest::ManifestRef> manifests_;
  // An assets-only request: its value is the served manifest's root text.
  const bool serve_assets_;
};

}  // namespace

RunningPluginPtr NewRunningPlugin(std::shared_ptr<rpc::vrpc::Client> client) {
  return std::make_shared<RunningPluginImpl>(std::move(client));
}

std::shared_ptr<LookupPluginScheduler> NewLookupPluginScheduler() {
  return std::make_shared<LookupPluginSchedulerDir>();
}

PluginLoadState PluginLoadState::WithManifestRoot(std::string root) const {
  PluginLoadState s = *this;
  s.manifest_root_ = std::move(root);
  return s;
}

PluginLoadState PluginLoadState::WithStartupBudgetExhausted() const {
  PluginLoadState s = *this;
  s.budget_exhausted_ = true;
  return s;
}

PluginLoadState PluginLoadState::WithStartupError(Error err) const {
  return PluginLoadState({}, nullptr, InitialCapabilityRegistrationState::kFailed, std::move(err),
                         budget_exhausted_);
}

LoadPluginPtr NewLoadPlugin(std::string plugin_id) {
  return std::make_shared<LoadPluginDir>(std::move(plugin_id), "", "",
                                         std::vector<manifest::ManifestRef>{});
}

LoadPluginPtr NewLoadPluginInstanced(std::string plugin_id, std::string instance_key) {
  return std::make_shared<LoadPluginDir>(std::move(plugin_id), std::move(instance_key), "",
                                         std::vector<manifest::ManifestRef>{});
}

LoadPluginPtr NewLoadPluginAtManifest(std::string plugin_id, std::string instance_key,
                                      std::string manifest_root) {
  return std::make_shared<LoadPluginDir>(std::move(plugin_id), std::move(instance_key),
                                         std::move(manifest_root),
                                         std::vector<manifest::ManifestRef>{});
}

LoadPluginPtr NewLoadPluginServeAssets(std::string plugin_id, std::string instance_key,
                                       std::string manifest_root) {
  return std::make_shared<LoadPluginDir>(std::move(plugin_id), std::move(instance_key),
                                         std::move(manifest_root),
                                         std::vector<manifest::ManifestRef>{}, true);
}

LoadPluginPtr NewLoadPluginWithManifests(std::string plugin_id, std::string instance_key,
                                         const std::vector<manifest::ManifestRef>& manifests) {
  std::vector<manifest::ManifestRef> copies;
  copies.reserve(manifests.size());
  for (const auto& m : manifests) copies.push_back(m.CloneVT());
  return std::make_shared<LoadPluginDir>(std::move(plugin_id), std::move(instance_key), "",
                                         std::move(copies));
}

// --- waiting ----------------------------------------------------------------------------------

namespace {

Result<LoadedPlugin> WaitRunningPlugin(const Context& ctx, directive::DirectiveController& b,
                                       bool return_if_idle, LoadPluginPtr dir,
                                       ValueDisposedFn disposed) {
  auto got = bus::bus::ExecOneOffTyped<RunningPlugin>(
      ctx, b, std::move(dir),
      return_if_idle ? bus::bus::ReturnWhenIdle() : bus::bus::WaitWhenIdle(false),
      std::move(disposed));
  if (!got) return errors::Fail(got.error());
  if (!got->value) {
    if (got->reference) got->reference->Release();
    return LoadedPlugin{};
  }
  return LoadedPlugin{got->value.GetValue(), std::move(got->instance), std::move(got->reference)};
}

Result<LoadedClient> ToClient(Result<LoadedPlugin> lp) {
  if (!lp) return errors::Fail(lp.error());
  if (!lp->plugin) {
    if (lp->reference) lp->reference->Release();
    return LoadedClient{};
  }
  return LoadedClient{lp->plugin->GetRpcClient(), std::move(lp->reference)};
}

}  // namespace

Result<LoadedPlugin> ExLoadPlugin(const Context& ctx, directive::DirectiveController& b,
                                  bool return_if_idle, std::string plugin_id,
                                  ValueDisposedFn disposed) {
  return WaitRunningPlugin(ctx, b, return_if_idle, NewLoadPlugin(std::move(plugin_id)),
                           std::move(disposed));
}

Result<LoadedPlugin> ExLoadPluginInstanced(const Context& ctx, directive::DirectiveController& b,
                                           bool return_if_idle, std::string plugin_id,
                                           std::string instance_key, ValueDisposedFn disposed) {
  return WaitRunningPlugin(ctx, b, return_if_idle,
                           NewLoadPluginInstanced(std::move(plugin_id), std::move(instance_key)),
                           std::move(disposed));
}

Result<LoadedClient> ExPluginLoadWaitClient(const Context& ctx, directive::DirectiveController& b,
                                            std::string plugin_id, ValueDisposedFn disposed) {
  return ToClient(ExLoadPlugin(ctx, b, false, std::move(plugin_id), std::move(disposed)));
}

Result<LoadedClient> ExPluginLoadInstancedWaitClient(const Context& ctx,
                                                     directive::DirectiveController& b,
                                                     std::string plugin_id,
                                                     std::string instance_key,
                                                     ValueDisposedFn disposed) {
  return ToClient(ExLoadPluginInstanced(ctx, b, false, std::move(plugin_id),
                                        std::move(instance_key), std::move(disposed)));
}

Error ExPluginLoadAccess(const Context& ctx, directive::DirectiveController& b,
                         std::string plugin_id,
                         std::function<Error(const Context&, const RunningPluginPtr&)> cb) {
  auto rc = std::make_shared<util::routine::StateRoutineContainer<RunningPluginPtr>>(
      [](const RunningPluginPtr& x, const RunningPluginPtr& y) { return x == y; });
  auto added =
      bus::bus::ExecOneOffWatchRoutine<RunningPlugin>(ctx, rc, b, NewLoadPlugin(std::move(plugin_id)));
  if (!added) return added.error();
  auto errs = base::chan::Chan<Error>::Make(1);
  directive::ReleaseFn remove_idle = added->instance->AddIdleCallback(
      [errs](bool idle, const std::vector<Error>& resolver_errs) {
        if (!idle) return;
        for (const auto& e : resolver_errs) {
          if (e) {
            errs.TrySend(e);
            return;
          }
        }
      });
  rc->SetContext(ctx, false);
  rc->SetStateRoutine(
      [cb = std::move(cb)](const Context& run_ctx, const RunningPluginPtr& p) { return cb(run_ctx, p); });
  Error result = rc->WaitExited(ctx, false, errs);
  remove_idle();
  added->reference->Release();
  // The routine's context derives from ctx; clearing it stops a run still going.
  rc->ClearContext();
  return result;
}

Error ExPluginLoadAccessClient(
    const Context& ctx, directive::DirectiveController& b, std::string plugin_id,
    std::function<Error(const Context&, const std::shared_ptr<rpc::vrpc::Client>&)> cb) {
  return ExPluginLoadAccess(ctx, b, std::move(plugin_id),
                            [cb = std::move(cb)](const Context& c, const RunningPluginPtr& p) {
                              return cb(c, p->GetRpcClient());
                            });
}

// --- records ----------------------------------------------------------------------------------

Error Validate(const PluginStatus* st) {
  return pluginid::Validate(proto::runtime::OrDefault(st).plugin_id, false);
}

Error Validate(const LoadPluginRequest* req) {
  return pluginid::Validate(proto::runtime::OrDefault(req).plugin_id, false);
}

PluginStartInfo NewPluginStartInfo(std::string instance_id, std::string plugin_id,
                                   std::string instance_key, std::string manifest_root) {
  PluginStartInfo info;
  info.instance_id = std::move(instance_id);
  info.plugin_id = std::move(plugin_id);
  info.instance_key = std::move(instance_key);
  info.manifest_root = std::move(manifest_root);
  return info;
}

Error Validate(const PluginStartInfo* info) {
  const PluginStartInfo& i = proto::runtime::OrDefault(info);
  if (Error err = net::util::labels::ValidateDNSLabel(i.instance_id)) {
    return errors::Wrap(err, "instance_id");
  }
  if (Error err = pluginid::Validate(i.plugin_id, true)) return errors::Wrap(err, "plugin_id");
  return nullptr;
}

Result<std::string> MarshalJsonBase64(const PluginStartInfo& info) {
  auto json = info.MarshalJSON();
  if (!json) return errors::Fail(json.error());
  std::string out;
  proto::runtime::AppendBase64(out, *json);
  return out;
}

Result<PluginStartInfo> UnmarshalJsonBase64(std::string_view text) {
  if (text.size() > kMaxStartInfoText) return errors::Fail(errors::New("start info is too long"));
  std::string json;
  if (Error err = proto::runtime::DecodeBase64(text, &json)) return errors::Fail(err);
  PluginStartInfo info;
  if (Error err = info.UnmarshalJSON(json)) return errors::Fail(err);
  return info;
}

std::string DebugSocketPath(const PluginStartInfo& info, std::string_view dir) {
  return (std::filesystem::path(dir) / (".dbg-" + info.instance_id)).string();
}

Result<std::string> HostExecutableFrom(const EnvLookup& env,
                                       const std::function<Result<std::string>()>& self_exe) {
  if (auto v = env(kHostExecutableEnv); v && !v->empty()) return *v;
  if (auto v = env(kStartInfoEnv); !v || v->empty()) return self_exe();
  return errors::Fail(errors::New("plugin host executable unknown"));
}

Result<std::string> HostExecutable() {
  return HostExecutableFrom(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> Result<std::string> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return errors::Fail(errors::New(ec.message()));
        return p.string();
      });
}

}  // namespace kiln::plugin
