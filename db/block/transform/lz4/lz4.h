// The LZ4 step: a block is stored as one frame of the LZ4 frame format, with its exact length as
// the frame's content size (none for the empty block). Any frame decodes under any
// configuration: the frame's descriptor names its block size and checksums. Decoding refuses
// more than kMaxDecodedBlockSize decoded bytes, checked against the stated content size before
// the output is allocated.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/transform/lz4/lz4.pb.h"
#include "db/block/transform/transform.h"

namespace db::block::transform::lz4 {

inline constexpr std::string_view kConfigID = "mirel/transform/lz4";

// The byte count of a block size; "lz4: invalid block size: %v" for other values.
Result<size_t> ToBlockSize(BlockSize v);
// 0 for the fast encoder, else the high-compression level used; "lz4: invalid compression
// level: %v" above 9.
Result<int> ToCompressionLevel(uint32_t level);
Error Validate(const Config* conf);

class LZ4Config final : public bus::config::RecordConfig<LZ4Config, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return lz4::Validate(&rec); }
  bool EqualsConfig(const bus::config::Config* other) const override {
    return dynamic_cast<const LZ4Config*>(other) != nullptr;
  }
};

// The frame settings of a step.
struct Options {
  size_t block_size = 4194304;
  bool block_checksum = false;
  bool content_checksum = true;
  int level = 0;
};

Result<Options> ToOptions(const Config* conf);

class LZ4 final : public Step {
 public:
  explicit LZ4(Options opts) : opts_(opts) {}
  Result<std::string> DecodeBlock(std::string_view data) const override;
  Result<std::string> EncodeBlock(std::string_view data) const override;
  const Options& GetOptions() const { return opts_; }

 private:
  Options opts_;
};

Result<std::shared_ptr<LZ4>> NewLZ4(const Config* conf);
// Decodes one or more frames that follow one another, up to kMaxDecodedBlockSize bytes.
Result<std::string> DecodeFrames(std::string_view data);

extern const Error ErrDecodedTooLarge;  // "lz4 decoded block exceeds max block size: 10485760"

StepFactoryPtr NewFactory();

}  // namespace db::block::transform::lz4
