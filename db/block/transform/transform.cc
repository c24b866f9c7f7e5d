#include "db/block/transform/transform.h"

#include <utility>

#include "net/hash/sha256/sha256.h"
#include "proto/runtime/format.h"

namespace db::block::transform {

using base::errors::Fail;

const Error ErrNoStepFactorySet = base::errors::New("no transform step factory set");
const Error ErrStepIDEmpty = base::errors::New("step id cannot be nil");

// --- factory set ----------------------------------------------------------------------------

StepFactorySet::StepFactorySet(std::span<const StepFactoryPtr> factories) {
  for (const auto& f : factories) AddStepFactory(f);
}

void StepFactorySet::AddStepFactory(StepFactoryPtr factory) {
  if (!factory) return;
  std::string id = factory->GetConfigID();
  std::lock_guard lock(mtx_);
  factories_[std::move(id)] = std::move(factory);
}

StepFactoryPtr StepFactorySet::GetStepFactoryByConfigID(std::string_view id) const {
  std::lock_guard lock(mtx_);
  auto it = factories_.find(id);
  return it == factories_.end() ? nullptr : it->second;
}

Result<StepFactorySet::Resolved> StepFactorySet::UnmarshalStepConfig(const StepConfig& step) const {
  StepFactoryPtr factory = GetStepFactoryByConfigID(step.GetId());
  if (!factory) return Fail(base::errors::Errorf("transform unknown: {}", step.GetId()));
  bus::config::ConfigPtr conf = factory->ConstructConfig();
  if (Error err = transform::UnmarshalStepConfig(step.GetConfig(), *conf)) return Fail(err);
  return Resolved{std::move(conf), std::move(factory)};
}

StepFactorySetPtr NewStepFactorySet(std::span<const StepFactoryPtr> factories) {
  return std::make_shared<StepFactorySet>(factories);
}

// --- configurations -------------------------------------------------------------------------

Result<Config> NewConfig(std::span<const bus::config::ConfigPtr> steps) {
  Config conf;
  conf.steps.reserve(steps.size());
  for (const auto& s : steps) {
    if (!s) return Fail(base::errors::New("step config cannot be nil"));
    auto sc = NewStepConfig(*s);
    if (!sc) return Fail(sc.error());
    conf.steps.emplace_back(std::move(*sc));
  }
  return conf;
}

Result<StepConfig> NewStepConfig(const bus::config::Config& step) {
  StepConfig sc;
  sc.id = step.GetConfigID();
  sc.config = step.MarshalVT();
  return sc;
}

Error UnmarshalStepConfig(std::string_view data, bus::config::Config& rec) {
  if (data.empty()) return nullptr;
  if (data.front() == '{') return rec.UnmarshalJSON(data);
  return rec.UnmarshalVT(data);
}

Error Validate(const StepConfig* step) {
  if (step == nullptr || step->GetId().empty()) return ErrStepIDEmpty;
  return nullptr;
}

Error Validate(const Config* conf) {
  if (conf == nullptr) return nullptr;
  for (size_t i = 0; i < conf->steps.size(); i++) {
    if (Error err = Validate(conf->steps[i].get())) {
      return base::errors::Errorf("step[{}]: config invalid: {}", i, err.Message());
    }
  }
  return nullptr;
}

bool GetEmpty(const Config* conf) { return conf == nullptr || conf->steps.empty(); }

// --- transformer ----------------------------------------------------------------------------

Result<std::string> Transformer::Encode(std::string_view encoded) const {
  if (steps_.empty()) return std::string(encoded);
  auto out = steps_.front()->EncodeBlock(encoded);
  for (size_t i = 1; out && i < steps_.size(); i++) out = steps_[i]->EncodeOwned(std::move(*out));
  return out;
}

Result<std::string> Transformer::Decode(std::string_view stored) const {
  if (steps_.empty()) return std::string(stored);
  auto out = steps_.back()->DecodeBlock(stored);
  for (size_t i = steps_.size() - 1; out && i > 0; i--) {
    out = steps_[i - 1]->DecodeOwned(std::move(*out));
  }
  return out;
}

Result<std::string> Transformer::EncodeOwned(std::string encoded) const {
  Result<std::string> out(std::move(encoded));
  for (size_t i = 0; out && i < steps_.size(); i++) out = steps_[i]->EncodeOwned(std::move(*out));
  return out;
}

Result<std::string> Transformer::DecodeOwned(std::string stored) const {
  Result<std::string> out(std::move(stored));
  for (size_t i = steps_.size(); out && i > 0; i--)
    out = steps_[i - 1]->DecodeOwned(std::move(*out));
  return out;
}

Result<std::string> DecodedBlockCacheTransformKeyForConfig(const Config* conf) {
  if (GetEmpty(conf)) return std::string(kTransformNoneKey);
  auto digest = net::hash::sha256::Sum256(conf->MarshalVT());
  std::string key(kTransformConfigKeyPrefix);
  ::proto::runtime::AppendBase64(
      key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (key.back() == '=') key.pop_back();
  return key;
}

Result<TransformerPtr> NewTransformer(const std::optional<base::log::Logger>& le,
                                      const StepFactorySet* set, const Config* conf) {
  std::vector<StepPtr> steps;
  if (conf != nullptr) {
    steps.reserve(conf->steps.size());
    bus::controller::ConstructOpts opts{.Logger = le};
    for (size_t i = 0; i < conf->steps.size(); i++) {
      if (set == nullptr) return Fail(ErrNoStepFactorySet);
      auto resolved = set->UnmarshalStepConfig(proto::runtime::OrDefault(conf->steps[i].get()));
      if (!resolved) return Fail(base::errors::Wrapf(resolved.error(), "step[{}]", i));
      auto step = resolved->factory->Construct(resolved->config, opts);
      if (!step) return Fail(base::errors::Wrapf(step.error(), "step[{}]: construct", i));
      if (!*step) {
        return Fail(base::errors::Errorf("step[{}]: construct: step factory returned nil", i));
      }
      steps.push_back(std::move(*step));
    }
  }
  auto key = DecodedBlockCacheTransformKeyForConfig(conf);
  if (!key) return Fail(key.error());
  return std::make_shared<Transformer>(std::move(steps), std::move(*key));
}

TransformerPtr NewTransformerWithSteps(std::vector<StepPtr> steps) {
  // A transformer wrapped around steps has no configuration to derive a key from: such steps
  // share decoded blocks only with the identity transformer when there are none.
  std::string key = steps.empty() ? std::string(kTransformNoneKey) : std::string();
  return std::make_shared<Transformer>(std::move(steps), std::move(key));
}

}  // namespace db::block::transform
