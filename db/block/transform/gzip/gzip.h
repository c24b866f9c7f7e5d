// The gzip step: a block is stored as one gzip member (deflate inside) with an empty header and
// no time stamp, so equal blocks compress to equal bytes. Decoding refuses more than
// kMaxDecodedBlockSize decoded bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/transform/gzip/gzip.pb.h"
#include "db/block/transform/transform.h"

namespace db::block::transform::gzip {

inline constexpr std::string_view kConfigID = "mirel/transform/gzip";

// "gzip: invalid compression level: %d"
Error Validate(const Config* conf);
// -1 (the default level) for 0, else the configured level.
int EffectiveCompressionLevel(const Config* conf);

class GzipConfig final : public bus::config::RecordConfig<GzipConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return gzip::Validate(&rec); }
  // Any two gzip configurations are alike: the level is not compared.
  bool EqualsConfig(const bus::config::Config* other) const override {
    return dynamic_cast<const GzipConfig*>(other) != nullptr;
  }
};

class Gzip final : public Step {
 public:
  explicit Gzip(int level) : level_(level) {}
  Result<std::string> DecodeBlock(std::string_view data) const override;
  Result<std::string> EncodeBlock(std::string_view data) const override;
  int Level() const { return level_; }

 private:
  int level_;
};

Result<std::shared_ptr<Gzip>> NewGzip(const Config* conf);

// Whether data starts like a gzip member with deflate inside.
bool IsGzip(std::string_view data);
// Decodes one or more gzip members that follow one another, up to kMaxDecodedBlockSize bytes.
Result<std::string> DecodeGzip(std::string_view data);
// The first buffer size for decoding data (the trailer's stated size, bounded).
size_t DecodedSizeHint(std::string_view data);

extern const Error ErrDecodedTooLarge;  // "gzip decoded block exceeds max block size: 10485760"

StepFactoryPtr NewFactory();

}  // namespace db::block::transform::gzip
