#include "bus/controller/resolver/static/static.h"

namespace bus::controller::resolver::static_ {

using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

std::shared_ptr<Resolver> NewResolver(const std::vector<FactoryPtr>& factories) {
  auto r = std::make_shared<Resolver>();
  for (const auto& f : factories) r->AddFactory(f);
  return r;
}

void Resolver::AddFactory(const FactoryPtr& f) {
  const std::string id = f->GetConfigID();
  const Version v = f->GetVersion();
  bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
    auto it = factories_.find(id);
    if (it != factories_.end() && it->second->GetVersion().GTE(v)) return;
    factories_[id] = f;
    broadcast();
  });
}

std::vector<FactoryPtr> Resolver::GetFactories() {
  std::vector<FactoryPtr> out;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    for (const auto& [id, f] : factories_) out.push_back(f);
  });
  return out;
}

Result<std::shared_ptr<config::Constructor>> Resolver::GetConfigCtorByID(
    const Context&, const std::string& config_id) {
  std::shared_ptr<config::Constructor> out;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    auto it = factories_.find(config_id);
    if (it != factories_.end()) out = NewConfigCtor(config_id, it->second);
  });
  return out;
}

Result<FactoryPtr> Resolver::GetFactoryMatchingConfig(const Context& ctx,
                                                      const config::ConfigPtr& conf) {
  auto got = GetFactoryMatchingConfigWatch(ctx, conf);
  if (!got) return base::errors::Fail(got.error());
  return got->first;
}

Result<std::pair<FactoryPtr, base::wait::WaitCh>> Resolver::GetFactoryMatchingConfigWatch(
    const Context&, const config::ConfigPtr& conf) {
  const std::string id = conf ? conf->GetConfigID() : std::string();
  std::pair<FactoryPtr, base::wait::WaitCh> out;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
    auto it = factories_.find(id);
    if (it != factories_.end()) {
      out.first = it->second;
    } else {
      out.second = get_wait_ch();
    }
  });
  return out;
}

Version Resolver::GetResolverVersion() const {
  static const Version* v = new Version(MustParseVersion("0.0.1"));
  return *v;
}

}  // namespace bus::controller::resolver::static_
