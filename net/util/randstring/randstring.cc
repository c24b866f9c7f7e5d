#include "net/util/randstring/randstring.h"

#include <sodium.h>

#include <cctype>

namespace net::util::randstring {

std::string RandString(std::mt19937_64* gen, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  if (gen != nullptr) {
    while (out.size() < static_cast<size_t>(n)) {
      uint64_t bits = (*gen)() >> 1;
      for (int group = 0; group < 10 && out.size() < static_cast<size_t>(n); ++group, bits >>= 6) {
        if ((bits & 63) < kLetters.size()) out += kLetters[bits & 63];
      }
    }
    return out;
  }
  // libsodium's source never fails; it aborts the program if the system cannot give randomness.
  uint8_t buf[32];
  while (out.size() < static_cast<size_t>(n)) {
    randombytes_buf(buf, sizeof buf);
    for (uint8_t b : buf) {
      if ((b & 63) < kLetters.size()) out += kLetters[b & 63];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  sodium_memzero(buf, sizeof buf);
  return out;
}

std::string RandomIdentifier(int n) {
  std::string s = RandString(nullptr, n == 0 ? 8 : n);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace net::util::randstring
