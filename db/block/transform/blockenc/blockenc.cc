#include "db/block/transform/blockenc/blockenc.h"

#include <openssl/rand.h>

namespace db::block::transform::blockenc {

using base::errors::Fail;
namespace be = db::util::blockenc;

Error Validate(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  if (Error err = be::Validate(c.GetBlockEnc())) return err;
  return be::ValidateKeySize(c.GetBlockEnc(), c.GetKey().size());
}

BlockEnc::BlockEnc(Config conf)
    : arena_([conf = std::move(conf)]() -> std::unique_ptr<be::Method> {
        auto m = be::BuildBlockEnc(conf.GetBlockEnc(), conf.GetKey());
        return m ? std::move(*m) : nullptr;
      }) {}

Result<std::shared_ptr<BlockEnc>> NewBlockEnc(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  auto probe = be::BuildBlockEnc(c.GetBlockEnc(), c.GetKey());
  if (!probe) return Fail(probe.error());
  return std::make_shared<BlockEnc>(c);
}

Result<std::string> BlockEnc::EncodeBlock(std::string_view data) const {
  auto m = arena_.Get();
  if (!m) return Fail(base::errors::New("blockenc: unable to build the cipher"));
  return m->Encrypt(be::DefaultAllocFn, data);
}

Result<std::string> BlockEnc::DecodeBlock(std::string_view data) const {
  auto m = arena_.Get();
  if (!m) return Fail(base::errors::New("blockenc: unable to build the cipher"));
  return m->Decrypt(be::DefaultAllocFn, data);
}

StepFactoryPtr NewFactory() {
  return std::make_shared<ConfigStepFactory<BlockEncConfig>>(
      [](const Config* c) -> Result<StepPtr> {
        auto step = NewBlockEnc(c);
        if (!step) return Fail(step.error());
        return StepPtr(std::move(*step));
      },
      [] {
        // One fresh key shared by the four samples.
        std::string key(be::kKeySize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()),
                       static_cast<int>(key.size())) != 1) {
          return std::vector<Config>();
        }
        std::vector<Config> out;
        for (auto kind : {be::BlockEnc_NONE, be::BlockEnc_XCHACHA20_POLY1305,
                          be::BlockEnc_SECRET_BOX, be::BlockEnc_AES_256_GCM}) {
          Config& c = out.emplace_back();
          c.block_enc = kind;
          c.key = key;
        }
        return out;
      });
}

}  // namespace db::block::transform::blockenc
