// The static factory resolver: a map from configuration id to factory.
//
// A factory registered under a known id replaces the registered one only when its version is
// strictly greater; registering wakes every watcher of the factory set.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/controller/controller.h"
#include "bus/controller/resolver/resolver.h"
#include "util/broadcast/broadcast.h"

namespace bus::controller::resolver::static_ {

// Builds empty configurations with a factory's ConstructConfig.
class ConfigCtor final : public config::Constructor {
 public:
  ConfigCtor(std::string config_id, FactoryPtr f)
      : config_id_(std::move(config_id)), f_(std::move(f)) {}
  config::ConfigPtr ConstructConfig() const override { return f_->ConstructConfig(); }
  std::string GetConfigID() const override { return config_id_; }

 private:
  const std::string config_id_;
  const FactoryPtr f_;
};

inline std::shared_ptr<ConfigCtor> NewConfigCtor(std::string config_id, FactoryPtr f) {
  return std::make_shared<ConfigCtor>(std::move(config_id), std::move(f));
}

class Resolver final : public FactoryResolver, public FactoryResolverWatcher {
 public:
  void AddFactory(const FactoryPtr& f);
  // Every registered factory, by configuration id.
  std::vector<FactoryPtr> GetFactories();

  Result<std::shared_ptr<config::Constructor>> GetConfigCtorByID(
      const Context& ctx, const std::string& config_id) override;
  Result<FactoryPtr> GetFactoryMatchingConfig(const Context& ctx,
                                              const config::ConfigPtr& conf) override;
  Result<std::pair<FactoryPtr, base::wait::WaitCh>> GetFactoryMatchingConfigWatch(
      const Context& ctx, const config::ConfigPtr& conf) override;
  std::string GetResolverID() const override { return "static"; }
  Version GetResolverVersion() const override;

 private:
  util::broadcast::Broadcast bcast_;
  std::map<std::string, FactoryPtr> factories_;  // guarded by bcast_
};

std::shared_ptr<Resolver> NewResolver(const std::vector<FactoryPtr>& factories);

}  // namespace bus::controller::resolver::static_
