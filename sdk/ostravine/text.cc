#include "sdk/ostravine/text.h"

#include <cstdint>

#include "proto/runtime/format.h"

namespace ostravine::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not well formed.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
  *r = v;
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

const RE2& GameIdPattern() {
  static const RE2 re("[a-z0-9][a-z0-9-]{0,63}");
  return re;
}

bool Matches(const RE2& pattern, std::string_view s) { return RE2::FullMatch(s, pattern); }

std::string Q(std::string_view s) { return proto::runtime::Quote(s); }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool BuildFilePath(std::string_view p) {
  if (p.empty() || !ValidUtf8(p) || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = p.find_first_of("/\\", start);
    std::string_view elem = p.substr(start, end == std::string_view::npos ? p.npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (first && elem.size() >= 2 && elem[1] == ':' &&
        ((elem[0] >= 'A' && elem[0] <= 'Z') || (elem[0] >= 'a' && elem[0] <= 'z')))
      return false;
    first = false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string ShortestNumber(double v) {
  std::string out;
  proto::runtime::AppendTextDouble(out, v);
  return out;
}

bool SurroundingSpace(std::string_view s) {
  if (s.empty()) return false;
  char32_t r;
  if (DecodeRune(s, 0, &r) && IsSpace(r)) return true;
  // The last sequence starts at the last byte that is not a continuation byte.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) i--;
  return DecodeRune(s, i, &r) == s.size() - i && IsSpace(r);
}

}  // namespace ostravine::text
