#include "kiln/manifest/fetch/plugin/plugin.h"

#include <re2/re2.h>

#include "kiln/manifest/fetch.h"
#include "kiln/plugin/plugin.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "net/util/confparse/confparse.h"

namespace kiln::manifest::fetch::plugin {

namespace errors = base::errors;

Error PluginFetchConfig::Validate() const {
  if (rec.plugin_id.empty()) return kiln::plugin::pluginid::ErrEmptyPluginID;
  if (auto re = net::util::confparse::ParseRegexp(rec.fetch_manifest_id_re); !re) {
    return re.error();
  }
  return nullptr;
}

class PluginFetchResolver final : public bus::directive::Resolver {
 public:
  PluginFetchResolver(std::shared_ptr<Controller> c, FetchManifestPtr dir)
      : c_(std::move(c)), dir_(std::move(dir)) {}

  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler) override {
    const std::string plugin_id = c_->conf_.plugin_id;
    const std::string manifest_id = dir_->GetManifestId();
    // The callback may run on a task of its own: it holds what it uses.
    Error err = kiln::plugin::ExPluginLoadAccessClient(
        ctx, *c_->bus_, plugin_id,
        [c = c_, dir = dir_, handler, plugin_id, manifest_id](
            const Context& pctx, const std::shared_ptr<rpc::vrpc::Client>& client) -> Error {
          handler->ClearValues();
          c->le_.Debugf("fetching manifest {} via plugin {}", manifest_id, plugin_id);
          auto svc = std::make_shared<vrpcManifestFetchClient>(client, "");
          auto fresh = NewFetchManifest(manifest_id, dir->GetBuildTypes(),
                                        dir->GetPlatformIds(), dir->GetRev());
          Error e = FetchManifestViaRpc(
              pctx, *fresh,
              [svc](const Context& sctx, const FetchManifestRequest& req) {
                return svc->FetchManifest(sctx, req);
              },
              *handler, false);
          c->le_.Debugf("exited fetching manifest {} via plugin {}", manifest_id, plugin_id);
          return e;
        });
    if (err && !(err == base::context::Canceled())) {
      c_->le_.WithField("error", err.Message())
          .WithField("via-plugin-id", plugin_id)
          .WithField("manifest-id", manifest_id)
          .Warn("failed to fetch manifest");
    }
    return err;
  }

 private:
  std::shared_ptr<Controller> c_;
  FetchManifestPtr dir_;
};

Controller::Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf)
    : le_(std::move(le)), bus_(std::move(b)), conf_(std::move(conf)) {
  if (auto re = net::util::confparse::ParseRegexp(conf_.fetch_manifest_id_re); re) re_ = *re;
}

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(kControllerID, bus::controller::MustParseVersion(kVersion),
                                  "fetches manifests via plugin: " + conf_.plugin_id);
}

base::errors::Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  auto dir = std::dynamic_pointer_cast<const FetchManifest>(inst->GetDirective());
  if (!dir) return std::vector<bus::directive::ResolverPtr>{};
  const std::string id = dir->GetManifestId();
  if (re_ && !id.empty() && !re2::RE2::PartialMatch(id, *re_)) {
    return std::vector<bus::directive::ResolverPtr>{};
  }
  auto self = shared_from_this();
  return std::vector<bus::directive::ResolverPtr>{
      std::make_shared<PluginFetchResolver>(std::move(self), std::move(dir))};
}

namespace {

class PluginFetchFactory final : public bus::controller::Factory {
 public:
  explicit PluginFetchFactory(bus::bus::BusPtr b) : b_(std::move(b)) {}
  base::errors::Result<bus::controller::ControllerPtr> Construct(
      const Context&, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    auto pc = std::dynamic_pointer_cast<PluginFetchConfig>(conf);
    if (!pc) {
      return errors::Fail(errors::Errorf("config has unexpected id: expected {} got {}", kConfigID,
                                         conf ? conf->GetConfigID() : std::string()));
    }
    if (Error err = pc->Validate()) return errors::Fail(err);
    return bus::controller::ControllerPtr(std::make_shared<Controller>(
        opts.GetLogger(), b_, pc->rec));
  }
  bus::config::ConfigPtr ConstructConfig() override {
    return std::make_shared<PluginFetchConfig>();
  }
  std::string GetConfigID() const override { return kConfigID; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion(kVersion);
  }

 private:
  const bus::bus::BusPtr b_;
};

}  // namespace

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return std::make_shared<PluginFetchFactory>(std::move(b));
}

}  // namespace kiln::manifest::fetch::plugin
