// Asking for a plugin and reaching it: the LoadPlugin directive, the running plugin it gives,
// the scheduler's interfaces, and the small records that describe a plugin from outside.
//
//   auto [client, ref, err] = ExPluginLoadWaitClient(ctx, bus, "core", nullptr);
//   ... calls on client ...
//   ref->Release();   // the plugin is no longer wanted by this caller
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "bus/directive/directive.h"
#include "kiln/manifest/manifest.h"
#include "kiln/plugin/plugin.pb.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "rpc/vrpc/client.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kPluginHostServiceID = VRPCPluginHostServiceID;
inline constexpr std::string_view kPluginServiceID = VRPCPluginServiceID;

// --- running plugins --------------------------------------------------------------------------

// A running plugin: its RPC client. Two running plugins are the same only as one object.
class RunningPlugin : public bus::directive::ValueBase {
 public:
  virtual std::shared_ptr<rpc::vrpc::Client> GetRpcClient() const = 0;
};
using RunningPluginPtr = std::shared_ptr<RunningPlugin>;

RunningPluginPtr NewRunningPlugin(std::shared_ptr<rpc::vrpc::Client> client);

enum class InitialCapabilityRegistrationState : uint8_t {
  kPending = 0,
  kComplete = 1,
  kFailed = 2,
};

// One plugin reference's state as the scheduler publishes it. A value: every With… gives a copy.
class PluginLoadState {
 public:
  PluginLoadState() = default;
  PluginLoadState(std::string manifest_root, RunningPluginPtr plugin,
                  InitialCapabilityRegistrationState reg, Error startup_error,
                  bool budget_exhausted)
      : manifest_root_(std::move(manifest_root)),
        plugin_(std::move(plugin)),
        reg_(reg),
        startup_error_(std::move(startup_error)),
        budget_exhausted_(budget_exhausted) {}

  const std::string& GetManifestRoot() const { return manifest_root_; }
  // The plugin once its registration is complete; else none.
  RunningPluginPtr GetRunningPlugin() const {
    return reg_ == InitialCapabilityRegistrationState::kComplete ? plugin_ : nullptr;
  }
  // The plugin's client whenever a plugin is present, whatever the registration.
  std::shared_ptr<rpc::vrpc::Client> GetRpcClient() const {
    return plugin_ ? plugin_->GetRpcClient() : nullptr;
  }
  InitialCapabilityRegistrationState GetInitialCapabilityRegistrationState() const { return reg_; }
  const Error& GetStartupError() const { return startup_error_; }
  bool GetStartupBudgetExhausted() const { return budget_exhausted_; }

  PluginLoadState WithManifestRoot(std::string root) const;
  PluginLoadState WithStartupBudgetExhausted() const;
  // No root, no plugin, registration failed, the given error (may be none); the flag kept.
  PluginLoadState WithStartupError(Error err) const;

  friend bool operator==(const PluginLoadState&, const PluginLoadState&) = default;

 private:
  std::string manifest_root_;
  RunningPluginPtr plugin_;
  InitialCapabilityRegistrationState reg_ = InitialCapabilityRegistrationState::kPending;
  Error startup_error_;
  bool budget_exhausted_ = false;
};

// What the scheduler hands out per plugin reference.
class RunningPluginRef {
 public:
  virtual ~RunningPluginRef() = default;
  virtual std::shared_ptr<::util::ccontainer::Watchable<PluginLoadState>> GetPluginLoadStateCtr()
      const = 0;
  // Empty until the plugin is ready.
  virtual std::shared_ptr<::util::ccontainer::Watchable<RunningPluginPtr>> GetRunningPluginCtr()
      const = 0;
};

// The plugin host scheduler, seen from its users.
class PluginScheduler {
 public:
  virtual ~PluginScheduler() = default;
  virtual std::string GetInstanceKey() const = 0;
  virtual std::shared_ptr<::util::ccontainer::Watchable<std::shared_ptr<const PluginStatusSnapshot>>>
  GetPluginStatusCtr() const = 0;
};

// Asks for the plugin scheduler; its value is a std::shared_ptr<PluginScheduler>.
class LookupPluginScheduler : public bus::directive::Directive {
 public:
  virtual void IsLookupPluginScheduler() const = 0;
};
std::shared_ptr<LookupPluginScheduler> NewLookupPluginScheduler();

// --- the LoadPlugin directive -----------------------------------------------------------------

inline constexpr std::string_view kLoadPluginName = "LoadPlugin";

class LoadPlugin : public bus::directive::DirectiveWithEquiv, public bus::directive::Debuggable {
 public:
  virtual std::string LoadPluginID() const = 0;
  // Empty: the scheduler's default instance.
  virtual std::string LoadPluginInstanceKey() const = 0;
  // Empty: none.
  virtual std::string LoadPluginManifestRoot() const = 0;
  virtual const std::vector<manifest::ManifestRef>& LoadPluginManifests() const = 0;
  virtual bool LoadPluginServeAssets() const = 0;
};
using LoadPluginPtr = std::shared_ptr<const LoadPlugin>;

