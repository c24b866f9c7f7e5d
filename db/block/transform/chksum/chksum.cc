#include "db/block/transform/chksum/chksum.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace db::block::transform::chksum {

using base::errors::Fail;

const Error ErrShortData = base::errors::New("short data");

namespace {

bool Known(ChksumType t) { return t == ChksumType_UNKNOWN || t == ChksumType_CRC32; }

Error UnknownType(ChksumType t) {
  return base::errors::Errorf("unknown checksum type: {}", String(t));
}

}  // namespace

Error Validate(const Config* conf) {
  ChksumType t = proto::runtime::OrDefault(conf).GetChksumType();
  return Known(t) ? nullptr : UnknownType(t);
}

uint32_t CRC32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    uInt piece = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, piece);
    p += piece;
    left -= piece;
  }
  return static_cast<uint32_t>(crc);
}

void EncodeCRC32(std::string& data) {
  uint32_t crc = CRC32(data);
  char trailer[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                     static_cast<char>(crc >> 8), static_cast<char>(crc)};
  data.append(trailer, 4);
}

Result<std::string_view> DecodeCRC32(std::string_view data) {
  if (data.size() < 5) return Fail(ErrShortData);
  std::string_view body = data.substr(0, data.size() - 4);
  const auto* t = reinterpret_cast<const uint8_t*>(data.data() + body.size());
  uint32_t stored = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
  uint32_t computed = CRC32(body);
  if (computed != stored) {
    return Fail(base::errors::Errorf("checksum mismatch {} != {} (indicated)", computed, stored));
  }
  return body;
}

std::shared_ptr<Chksum> NewChksum(Config c) { return std::make_shared<Chksum>(std::move(c)); }

Result<std::string> Chksum::EncodeOwned(std::string data) const {
  if (data.empty()) return data;
  if (!Known(c_.GetChksumType())) return Fail(UnknownType(c_.GetChksumType()));
  EncodeCRC32(data);
  return data;
}

Result<std::string> Chksum::EncodeBlock(std::string_view data) const {
  if (data.empty()) return std::string();
  std::string out;
  out.reserve(data.size() + 4);
  out.append(data);
  return EncodeOwned(std::move(out));
}

Result<std::string> Chksum::DecodeOwned(std::string data) const {
  if (data.empty()) return data;
  if (!Known(c_.GetChksumType())) return Fail(UnknownType(c_.GetChksumType()));
  auto body = DecodeCRC32(data);
  if (!body) return Fail(body.error());
  data.resize(body->size());
  return data;
}

Result<std::string> Chksum::DecodeBlock(std::string_view data) const {
  if (data.empty()) return std::string();
  if (!Known(c_.GetChksumType())) return Fail(UnknownType(c_.GetChksumType()));
  auto body = DecodeCRC32(data);
  if (!body) return Fail(body.error());
  return std::string(*body);
}

StepFactoryPtr NewFactory() {
  return std::make_shared<ConfigStepFactory<ChksumConfig>>(
      [](const Config* c) -> Result<StepPtr> {
        Config rec = proto::runtime::OrDefault(c);
        if (Error err = Validate(&rec)) return Fail(err);
        return StepPtr(NewChksum(std::move(rec)));
      },
      [] { return std::vector<Config>(1); });
}

}  // namespace db::block::transform::chksum
