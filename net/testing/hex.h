// Hexadecimal text of bytes, for test vectors.
#pragma once

#include <string>
#include <string_view>

namespace net::testing {

inline std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(nibble(h[i]) << 4 | nibble(h[i + 1]));
  }
  return out;
}

}  // namespace net::testing
