#include "db/block/transform/s2/s2.h"

#include "base/errors/errors.h"
#include "db/block/transform/gzip/gzip.h"

namespace db::block::transform::s2 {

using base::errors::Fail;

const Error ErrDecodedTooLarge =
    base::errors::Errorf("s2 decoded block exceeds max block size: {}", kMaxDecodedBlockSize);

Result<std::shared_ptr<S2>> NewS2(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  ::util::s2::Mode mode = c.GetBest()     ? ::util::s2::Mode::kBest
                          : c.GetBetter() ? ::util::s2::Mode::kBetter
                                          : ::util::s2::Mode::kDefault;
  return std::make_shared<S2>(mode, c.GetReadGzip());
}

Result<std::string> S2::EncodeBlock(std::string_view data) const {
  return ::util::s2::Encode(data, mode_);
}

Result<std::string> S2::DecodeBlock(std::string_view data) const {
  if (read_gzip_ && gzip::IsGzip(data)) return gzip::DecodeGzip(data);
  auto out = ::util::s2::Decode(data, kMaxDecodedBlockSize);
  if (!out && base::errors::Is(out.error(), ::util::s2::ErrTooLarge())) {
    return Fail(ErrDecodedTooLarge);
  }
  return out;
}

StepFactoryPtr NewFactory() {
  return std::make_shared<ConfigStepFactory<S2Config>>(
      [](const Config* c) -> Result<StepPtr> { return StepPtr(*NewS2(c)); },
      [] {
        std::vector<Config> out(4);
        out[1].better = true;
        out[2].best = true;
        out[3].read_gzip = true;
        return out;
      });
}

}  // namespace db::block::transform::s2
