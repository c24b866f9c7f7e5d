#include "kiln/plugin/host/process/controller.h"

#include <filesystem>

namespace kiln::plugin::host::process {

namespace {

class ProcessHostFactory final : public bus::controller::Factory {
 public:
  explicit ProcessHostFactory(bus::bus::BusPtr b) : bus_(std::move(b)) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context&, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    auto pc = std::dynamic_pointer_cast<const ProcessConfig>(conf);
    if (!pc) return base::errors::Fail(base::errors::New("config has unexpected id"));
    auto c = NewProcessHostController(opts.GetLogger(), bus_, pc->rec);
    if (!c) return base::errors::Fail(c.error());
    return bus::controller::ControllerPtr(c->controller);
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<ProcessConfig>(); }
  std::string GetConfigID() const override { return kConfigID; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion(kVersion);
  }

 private:
  const bus::bus::BusPtr bus_;
};

}  // namespace

Error ProcessConfig::Validate() const {
  if (!std::filesystem::path(rec.state_dir).is_absolute()) {
    return base::errors::New("state dir: must be absolute path");
  }
  if (!std::filesystem::path(rec.dist_dir).is_absolute()) {
    return base::errors::New("dist dir: must be absolute path");
  }
  return nullptr;
}

Result<ProcessHostController> NewProcessHostController(base::log::Logger le, bus::bus::BusPtr b,
                                                       const Config& conf) {
  if (Error err = ProcessConfig(conf).Validate()) return base::errors::Fail(err);
  auto host = NewProcessHost(le, conf.state_dir, conf.dist_dir);
  if (!host) return base::errors::Fail(host.error());
  auto ctrl = controller::NewController(
      le, std::move(b),
      bus::controller::NewInfo(kControllerID, bus::controller::MustParseVersion(kVersion),
                               kDescription),
      *host);
  return ProcessHostController{std::move(ctrl), std::move(*host)};
}

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return std::make_shared<ProcessHostFactory>(std::move(b));
}

}  // namespace kiln::plugin::host::process
