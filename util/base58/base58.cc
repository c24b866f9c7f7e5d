#include "util/base58/base58.h"

#include <array>
#include <vector>

namespace util::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> kDigitOf = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); i++) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}();

// Encoding works in limbs of five base-58 digits, decoding in 32-bit limbs; both keep the
// least significant limb first.
constexpr uint32_t kPow58[6] = {
    1, 58, 58 * 58, 58 * 58 * 58, 58 * 58 * 58 * 58, 58u * 58 * 58 * 58 * 58};
constexpr uint64_t kLimb58 = kPow58[5];

}  // namespace

const base::errors::Error& ErrEmpty() {
  static const base::errors::Error* err =
      new base::errors::Error(base::errors::New("base58: empty text"));
  return *err;
}

const base::errors::Error& ErrInvalidDigit() {
  static const base::errors::Error* err =
      new base::errors::Error(base::errors::New("base58: invalid digit"));
  return *err;
}

std::string InvalidDigitError::Message() const {
  uint8_t b = static_cast<uint8_t>(digit_);
  if (b >= 0x20 && b < 0x7f)
    return fmt::format("base58: invalid digit '{}' at offset {}", digit_, offset_);
  return fmt::format("base58: invalid digit '\\x{:02x}' at offset {}", b, offset_);
}

std::string Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;

  // log(256) / log(58^5) < 0.28 limbs per byte.
  std::vector<uint32_t> limbs;
  limbs.reserve((data.size() - zeros) * 28 / 100 + 1);
  for (size_t i = zeros; i < data.size();) {
    // Up to four bytes at once: limb * 2^32 + carry stays below 2^64.
    size_t k = std::min<size_t>(4, data.size() - i);
    uint64_t carry = 0;
    for (size_t j = 0; j < k; j++) carry = (carry << 8) | data[i + j];
    i += k;
    for (uint32_t& limb : limbs) {
      uint64_t v = (static_cast<uint64_t>(limb) << (8 * k)) + carry;
      limb = static_cast<uint32_t>(v % kLimb58);
      carry = v / kLimb58;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb58));
      carry /= kLimb58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  for (size_t i = limbs.size(); i-- > 0;) {
    char digits[5];
    uint32_t v = limbs[i];
    for (int j = 4; j >= 0; j--) {
      digits[j] = kAlphabet[v % 58];
      v /= 58;
    }
    int start = 0;
    if (i + 1 == limbs.size()) {
      while (start < 4 && digits[start] == '1') start++;
    }
    out.append(digits + start, 5 - start);
  }
  return out;
}

std::string Encode(std::string_view data) {
  return Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

base::errors::Result<std::string> Decode(std::string_view text) {
  if (text.empty()) return base::errors::Fail(ErrEmpty());
  for (size_t i = 0; i < text.size(); i++) {
    if (kDigitOf[static_cast<uint8_t>(text[i])] < 0)
      return base::errors::Fail(base::errors::Make<InvalidDigitError>(text[i], i));
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') zeros++;

  // log(58) / log(2^32) < 0.19 limbs per digit.
  std::vector<uint32_t> limbs;
  limbs.reserve((text.size() - zeros) * 19 / 100 + 1);
  for (size_t i = zeros; i < text.size();) {
    size_t k = std::min<size_t>(5, text.size() - i);
    uint64_t carry = 0;
    for (size_t j = 0; j < k; j++) carry = carry * 58 + kDigitOf[static_cast<uint8_t>(text[i + j])];
    i += k;
    uint64_t mul = kPow58[k];
    for (uint32_t& limb : limbs) {
      uint64_t v = limb * mul + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }

  std::string out(zeros, '\0');
  out.reserve(zeros + limbs.size() * 4);
  for (size_t i = limbs.size(); i-- > 0;) {
    int shift = 24;
    if (i + 1 == limbs.size()) {
      while (shift > 0 && (limbs[i] >> shift) == 0) shift -= 8;
    }
    for (; shift >= 0; shift -= 8) out.push_back(static_cast<char>(limbs[i] >> shift));
  }
  return out;
}

}  // namespace util::base58
