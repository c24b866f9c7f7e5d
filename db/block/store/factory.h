// A controller factory for one configuration type: it makes empty configurations of the type and
// builds controllers only from configurations of it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bus/controller/controller.h"

namespace db::block::store {

template <class C>
class ConfigFactory final : public bus::controller::Factory {
 public:
  using Record = decltype(C::rec);
  using Build = std::function<Result<bus::controller::ControllerPtr>(
      const Context& ctx, const Record& conf, const bus::controller::ConstructOpts& opts)>;

  ConfigFactory(std::string_view config_id, std::string_view version, Build build)
      : id_(config_id),
        version_(bus::controller::MustParseVersion(version)),
        build_(std::move(build)) {}

  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    const auto* c = dynamic_cast<const C*>(conf.get());
    if (!c) return base::errors::Fail(base::errors::New("config is not a " + id_ + " config"));
    return build_(ctx, c->rec, opts);
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<C>(); }
  std::string GetConfigID() const override { return id_; }
  bus::controller::Version GetVersion() const override { return version_; }

 private:
  std::string id_;
  bus::controller::Version version_;
  Build build_;
};

}  // namespace db::block::store
