// The stored transform-configuration envelope.
#include <cstring>

#include "db/block/transform/transform.h"

namespace db::block::transform {

using base::errors::Fail;

const Error ErrNoEnvelope = base::errors::New("transform config has no envelope");
const Error ErrEnvelopeVersion = base::errors::New("unsupported transform config envelope version");

namespace {
constexpr size_t kEnvelopeHeader = 5;
}  // namespace

Result<std::string> MarshalTransformConf(const Config* conf) {
  std::string body = proto::runtime::OrDefault(conf).MarshalVT();
  std::string out;
  out.reserve(kEnvelopeHeader + body.size());
  out.append(kEnvelopeMagic);
  out.push_back(static_cast<char>(kEnvelopeVersion));
  out.append(body);
  return out;
}

Result<Config> UnmarshalTransformConf(std::string_view data) {
  if (data.size() < kEnvelopeHeader || data.substr(0, kEnvelopeMagic.size()) != kEnvelopeMagic) {
    return Fail(ErrNoEnvelope);
  }
  if (static_cast<uint8_t>(data[4]) != kEnvelopeVersion) return Fail(ErrEnvelopeVersion);
  Config conf;
  if (Error err = conf.UnmarshalVT(data.substr(kEnvelopeHeader))) return Fail(err);
  return conf;
}

Result<std::optional<Config>> FetchTransformConf(const base::context::Context& ctx,
                                                 db::block::StoreOps& store, const BlockRef& ref,
                                                 db::block::Transformer* xfrm) {
  auto data = store.GetBlock(ctx, ref);
  if (!data) return Fail(data.error());
  if (!data->has_value()) return std::optional<Config>();
  std::string bytes = std::move(**data);
  if (xfrm != nullptr) {
    auto dec = xfrm->DecodeBlock(bytes);
    if (!dec) return Fail(dec.error());
    bytes = std::move(*dec);
  }
  auto conf = UnmarshalTransformConf(bytes);
  if (!conf) return Fail(conf.error());
  return std::optional<Config>(std::move(*conf));
}

}  // namespace db::block::transform
