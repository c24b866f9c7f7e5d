// A transform configuration as a block of the block graph: its steps list is part 1, a set whose
// element i is step i.
#pragma once

#include <memory>
#include <vector>

#include "db/block/block.h"
#include "db/block/transform/transform.pb.h"

namespace db::block::transform {

class StepConfigBlock final : public SubBlock {
 public:
  StepConfigBlock() = default;
  explicit StepConfigBlock(StepConfig s) : rec(std::move(s)) {}
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }
  StepConfig rec;
};
using StepConfigBlockPtr = std::shared_ptr<StepConfigBlock>;

class ConfigBlock;

// The steps list seen as numbered parts; it lives inside its configuration block.
class StepConfigSet final : public SubBlock, public BlockWithSubBlocks {
 public:
  explicit StepConfigSet(ConfigBlock* conf) : conf_(conf) {}
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  const void* BlockAliasIdentity() const override;

  size_t Len() const;
  StepConfigBlockPtr Get(size_t i) const;
  // Stores a step config at i (within the list); anything else stores an absent entry.
  void Set(size_t i, SubBlockPtr sub);
  // Makes every entry from n on absent; the list keeps its length.
  void Truncate(int64_t n);

 private:
  ConfigBlock* conf_;
};

class ConfigBlock final : public Block,
                          public BlockWithSubBlocks,
                          public BlockWithClone,
                          public std::enable_shared_from_this<ConfigBlock> {
 public:
  ConfigBlock() = default;
  explicit ConfigBlock(Config c);
  ConfigBlock(const ConfigBlock&) = delete;
  ConfigBlock& operator=(const ConfigBlock&) = delete;
  std::shared_ptr<StepConfigSet> GetStepConfigSet();
  Config Record() const;

  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  // The set edits the steps in place: applying it changes nothing.
  Error ApplySubBlock(uint32_t, SubBlockPtr) override { return nullptr; }
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<BlockPtr> CloneBlock() const override { return std::make_shared<ConfigBlock>(Record()); }

  // Kept unknown fields; the steps live in `steps` (null entries are absent).
  Config rec;
  std::vector<StepConfigBlockPtr> steps;

 private:
  StepConfigSet set_{this};
};
using ConfigBlockPtr = std::shared_ptr<ConfigBlock>;

// The constructor of an empty configuration block.
Ctor NewTransformConfigBlock();

}  // namespace db::block::transform
