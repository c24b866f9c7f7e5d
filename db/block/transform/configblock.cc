#include "db/block/transform/configblock.h"

namespace db::block::transform {

ConfigBlock::ConfigBlock(Config c) : rec(std::move(c)) {
  for (auto& s : rec.steps)
    steps.push_back(s ? std::make_shared<StepConfigBlock>(std::move(*s)) : nullptr);
  rec.steps.clear();
}

Config ConfigBlock::Record() const {
  Config out = rec;
  for (const auto& s : steps) {
    if (s) {
      out.steps.emplace_back(s->rec);
    } else {
      out.steps.emplace_back();
    }
  }
  return out;
}

Error ConfigBlock::UnmarshalVT(std::string_view data) {
  Config c = Record();
  if (Error err = c.UnmarshalVT(data)) return err;
  ConfigBlock parsed(std::move(c));
  rec = std::move(parsed.rec);
  steps = std::move(parsed.steps);
  return nullptr;
}

std::shared_ptr<StepConfigSet> ConfigBlock::GetStepConfigSet() {
  return std::shared_ptr<StepConfigSet>(shared_from_this(), &set_);
}

SubBlockCtor ConfigBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 1) return nullptr;
  auto set = GetStepConfigSet();
  return [set](bool) -> SubBlockPtr { return set; };
}

std::map<uint32_t, SubBlockPtr> ConfigBlock::GetSubBlocks() const {
  return {{1, const_cast<ConfigBlock*>(this)->GetStepConfigSet()}};
}

const void* StepConfigSet::BlockAliasIdentity() const { return &conf_->steps; }
size_t StepConfigSet::Len() const { return conf_->steps.size(); }
StepConfigBlockPtr StepConfigSet::Get(size_t i) const {
  return i < Len() ? conf_->steps[i] : nullptr;
}

void StepConfigSet::Set(size_t i, SubBlockPtr sub) {
  if (i >= Len()) return;
  conf_->steps[i] = std::dynamic_pointer_cast<StepConfigBlock>(sub);
}

Error StepConfigSet::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  Set(id, std::move(sub));
  return nullptr;
}

SubBlockCtor StepConfigSet::GetSubBlockCtor(uint32_t id) {
  auto conf = conf_->shared_from_this();
  return [conf, id](bool) -> SubBlockPtr {
    return id < conf->steps.size() ? conf->steps[id] : nullptr;
  };
}

std::map<uint32_t, SubBlockPtr> StepConfigSet::GetSubBlocks() const {
  std::map<uint32_t, SubBlockPtr> out;
  for (size_t i = 0; i < conf_->steps.size(); i++) {
    if (conf_->steps[i]) out.emplace(static_cast<uint32_t>(i), conf_->steps[i]);
  }
  return out;
}

void StepConfigSet::Truncate(int64_t n) {
  if (n < 0) return;
  for (size_t i = static_cast<size_t>(n); i < conf_->steps.size(); i++) conf_->steps[i] = nullptr;
}

Ctor NewTransformConfigBlock() {
  return [] { return std::make_shared<ConfigBlock>(); };
}

}  // namespace db::block::transform
