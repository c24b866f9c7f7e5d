// The block-encryption step: every block is sealed on encoding and opened on decoding with the
// configured cipher and key. Sealing is deterministic (the nonce is derived from the plaintext
// under the key), so equal blocks under one configuration keep equal references.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/block/transform/blockenc/blockenc.pb.h"
#include "db/block/transform/pool.h"
#include "db/block/transform/transform.h"
#include "db/util/blockenc/blockenc.h"

namespace db::block::transform::blockenc {

inline constexpr std::string_view kConfigID = "mirel/transform/blockenc";

// A known cipher with a key of its exact size.
Error Validate(const Config* conf);

class BlockEncConfig final : public bus::config::RecordConfig<BlockEncConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return blockenc::Validate(&rec); }
};

class BlockEnc final : public Step {
 public:
  explicit BlockEnc(Config conf);
  Result<std::string> DecodeBlock(std::string_view data) const override;
  Result<std::string> EncodeBlock(std::string_view data) const override;

 private:
  // Cipher instances keep state; each call takes its own.
  mutable Pool<db::util::blockenc::Method> arena_;
};

// Checks that the configuration builds a cipher; an absent configuration copies.
Result<std::shared_ptr<BlockEnc>> NewBlockEnc(const Config* conf);

StepFactoryPtr NewFactory();

}  // namespace db::block::transform::blockenc
