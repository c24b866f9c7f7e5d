// The controller "kiln/manifest/fetch/plugin": answers FetchManifest by loading one plugin and
// mirroring what its "kiln.manifest.ManifestFetch" service streams back into the directive.
#pragma once

#include <memory>
#include <string>

#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "kiln/manifest/fetch/plugin/plugin.pb.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kiln::manifest::fetch::plugin {

using base::context::Context;
using base::errors::Error;

inline constexpr const char* kConfigID = "kiln/manifest/fetch/plugin";
inline constexpr const char* kControllerID = "kiln/manifest/fetch/plugin";
inline constexpr const char* kVersion = "0.0.1";

class PluginFetchConfig final : public bus::config::RecordConfig<PluginFetchConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return kConfigID; }
  // "plugin id cannot be empty", then the expression's compile error.
  Error Validate() const override;
};

class Controller final : public bus::controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  // A compile error of the expression leaves none (every manifest id is answered).
  Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf);
  bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context&) override { return nullptr; }
  Error Close() override { return nullptr; }
  base::errors::Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

 private:
  friend class PluginFetchResolver;
  base::log::Logger le_;
  bus::bus::BusPtr bus_;
  Config conf_;
  std::shared_ptr<const re2::RE2> re_;
};

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b);

}  // namespace kiln::manifest::fetch::plugin
