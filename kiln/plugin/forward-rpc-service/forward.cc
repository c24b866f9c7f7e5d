#include "kiln/plugin/forward-rpc-service/forward.h"

#include "bus/bus/bus_controller.h"
#include "kiln/plugin/plugin.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "net/util/confparse/confparse.h"
#include "util/backoff/backoff.h"

namespace kiln::plugin::forward_rpc_service {

Error ForwardConfig::Validate() const {
  if (rec.plugin_id.empty()) return pluginid::ErrEmptyPluginID;
  if (auto re = net::util::confparse::ParseRegexp(rec.service_id_re); !re) return re.error();
  if (auto re = net::util::confparse::ParseRegexp(rec.server_id_re); !re) return re.error();
  if (rec.backoff) {
    if (Error err = util::backoff::Validate(rec.backoff.get(), true)) return err;
  }
  return nullptr;
}

std::tuple<std::shared_ptr<rpc::access::AccessClient>, rpc::access::ReleaseFn, Error>
PluginLoadAccessClient(const Context& ctx, bus::directive::DirectiveController& b,
                       const std::string& plugin_id, rpc::access::ReleaseFn released) {
  auto got = ExPluginLoadWaitClient(ctx, b, plugin_id, std::move(released));
  if (!got) return {nullptr, nullptr, got.error()};
  if (!got->client) return {nullptr, nullptr, nullptr};
  auto ref = got->reference;
  return {skyrail::rpc::access::NewVRPCAccessRpcServiceClient(got->client),
          [ref] { ref->Release(); }, nullptr};
}

base::errors::Result<std::shared_ptr<rpc::access::ClientController>> NewController(
    std::optional<base::log::Logger> le, bus::bus::BusPtr b, const Config& conf) {
  std::optional<util::backoff::Backoff> backoff;
  if (conf.backoff && conf.backoff->backoff_kind != util::backoff::BackoffKind(0)) {
    backoff = *conf.backoff;
  }
  auto info = bus::controller::NewInfo(kControllerID, bus::controller::MustParseVersion(kVersion),
                                       kDescriptionPrefix + conf.plugin_id);
  std::string plugin_id = conf.plugin_id;
  auto access = [b, plugin_id](const Context& ctx, rpc::access::ReleaseFn released) {
    return PluginLoadAccessClient(ctx, *b, plugin_id, std::move(released));
  };
  return rpc::access::NewClientController(std::move(le), std::move(info), std::move(access),
                                          conf.service_id_re, conf.server_id_re, false,
                                          std::move(backoff));
}

namespace {

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(bus::bus::BusPtr b) : b_(std::move(b)) {}
  base::errors::Result<bus::controller::ControllerPtr> Construct(
      const Context&, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    auto fc = std::dynamic_pointer_cast<ForwardConfig>(conf);
    if (!fc) {
      return base::errors::Fail(base::errors::Errorf(
          "config has unexpected id: expected {} got {}", kConfigID,
          conf ? conf->GetConfigID() : std::string()));
    }
    if (Error err = fc->Validate()) return base::errors::Fail(err);
    auto built = NewController(opts.GetLogger(), b_, fc->rec);
    if (!built) return base::errors::Fail(built.error());
    return bus::controller::ControllerPtr(std::move(*built));
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<ForwardConfig>(); }
  std::string GetConfigID() const override { return kConfigID; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion(kVersion);
  }

 private:
  const bus::bus::BusPtr b_;
};

}  // namespace

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) { return std::make_shared<Factory>(std::move(b)); }

}  // namespace kiln::plugin::forward_rpc_service
