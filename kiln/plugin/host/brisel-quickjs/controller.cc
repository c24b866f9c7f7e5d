#include "kiln/plugin/host/brisel-quickjs/controller.h"

#include <filesystem>

namespace kiln::plugin::host::brisel_quickjs {

Error HostConfig::Validate() const {
  if (!rec.cache_dir.empty() && !std::filesystem::path(rec.cache_dir).is_absolute()) {
    return base::errors::New("cache_dir must be an absolute path");
  }
  return nullptr;
}

std::tuple<std::shared_ptr<controller::Controller>, std::shared_ptr<BriselQuickJsHost>, Error>
NewBriselQuickJsHostController(base::log::Logger le, bus::bus::BusPtr b, const Config& conf) {
  if (Error err = HostConfig(conf).Validate()) return {nullptr, nullptr, err};
  auto host = NewBriselQuickJsHost(le, conf.cache_dir, b);
  auto ctrl = controller::NewController(
      le, b,
      bus::controller::NewInfo(std::string(kControllerId),
                               bus::controller::MustParseVersion(kVersion), kDescription),
      host);
  return {ctrl, host, nullptr};
}

namespace {

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(bus::bus::BusPtr b) : b_(std::move(b)) {}
  base::errors::Result<bus::controller::ControllerPtr> Construct(
      const Context&, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    auto hc = std::dynamic_pointer_cast<HostConfig>(conf);
    if (!hc) {
      return base::errors::Fail(base::errors::Errorf("config has unexpected id: expected {} got {}",
                                                     kControllerId,
                                                     conf ? conf->GetConfigID() : std::string()));
    }
    auto [ctrl, host, err] = NewBriselQuickJsHostController(opts.GetLogger(), b_, hc->rec);
    if (err) return base::errors::Fail(err);
    return bus::controller::ControllerPtr(ctrl);
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<HostConfig>(); }
  std::string GetConfigID() const override { return std::string(kControllerId); }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion(kVersion);
  }

 private:
  const bus::bus::BusPtr b_;
};

}  // namespace

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return std::make_shared<Factory>(std::move(b));
}

}  // namespace kiln::plugin::host::brisel_quickjs
