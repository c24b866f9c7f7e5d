// The S2 step: a block is stored as one S2 block in the configured mode. With read_gzip it also
// reads blocks that the gzip step wrote. Decoding refuses a block that declares more than
// kMaxDecodedBlockSize decoded bytes before allocating anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/transform/s2/s2.pb.h"
#include "db/block/transform/transform.h"
#include "util/s2/s2.h"

namespace db::block::transform::s2 {

inline constexpr std::string_view kConfigID = "mirel/transform/s2";

class S2Config final : public bus::config::RecordConfig<S2Config, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  // Any two S2 configurations are alike: the flags are not compared.
  bool EqualsConfig(const bus::config::Config* other) const override {
    return dynamic_cast<const S2Config*>(other) != nullptr;
  }
};

class S2 final : public Step {
 public:
  S2(::util::s2::Mode mode, bool read_gzip) : mode_(mode), read_gzip_(read_gzip) {}
  Result<std::string> DecodeBlock(std::string_view data) const override;
  Result<std::string> EncodeBlock(std::string_view data) const override;
  ::util::s2::Mode Mode() const { return mode_; }

 private:
  ::util::s2::Mode mode_;
  bool read_gzip_;
};

Result<std::shared_ptr<S2>> NewS2(const Config* conf);

extern const Error ErrDecodedTooLarge;  // "s2 decoded block exceeds max block size: 10485760"

StepFactoryPtr NewFactory();

}  // namespace db::block::transform::s2
