#include "bus/controller/configset/configset.h"

#include <algorithm>

namespace bus::controller::configset {

namespace {

class ControllerConfigImpl final : public ControllerConfig {
 public:
  ControllerConfigImpl(uint64_t rev, config::ConfigPtr conf) : rev_(rev), conf_(std::move(conf)) {}
  config::ConfigPtr GetConfig() const override { return conf_; }
  uint64_t GetRev() const override { return rev_; }

 private:
  const uint64_t rev_;
  const config::ConfigPtr conf_;
};

class ApplyConfigSetDir final : public ApplyConfigSet, public directive::Debuggable {
 public:
  explicit ApplyConfigSetDir(ConfigSetPtr set) : set_(std::move(set)) {}
  ConfigSetPtr GetApplyConfigSet() const override { return set_; }
  std::string GetName() const override { return "ApplyConfigSet"; }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const ApplyConfigSet*>(&other);
    return o && Equal(set_.get(), o->GetApplyConfigSet().get());
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    if (!set_ || set_->empty()) return {};
    std::vector<std::string> keys;
    for (const auto& [key, cc] : *set_) {
      keys.push_back(key + "@" + std::to_string(cc ? cc->GetRev() : 0));
    }
    std::sort(keys.begin(), keys.end());
    return {{"controller-keys", std::move(keys)}};
  }

 private:
  const ConfigSetPtr set_;
};

class LookupConfigSetDir final : public LookupConfigSet {
 public:
  explicit LookupConfigSetDir(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::vector<std::string> GetLookupConfigSetControllerKeys() const override { return keys_; }
  std::string GetName() const override { return "LookupConfigSet"; }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupConfigSet*>(&other);
    return o && o->GetLookupConfigSetControllerKeys() == keys_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }

 private:
  const std::vector<std::string> keys_;
};

bool EqualEntry(const ControllerConfigPtr& a, const ControllerConfigPtr& b) {
  if (!a || !b) return !a && !b;
  if (a->GetRev() != b->GetRev()) return false;
  config::ConfigPtr ca = a->GetConfig(), cb = b->GetConfig();
  return ca ? ca->EqualsConfig(cb.get()) : !cb;
}

}  // namespace

ControllerConfigPtr NewControllerConfig(uint64_t rev, config::ConfigPtr conf) {
  return std::make_shared<ControllerConfigImpl>(rev, std::move(conf));
}

bool Equal(const ConfigSet* a, const ConfigSet* b) {
  if (!a || !b) return false;
  if (a->size() != b->size()) return false;
  for (const auto& [key, cc] : *a) {
    auto it = b->find(key);
    if (it == b->end() || !EqualEntry(cc, it->second)) return false;
  }
  return true;
}

std::shared_ptr<ApplyConfigSet> NewApplyConfigSet(ConfigSetPtr set) {
  return std::make_shared<ApplyConfigSetDir>(std::move(set));
}

std::shared_ptr<LookupConfigSet> NewLookupConfigSet(std::vector<std::string> keys) {
  return std::make_shared<LookupConfigSetDir>(std::move(keys));
}

}  // namespace bus::controller::configset
