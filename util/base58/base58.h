// Base58 with Bitcoin's alphabet "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz":
// the bytes read as one big-endian number written in base 58, with one '1' for each leading zero
// byte. Encoding and decoding take time quadratic in the length; callers keep texts short
// (identifiers, keys, hashes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace util::base58 {

// "base58: empty text": decoding refuses the empty text.
const base::errors::Error& ErrEmpty();
// Matched by every InvalidDigitError.
const base::errors::Error& ErrInvalidDigit();

// A byte outside the alphabet: "base58: invalid digit '0' at offset 3" (a byte that does not
// print is written as \xNN).
class InvalidDigitError : public base::errors::ErrorValue {
 public:
  InvalidDigitError(char digit, size_t offset) : digit_(digit), offset_(offset) {}
  std::string Message() const override;
  bool Matches(const base::errors::Error& target) const override {
    return target == ErrInvalidDigit();
  }
  char digit() const { return digit_; }
  size_t offset() const { return offset_; }

 private:
  char digit_;
  size_t offset_;
};

std::string Encode(std::span<const uint8_t> data);
std::string Encode(std::string_view data);

// The bytes of a base58 text. Fails with ErrEmpty or an InvalidDigitError.
base::errors::Result<std::string> Decode(std::string_view text);

}  // namespace util::base58