LoadPluginPtr NewLoadPlugin(std::string plugin_id);
LoadPluginPtr NewLoadPluginInstanced(std::string plugin_id, std::string instance_key);
LoadPluginPtr NewLoadPluginAtManifest(std::string plugin_id, std::string instance_key,
                                      std::string manifest_root);
// Asks only that the plugin's files be served (for the manifest with that root text, or the one
// the scheduler selects when it is empty), without running the plugin. Its value is the served
// manifest's root text (a std::string), which the waiting operations below skip.
LoadPluginPtr NewLoadPluginServeAssets(std::string plugin_id, std::string instance_key,
                                       std::string manifest_root);
// The references are copied.
LoadPluginPtr NewLoadPluginWithManifests(std::string plugin_id, std::string instance_key,
                                         const std::vector<manifest::ManifestRef>& manifests);
// "selected manifest does not match plugin ID"
extern const Error ErrSelectedManifestMismatch;

// --- waiting for a plugin ---------------------------------------------------------------------

// Called when the value returned is later removed or the instance disposed; may run after the
// call returned, from a bus task, more than once.
using ValueDisposedFn = std::function<void()>;

struct LoadedPlugin {
  // None when the directive went idle without one (return_if_idle).
  RunningPluginPtr plugin;
  bus::directive::InstancePtr instance;
  // The caller's: the plugin stays wanted while it is held.
  bus::directive::ReferencePtr reference;
};

Result<LoadedPlugin> ExLoadPlugin(const Context& ctx, bus::directive::DirectiveController& b,
                                  bool return_if_idle, std::string plugin_id,
                                  ValueDisposedFn disposed);
Result<LoadedPlugin> ExLoadPluginInstanced(const Context& ctx,
                                           bus::directive::DirectiveController& b,
                                           bool return_if_idle, std::string plugin_id,
                                           std::string instance_key, ValueDisposedFn disposed);

struct LoadedClient {
  std::shared_ptr<rpc::vrpc::Client> client;
  bus::directive::ReferencePtr reference;
};
Result<LoadedClient> ExPluginLoadWaitClient(const Context& ctx,
                                            bus::directive::DirectiveController& b,
                                            std::string plugin_id, ValueDisposedFn disposed);
Result<LoadedClient> ExPluginLoadInstancedWaitClient(const Context& ctx,
                                                     bus::directive::DirectiveController& b,
                                                     std::string plugin_id,
                                                     std::string instance_key,
                                                     ValueDisposedFn disposed);

// Runs cb against the plugin's current running plugin, again (after the previous run returned)
// whenever it is replaced, and not at all while there is none. Ends with the first run's return,
// the first resolver error when the directive goes idle, or the end of ctx.
Error ExPluginLoadAccess(const Context& ctx, bus::directive::DirectiveController& b,
                         std::string plugin_id,
                         std::function<Error(const Context&, const RunningPluginPtr&)> cb);
Error ExPluginLoadAccessClient(
    const Context& ctx, bus::directive::DirectiveController& b, std::string plugin_id,
    std::function<Error(const Context&, const std::shared_ptr<rpc::vrpc::Client>&)> cb);

// --- records ----------------------------------------------------------------------------------

// The plugin id, empty not allowed.
Error Validate(const PluginStatus* st);
// The plugin id, empty not allowed; nothing else.
Error Validate(const LoadPluginRequest* req);

PluginStartInfo NewPluginStartInfo(std::string instance_id, std::string plugin_id,
                                   std::string instance_key, std::string manifest_root);
// A label instance id ("instance_id: …"), a valid or empty plugin id ("plugin_id: …").
Error Validate(const PluginStartInfo* info);
// Standard base64 (padded) of the JSON form: the value of KILN_PLUGIN_START_INFO.
Result<std::string> MarshalJsonBase64(const PluginStartInfo& info);
// Reads the variable's value back, within kMaxStartInfoText.
Result<PluginStartInfo> UnmarshalJsonBase64(std::string_view text);
inline constexpr size_t kMaxStartInfoText = 64 * 1024;
// dir joined with ".dbg-" and the instance id.
std::string DebugSocketPath(const PluginStartInfo& info, std::string_view dir);

inline constexpr std::string_view kStartInfoEnv = "KILN_PLUGIN_START_INFO";
inline constexpr std::string_view kHostExecutableEnv = "KILN_PLUGIN_HOST_EXECUTABLE";

// Reads one environment variable: none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The host's executable: KILN_PLUGIN_HOST_EXECUTABLE when set, else this executable outside a
// plugin, else "plugin host executable unknown".
Result<std::string> HostExecutable();
Result<std::string> HostExecutableFrom(const EnvLookup& env,
                                       const std::function<Result<std::string>()>& self_exe);

}  // namespace kiln::plugin
