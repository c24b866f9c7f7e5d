// The JSON form of a block reference: the base58 text (Bitcoin alphabet) of its binary form, or
// null when that form is empty. Reading also takes an object, whose keys are skipped.
#include <array>
#include <string>
#include <string_view>

#include "proto/runtime/json.h"
#include "sdk/ostravine/neighbours.pb.h"

namespace ostravine::neighbours {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// A reference is a hash of a few dozen bytes; a longer text is refused before the quadratic
// conversion runs.
constexpr size_t kMaxText = 512;

std::string Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
  std::string digits;  // base 58, least significant first
  for (size_t i = zeros; i < bytes.size(); i++) {
    int carry = static_cast<uint8_t>(bytes[i]);
    for (char& d : digits) {
      carry += static_cast<uint8_t>(d) * 256;
      d = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

bool Decode(std::string_view text, std::string* out) {
  if (text.size() > kMaxText) return false;
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); i++) value[static_cast<uint8_t>(kAlphabet[i])] = i;
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  std::string bytes;  // base 256, least significant first
  for (size_t i = ones; i < text.size(); i++) {
    int carry = value[static_cast<uint8_t>(text[i])];
    if (carry < 0) return false;
    for (char& b : bytes) {
      carry += static_cast<uint8_t>(b) * 58;
      b = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<char>(carry & 0xff));
      carry >>= 8;
    }
  }
  out->assign(ones, '\0');
  out->append(bytes.rbegin(), bytes.rend());
  return true;
}

}  // namespace

void BlockRef::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  std::string bin = MarshalVT();
  if (bin.empty()) {
    w.Null();
  } else {
    w.String(Encode(bin));
  }
}

void BlockRef::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  using Kind = ::proto::runtime::JsonReader::Kind;
  if (r.ReadNull()) return;
  if (r.Peek() == Kind::kString) {
    std::string text, bin;
    if (!r.ReadStringToken(&text)) return;
    if (!Decode(text, &bin)) {
      r.ValueError(base::errors::New("invalid base58 block reference"));
      return;
    }
    if (base::errors::Error err = UnmarshalVT(bin)) r.ValueError(std::move(err));
    return;
  }
  r.ReadObject([&](std::string_view) { r.SkipValue(); });
}

}  // namespace ostravine::neighbours
