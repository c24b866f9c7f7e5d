// The checksum step: a non-empty block gets the CRC-32 (IEEE 802.3, as zlib and gzip compute
// it) of its bytes appended big-endian, checked and stripped again on reading, so damaged stored
// bytes are reported instead of reaching the next step. The empty block stays empty.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/transform/chksum/chksum.pb.h"
#include "db/block/transform/transform.h"

namespace db::block::transform::chksum {

inline constexpr std::string_view kConfigID = "mirel/transform/chksum";

// "unknown checksum type: %v"
Error Validate(const Config* conf);

class ChksumConfig final : public bus::config::RecordConfig<ChksumConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return chksum::Validate(&rec); }
  bool EqualsConfig(const bus::config::Config*) const override { return true; }
};

class Chksum final : public Step {
 public:
  explicit Chksum(Config c) : c_(std::move(c)) {}
  Result<std::string> DecodeBlock(std::string_view data) const override;
  Result<std::string> EncodeBlock(std::string_view data) const override;
  Result<std::string> DecodeOwned(std::string data) const override;
  Result<std::string> EncodeOwned(std::string data) const override;

 private:
  Config c_;
};

std::shared_ptr<Chksum> NewChksum(Config c);

// Appends the CRC-32 of data to it.
void EncodeCRC32(std::string& data);
// Checks and strips the trailer; the result is a view into data.
Result<std::string_view> DecodeCRC32(std::string_view data);
uint32_t CRC32(std::string_view data);

extern const Error ErrShortData;  // "short data"

StepFactoryPtr NewFactory();

}  // namespace db::block::transform::chksum
