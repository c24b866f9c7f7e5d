#include "proto/runtime/record.h"

#include <charconv>

#include "proto/runtime/format.h"
#include "proto/runtime/json.h"
#include "proto/runtime/text.h"

namespace proto::runtime {

std::string Message::MarshalVT() const {
  // The buffer is not zero-filled first. libstdc++ 12 hands the operation the capacity rather
  // than the requested size, so the size is taken from SizeVT alone.
  const size_t n = SizeVT();
  std::string out;
  out.resize_and_overwrite(n, [this, n](char* buf, size_t) {
    if (n > 0) WriteVT(reinterpret_cast<uint8_t*>(buf) + n);
    return n;
  });
  return out;
}

size_t Message::MarshalToVT(std::span<uint8_t> buf) const {
  size_t n = SizeVT();
  WriteVT(buf.data() + n);
  return n;
}

size_t Message::MarshalToSizedBufferVT(std::span<uint8_t> buf) const {
  uint8_t* end = buf.data() + buf.size();
  return static_cast<size_t>(end - WriteVT(end));
}

Error Message::UnmarshalVT(std::span<const uint8_t> data) {
  return ReadVT(data.data(), data.data() + data.size(), kMaxDepth);
}

Error Message::UnmarshalVT(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  return ReadVT(p, p + data.size(), kMaxDepth);
}

Result<std::string> Message::MarshalJSON() const { return MarshalJSON(JsonWriteOptions{}); }

Result<std::string> Message::MarshalJSON(const JsonWriteOptions& options) const {
  JsonWriter w(options);
  MarshalProtoJSON(w);
  if (w.failed()) return base::errors::Fail(w.error());
  return std::move(w.out());
}

Error Message::UnmarshalJSON(std::string_view data) { return UnmarshalJSON(data, JsonReadOptions{}); }

Error Message::UnmarshalJSON(std::string_view data, const JsonReadOptions& options) {
  JsonReadOptions o = options;
  o.parser_error_context = o.parser_error_context || JsonParserErrorContext();
  JsonReader r(data, o);
  UnmarshalProtoJSON(r);
  return r.error();
}

std::string Message::MarshalProtoText() const {
  TextWriter t;
  WriteText(t);
  return std::move(t.out());
}

std::optional<std::string_view> EnumDesc::Name(int32_t number) const {
  auto it = std::lower_bound(by_number.begin(), by_number.end(), number,
                             [](const EnumValue& v, int32_t n) { return v.number < n; });
  if (it == by_number.end() || it->number != number) return std::nullopt;
  return it->name;
}

std::optional<int32_t> EnumDesc::Number(std::string_view name) const {
  auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                             [](const EnumValue& v, std::string_view n) { return v.name < n; });
  if (it == by_name.end() || it->name != name) return std::nullopt;
  return it->number;
}

std::string EnumDesc::NameOrNumber(int32_t number) const {
  if (auto n = Name(number)) return std::string(*n);
  return fmt::format("{}", number);
}

Error ParseEnumText(const EnumDesc& desc, std::string_view text, int32_t* out) {
  if (auto n = desc.Number(text)) {
    *out = *n;
    return nullptr;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int32_t v;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || res.ptr != digits.data() + digits.size() ||
      (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return base::errors::Errorf("parsing {}: invalid syntax", Quote(text));
  }
  if (res.ec == std::errc::result_out_of_range) {
    return base::errors::Errorf("parsing {}: value out of range", Quote(text));
  }
  *out = v;
  return nullptr;
}

}  // namespace proto::runtime
