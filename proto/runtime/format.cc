#include "proto/runtime/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace proto::runtime {

using base::errors::Error;

namespace {

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Printable in the text form's sense: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Non-ASCII code points are taken as printable except separators, controls, formats,
// private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x180E)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}

// Splits the shortest scientific form of a finite value into its digits and decimal exponent.
template <class F>
void ShortestDigits(F v, std::string& digits, int& exp10, bool& negative) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp10 = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// Positional notation of digits d1..dn times 10^(exp10 - n + 1).
void AppendPlain(std::string& out, bool negative, const std::string& digits, int exp10) {
  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp10 - n + 1), '0');
  } else if (exp10 >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp10 + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
}

template <class F>
void AppendJsonNumber(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
  } else {
    std::string digits;
    int exp10;
    bool negative;
    ShortestDigits(v, digits, exp10, negative);
    AppendPlain(out, negative, digits, exp10);
  }
}

template <class F>
void AppendTextNumber(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  std::string digits;
  int exp10;
  bool negative;
  ShortestDigits(v, digits, exp10, negative);
  if (exp10 >= -4 && exp10 < 6) {
    AppendPlain(out, negative, digits, exp10);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  out.append(buf, res.ptr);
}

// Parses a JSON number lexeme holding a whole number into sign and magnitude.
IntParse ParseWhole(std::string_view s, bool* negative, uint64_t* magnitude) {
  if (!IsJsonNumber(s)) return IntParse::kSyntax;
  size_t i = 0;
  *negative = s[0] == '-';
  if (*negative) i++;
  std::string digits;
  int frac = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) digits += s[i];
  if (i < s.size() && s[i] == '.') {
    for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, frac++) digits += s[i];
  }
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') i++;
    for (; i < s.size(); i++) {
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  exp -= frac;
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    *magnitude = 0;
    return IntParse::kOk;
  }
  digits.erase(0, first);
  if (exp < 0) {
    if (static_cast<unsigned long long>(-exp) >= digits.size() + 1) return IntParse::kSyntax;
    size_t keep = digits.size() - static_cast<size_t>(-exp);
    if (digits.find_first_not_of('0', keep) != std::string::npos) return IntParse::kSyntax;
    digits.resize(keep);
    if (digits.empty()) return IntParse::kSyntax;
  } else {
    if (digits.size() + static_cast<size_t>(exp) > 20) return IntParse::kRange;
    digits.append(static_cast<size_t>(exp), '0');
  }
  uint64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range) return IntParse::kRange;
  *magnitude = v;
  return IntParse::kOk;
}

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

size_t DecodeRune(const unsigned char* s, size_t n, char32_t* r) {
  unsigned char c = s[0];
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t len;
  char32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return len;
}


void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendBase64(std::string& out, std::string_view data) {
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kB64Std[v >> 18];
    out += kB64Std[(v >> 12) & 63];
    out += kB64Std[(v >> 6) & 63];
    out += kB64Std[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kB64Std[v >> 18];
    out += kB64Std[(v >> 12) & 63];
    out += rest == 2 ? kB64Std[(v >> 6) & 63] : '=';
    out += '=';
  }
}

Error DecodeBase64(std::string_view text, std::string* out) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') n--;
  out->clear();
  out->reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int v = B64Value(text[i]);
    if (v < 0) return base::errors::Errorf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (n % 4 == 1) return base::errors::Errorf("illegal base64 data at input byte {}", n - 1);
  return nullptr;
}

void AppendJsonString(std::string& out, std::string_view str) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t n = str.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < n && s[j] >= 0x20 && s[j] < 0x80 && s[j] != '"' && s[j] != '\\') j++;
      out.append(str.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendHexEscape(out, 'u', c, 4);
      }
      i++;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s + i, n - i, &r);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else if (r == 0x2028 || r == 0x2029) {
      AppendHexEscape(out, 'u', r, 4);
      i += len;
    } else {
      out.append(str.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view str) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t n = str.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s + i, n - i, &r);
    if (len == 0) {
      AppendHexEscape(out, 'x', c, 2);
      i++;
    } else {
      if (IsPrintable(r)) {
        out.append(str.data() + i, len);
      } else if (r < 0x10000) {
        AppendHexEscape(out, 'u', r, 4);
      } else {
        AppendHexEscape(out, 'U', r, 8);
      }
      i += len;
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendJsonFloat(std::string& out, float v) { AppendJsonNumber(out, v); }
void AppendJsonDouble(std::string& out, double v) { AppendJsonNumber(out, v); }
void AppendTextFloat(std::string& out, float v) { AppendTextNumber(out, v); }
void AppendTextDouble(std::string& out, double v) { AppendTextNumber(out, v); }

bool IsJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  return i == n;
}

IntParse ParseJsonInt64(std::string_view lexeme, int64_t* out) {
  bool neg;
  uint64_t mag;
  IntParse r = ParseWhole(lexeme, &neg, &mag);
  if (r != IntParse::kOk) return r;
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return IntParse::kRange;
    *out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return IntParse::kRange;
    *out = static_cast<int64_t>(mag);
  }
  return IntParse::kOk;
}

IntParse ParseJsonUint64(std::string_view lexeme, uint64_t* out) {
  bool neg;
  uint64_t mag;
  IntParse r = ParseWhole(lexeme, &neg, &mag);
  if (r != IntParse::kOk) return r;
  if (neg && mag != 0) return IntParse::kRange;
  *out = mag;
  return IntParse::kOk;
}

Error FormatTimestamp(int64_t seconds, int32_t nanos, std::string* out) {
  if (seconds < kMinSeconds) return base::errors::New("timestamp before 0001-01-01");
  if (seconds > kMaxSeconds) return base::errors::New("timestamp after 9999-12-31");
  if (nanos < 0 || nanos >= 1000000000) return base::errors::New("timestamp has out-of-range nanos");
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t sod = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600,
                              (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      s += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      s += fmt::format(".{:06}", nanos / 1000);
    } else {
      s += fmt::format(".{:09}", nanos);
    }
  }
  s += 'Z';
  *out = std::move(s);
  return nullptr;
}

Error ParseTimestamp(std::string_view t, int64_t* seconds, int32_t* nanos) {
  auto bad = [&] { return base::errors::Errorf("parsing time {}: not RFC 3339", Quote(t)); };
  auto num = [&](size_t pos, size_t len, int* v) {
    if (pos + len > t.size()) return false;
    *v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (t[i] < '0' || t[i] > '9') return false;
      *v = *v * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, &y) || t.size() < 19 || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' ||
      !num(8, 2, &d) || (t[10] != 'T' && t[10] != 't') || !num(11, 2, &h) || t[13] != ':' ||
      !num(14, 2, &mi) || t[16] != ':' || !num(17, 2, &s))
    return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || s > 59)
    return base::errors::Errorf("parsing time {}: field out of range", Quote(t));
  size_t i = 19;
  int32_t ns = 0;
  if (i < t.size() && t[i] == '.') {
    i++;
    size_t start = i;
    int scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (i - start < 9) ns += (t[i] - '0') * scale, scale /= 10;
      i++;
    }
    if (i == start || i - start > 9) return bad();
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    i++;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= t.size() || t[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size()) return bad();
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  if (secs < kMinSeconds || secs > kMaxSeconds)
    return base::errors::Errorf("parsing time {}: year out of range", Quote(t));
  *seconds = secs;
  *nanos = ns;
  return nullptr;
}

}  // namespace proto::runtime
