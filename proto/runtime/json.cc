#include "proto/runtime/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "proto/runtime/format.h"

namespace proto::runtime {

namespace {

std::string JoinPath(const std::vector<std::string_view>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); i++) {
    if (i) s += '.';
    s += path[i];
  }
  return s;
}

// Go-style quoting of a path in an error text.
std::string QuotePath(const std::vector<std::string_view>& path) { return Quote(JoinPath(path)); }

// Whether a JSON number lexeme (not zero) has a magnitude below 1: the decimal exponent of its
// first non-zero digit is negative.
bool MagnitudeBelowOne(std::string_view s) {
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t lead = 0;  // exponent of the first non-zero digit, before the exponent part
  int64_t int_digits = 0;
  bool found = false, fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; i++) {
    if (s[i] == '.') {
      fraction = true;
    } else if (!fraction) {
      if (found || s[i] != '0') {
        found = true;
        int_digits++;
      }
    } else if (!found) {
      lead--;
      found = s[i] != '0';
    }
  }
  if (int_digits > 0) lead = int_digits - 1;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') i++;
    for (; i < s.size(); i++)
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

std::string Excerpt(std::string_view in, size_t pos) {
  size_t from = pos > 10 ? pos - 10 : 0;
  return std::string(in.substr(from, 20));
}

}  // namespace

std::string_view KindName(JsonReader::Kind k) {
  switch (k) {
    case JsonReader::Kind::kNull:
      return "Null";
    case JsonReader::Kind::kBool:
      return "Bool";
    case JsonReader::Kind::kNumber:
      return "Number";
    case JsonReader::Kind::kString:
      return "String";
    case JsonReader::Kind::kArray:
      return "Array";
    case JsonReader::Kind::kObject:
      return "Object";
    case JsonReader::Kind::kInvalid:
      return "unknown";
  }
  return "unknown";
}

// ---- writer ----

void JsonWriter::KeyString(std::string_view name) {
  if (need_comma_) out_ += ',';
  AppendJsonString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::Int32(int32_t v) { Raw(fmt::format("{}", v)); }
void JsonWriter::Uint32(uint32_t v) { Raw(fmt::format("{}", v)); }
void JsonWriter::Int64(int64_t v) { Raw(fmt::format("\"{}\"", v)); }
void JsonWriter::Uint64(uint64_t v) { Raw(fmt::format("\"{}\"", v)); }

void JsonWriter::Float(float v) {
  Value();
  AppendJsonFloat(out_, v);
  need_comma_ = true;
}

void JsonWriter::Double(double v) {
  Value();
  AppendJsonDouble(out_, v);
  need_comma_ = true;
}

void JsonWriter::String(std::string_view v) {
  Value();
  AppendJsonString(out_, v);
  need_comma_ = true;
}

void JsonWriter::Bytes(std::string_view v) {
  Value();
  out_ += '"';
  AppendBase64(out_, v);
  out_ += '"';
  need_comma_ = true;
}

void JsonWriter::Enum(int32_t v, const EnumDesc& desc, bool names) {
  if (!names) {
    Int32(v);
    return;
  }
  if (auto name = desc.Name(v)) {
    String(*name);
  } else {
    Raw(fmt::format("\"{}\"", v));
  }
}

bool JsonWriter::InMask(std::string_view json_name) const {
  std::string path;
  for (std::string_view p : json_path_) {
    path += p;
    path += '.';
  }
  path += json_name;
  for (const std::string& m : options_.field_mask)
    if (m == path) return true;
  return false;
}

void JsonWriter::Fail(Error cause) {
  if (error_ || !cause) return;
  if (path_.empty()) {
    error_ = base::errors::Wrap(std::move(cause), "marshal error");
  } else {
    error_ = base::errors::Wrapf(std::move(cause), "marshal error at path {}", QuotePath(path_));
  }
}

// ---- reader: tokens ----

void JsonReader::SyntaxError(std::string_view what, std::string_view op, std::string_view detail) {
  if (error_) return;
  if (!options_.parser_error_context) {
    error_ = base::errors::Errorf("syntax error at byte {}: {} near {}", pos_, what,
                                  Quote(Excerpt(in_, pos_)));
    return;
  }
  const size_t at = std::min(pos_, in_.size());
  const size_t from = at > 10 ? at - 10 : 0;
  const size_t wide = at > 50 ? at - 50 : 0;
  error_ = base::errors::Errorf(
      "{}: {}, error found in #{} byte of ...|{}|..., bigger context ...|{}|...", op,
      detail.empty() ? what : detail, at - from, in_.substr(from, at + 10 - from),
      in_.substr(wide, at + 50 - wide));
}

std::string JsonReader::Found() const {
  return pos_ < in_.size() ? std::string(1, in_[pos_]) : std::string();
}

void JsonReader::EnumSyntaxError(std::string_view enum_name) {
  Error cause = std::move(error_);
  error_ = nullptr;
  ValueError(base::errors::Wrapf(std::move(cause), "could not read {} enum", enum_name));
}

void JsonReader::ValueError(Error cause) {
  if (error_ || !cause) return;
  if (path_.empty()) {
    error_ = base::errors::Wrap(std::move(cause), "unmarshal error");
  } else {
    error_ = base::errors::Wrapf(std::move(cause), "unmarshal error at path {}", QuotePath(path_));
  }
}

JsonReader::Kind JsonReader::Peek() {
  if (error_) return Kind::kInvalid;
  SkipBlanks();
  if (pos_ >= in_.size()) return Kind::kInvalid;
  switch (in_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kInvalid;
  }
}

bool JsonReader::Consume(char c) {
  SkipBlanks();
  if (pos_ < in_.size() && in_[pos_] == c) {
    pos_++;
    return true;
  }
  return false;
}

bool JsonReader::ReadLiteral(std::string_view word) {
  if (in_.substr(pos_, word.size()) != word) {
    SyntaxError(fmt::format("expected {}", word), "ReadAny", fmt::format("expect {}", word));
    return false;
  }
  pos_ += word.size();
  return true;
}

bool JsonReader::ReadNull() {
  if (Peek() != Kind::kNull) return false;
  return ReadLiteral("null");
}

bool JsonReader::Enter(Kind kind) {
  const char open = kind == Kind::kObject ? '{' : '[';
  if (Peek() != kind) {
    SyntaxError(
        fmt::format("{}expected {}", pos_ >= in_.size() ? "unexpected end of input, " : "", open),
        kind == Kind::kObject ? "ReadObjectCB" : "ReadArrayCB",
        fmt::format("expect {} or n, but found {}", open, Found()));
    return false;
  }
  if (++depth_ > kMaxJsonDepth || ++nesting_ > 2 * kMaxDepth) {
    SyntaxError("exceeded max depth", "incrementDepth");
    return false;
  }
  pos_++;
  return true;
}

bool JsonReader::NextKey(bool first, std::string_view& key, std::string& storage) {
  if (error_) return false;
  if (Consume('}')) {
    depth_--, nesting_--;
    return false;
  }
  if (!first && !Consume(',')) {
    SyntaxError("expected , or }", "ReadObjectCB", "object not ended with }");
    return false;
  }
  return MemberName(key, storage);
}

bool JsonReader::MemberName(std::string_view& key, std::string& storage) {
  SkipBlanks();
  if (pos_ >= in_.size() || in_[pos_] != '"') {
    SyntaxError("expected a member name", "ReadObjectCB",
                fmt::format("expect \" after {{, but found {}", Found()));
    return false;
  }
  if (!ScanString(key, storage)) return false;
  if (!Consume(':')) {
    SyntaxError("expected :", "ReadObjectCB",
                fmt::format("expect : after object field, but found {}", Found()));
    return false;
  }
  return true;
}

bool JsonReader::NextElement(bool first) {
  if (error_) return false;
  if (Consume(']')) {
    depth_--, nesting_--;
    return false;
  }
  if (!first && !Consume(',')) {
    SyntaxError("expected , or ]", "ReadArrayCB", "array not ended with ]");
    return false;
  }
  return true;
}

bool JsonReader::ScanString(std::string_view& view, std::string& storage) {
  // pos_ is at the opening quote.
  size_t start = ++pos_;
  size_t i = start;
  while (i < in_.size() && in_[i] != '"' && in_[i] != '\\' &&
         static_cast<unsigned char>(in_[i]) >= 0x20)
    i++;
  if (i < in_.size() && in_[i] == '"') {
    view = in_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  storage.assign(in_.substr(start, i - start));
  pos_ = i;
  auto hex4 = [&](size_t at, uint32_t* v) {
    if (at + 4 > in_.size()) return false;
    *v = 0;
    for (size_t k = at; k < at + 4; k++) {
      char c = in_[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  while (true) {
    if (pos_ >= in_.size()) {
      SyntaxError("unterminated string", "readStringSlowPath", "unexpected end of input");
      return false;
    }
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      pos_++;
      view = storage;
      return true;
    }
    if (c < 0x20) {
      SyntaxError("control character in string", "readStringSlowPath",
                  fmt::format("invalid control character found: {}", static_cast<int>(c)));
      return false;
    }
    if (c != '\\') {
      storage += static_cast<char>(c);
      pos_++;
      continue;
    }
    if (pos_ + 1 >= in_.size()) {
      SyntaxError("unterminated string", "readStringSlowPath", "unexpected end of input");
      return false;
    }
    char e = in_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        storage += '"';
        break;
      case '\\':
        storage += '\\';
        break;
      case '/':
        storage += '/';
        break;
      case 'b':
        storage += '\b';
        break;
      case 'f':
        storage += '\f';
        break;
      case 'n':
        storage += '\n';
        break;
      case 'r':
        storage += '\r';
        break;
      case 't':
        storage += '\t';
        break;
      case 'u': {
        uint32_t u;
        if (!hex4(pos_, &u)) {
          SyntaxError("bad \\u escape", "readU4", "expects 0~9 or a~f");
          return false;
        }
        pos_ += 4;
        char32_t r = u;
        if (u >= 0xD800 && u < 0xDC00) {
          uint32_t lo;
          if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' &&
              hex4(pos_ + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          r = 0xFFFD;
        }
        AppendUtf8(storage, r);
        break;
      }
      default:
        pos_ -= 1;
        SyntaxError("bad escape", "readEscapedChar",
                    fmt::format("invalid escape char after \\, found {}", Found()));
        return false;
    }
  }
}

bool JsonReader::ScanNumber(std::string_view& lexeme) {
  size_t start = pos_;
  size_t i = pos_;
  while (i < in_.size()) {
    char c = in_[i];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      i++;
    } else {
      break;
    }
  }
  lexeme = in_.substr(start, i - start);
  if (!IsJsonNumber(lexeme)) {
    SyntaxError("bad number", "readNumberAsString", "invalid number");
    return false;
  }
  pos_ = i;
  return true;
}

void JsonReader::SkipValue() {
  // Iterative, so that deep unknown values cost no stack.
  std::string open;  // the enclosing brackets, innermost last
  std::string storage;
  std::string_view sv;
  auto member_name = [&] { return MemberName(sv, storage); };
  for (;;) {
    switch (Peek()) {
      case Kind::kNull:
        ReadLiteral("null");
        break;
      case Kind::kBool:
        ReadLiteral(in_[pos_] == 't' ? "true" : "false");
        break;
      case Kind::kString:
        ScanString(sv, storage);
        break;
      case Kind::kNumber:
        ScanNumber(sv);
        break;
      case Kind::kObject:
      case Kind::kArray: {
        char c = in_[pos_];
        if (depth_ + 1 > kMaxJsonDepth) {
          SyntaxError("exceeded max depth", "incrementDepth");
          return;
        }
        depth_++, pos_++;
        if (Consume(c == '{' ? '}' : ']')) {
          depth_--;
          break;
        }
        open += c;
        if (c == '{' && !member_name()) return;
        continue;
      }
      case Kind::kInvalid:
        SyntaxError(pos_ >= in_.size() ? "unexpected end of input" : "unexpected character", "Skip",
                    fmt::format("do not know how to skip: {}", Found()));
        return;
    }
    if (error_) return;
    // After a value: close brackets, or a separator and the next member or element.
    for (;;) {
      if (open.empty()) return;
      if (Consume(open.back() == '{' ? '}' : ']')) {
        open.pop_back();
        depth_--;
        continue;
      }
      if (!Consume(',')) {
        if (open.back() == '{') {
          SyntaxError("expected , or }", "ReadObjectCB", "object not ended with }");
        } else {
          SyntaxError("expected , or ]", "ReadArrayCB", "array not ended with ]");
        }
        return;
      }
      if (open.back() == '{' && !member_name()) return;
      break;
    }
  }
}

std::string_view JsonReader::ReadRawValue() {
  SkipBlanks();
  size_t start = pos_;
  SkipValue();
  if (error_) return {};
  return in_.substr(start, pos_ - start);
}

bool JsonReader::ReadStringToken(std::string* out) {
  if (Peek() != Kind::kString) {
    SyntaxError("expected a string", "ReadString",
                fmt::format("expects \" or n, but found {}", Found()));
    return false;
  }
  std::string storage;
  std::string_view v;
  if (!ScanString(v, storage)) return false;
  out->assign(v);
  return true;
}

bool JsonReader::ReadNumberOrString(std::string* out, bool* was_string) {
  Kind k = Peek();
  if (k == Kind::kString) {
    *was_string = true;
    return ReadStringToken(out);
  }
  if (k == Kind::kNumber) {
    *was_string = false;
    std::string_view lexeme;
    if (!ScanNumber(lexeme)) return false;
    out->assign(lexeme);
    return true;
  }
  return false;
}

// ---- reader: typed values ----

void JsonReader::ReadString(std::string* out) {
  if (ReadNull()) {
    out->clear();
    return;
  }
  ReadStringToken(out);
}

void JsonReader::ReadBytes(std::string* out) {
  if (ReadNull()) {
    out->clear();
    return;
  }
  std::string text;
  if (!ReadStringToken(&text)) return;
  std::string decoded;
  if (Error err = DecodeBase64(text, &decoded)) {
    ValueError(base::errors::Wrap(err, "invalid value"));
    return;
  }
  *out = std::move(decoded);
}

void JsonReader::ReadBool(bool* out) {
  switch (Peek()) {
    case Kind::kBool:
      if (in_[pos_] == 't') {
        if (ReadLiteral("true")) *out = true;
      } else {
        if (ReadLiteral("false")) *out = false;
      }
      return;
    default:
      SyntaxError("expected true or false", "ReadBool",
                  fmt::format("expect t or f, but found {}", Found()));
  }
}

bool JsonReader::CheckNumberOrString(Kind k, std::string_view type) {
  if (k == Kind::kNumber || k == Kind::kString) return true;
  if (k == Kind::kInvalid && pos_ >= in_.size()) {
    SyntaxError("expected a value");
  } else {
    // A byte that starts no JSON value is of kind "unknown".
    ValueError(base::errors::Errorf("invalid value type for {}: {}", type, KindName(k)));
  }
  return false;
}

template <class T>
void JsonReader::ReadInteger(T* out, std::string_view type) {
  Kind k = Peek();
  if (!CheckNumberOrString(k, type)) return;
  std::string text;
  bool was_string;
  if (!ReadNumberOrString(&text, &was_string)) return;
  IntParse r;
  T v{};
  if constexpr (std::is_signed_v<T>) {
    int64_t x = 0;
    r = ParseJsonInt64(text, &x);
    if (r == IntParse::kOk &&
        (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()))
      r = IntParse::kRange;
    v = static_cast<T>(x);
  } else {
    uint64_t x = 0;
    r = ParseJsonUint64(text, &x);
    if (r == IntParse::kOk && x > std::numeric_limits<T>::max()) r = IntParse::kRange;
    v = static_cast<T>(x);
  }
  if (r != IntParse::kOk) {
    Error cause =
        base::errors::Errorf("parsing {}: {}", Quote(text),
                             r == IntParse::kRange ? "value out of range" : "invalid syntax");
    ValueError(base::errors::Wrapf(cause, "invalid value for {}", type));
    return;
  }
  *out = v;
}

void JsonReader::ReadInt32(int32_t* out) { ReadInteger(out, "int32"); }
void JsonReader::ReadUint32(uint32_t* out) { ReadInteger(out, "uint32"); }
void JsonReader::ReadInt64(int64_t* out) { ReadInteger(out, "int64"); }
void JsonReader::ReadUint64(uint64_t* out) { ReadInteger(out, "uint64"); }

template <class T>
void JsonReader::ReadFloating(T* out, std::string_view type) {
  Kind k = Peek();
  if (k == Kind::kNull) {
    ReadLiteral("null");
    *out = 0;
    return;
  }
  if (!CheckNumberOrString(k, type)) return;
  std::string text;
  bool was_string;
  if (!ReadNumberOrString(&text, &was_string)) return;
  if (was_string) {
    if (text == "NaN") {
      *out = std::numeric_limits<T>::quiet_NaN();
      return;
    }
    if (text == "Infinity") {
      *out = std::numeric_limits<T>::infinity();
      return;
    }
    if (text == "-Infinity") {
      *out = -std::numeric_limits<T>::infinity();
      return;
    }
  }
  T v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range && IsJsonNumber(text) && MagnitudeBelowOne(text)) {
    // A magnitude below the smallest subnormal rounds to zero; only too large a one is out of
    // range.
    v = text[0] == '-' ? -T(0) : T(0);
    res.ec = std::errc();
  }
  if (!IsJsonNumber(text) || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    Error cause = base::errors::Errorf(
        "parsing {}: {}", Quote(text),
        res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    ValueError(base::errors::Wrapf(cause, "invalid value for {}", type));
    return;
  }
  *out = v;
}

void JsonReader::ReadFloat(float* out) { ReadFloating(out, "float32"); }
void JsonReader::ReadDouble(double* out) { ReadFloating(out, "float64"); }

void JsonReader::MapKeyError(std::string_view key, std::string_view type) {
  ValueError(base::errors::Errorf("invalid map key {} for {} map", Quote(key), type));
}

void JsonReader::DuplicateKeyError(std::string_view key) {
  ValueError(base::errors::Errorf("duplicate key {}", Quote(key)));
}

namespace {

template <class T>
bool ParseIntKey(std::string_view text, T* out) {
  T v;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseMapKey(std::string_view text, int32_t* out) { return ParseIntKey(text, out); }
bool ParseMapKey(std::string_view text, int64_t* out) { return ParseIntKey(text, out); }
bool ParseMapKey(std::string_view text, uint32_t* out) { return ParseIntKey(text, out); }
bool ParseMapKey(std::string_view text, uint64_t* out) { return ParseIntKey(text, out); }
bool ParseMapKey(std::string_view text, bool* out) {
  if (text == "true") return *out = true, true;
  if (text == "false") return *out = false, true;
  return false;
}

void ReadTimestampJSON(JsonReader& r, int64_t* seconds, int32_t* nanos) {
  using Kind = JsonReader::Kind;
  Kind k = r.Peek();
  if (k == Kind::kNumber) {
    int64_t ms = 0;
    r.ReadInt64(&ms);
    if (r.failed()) return;
    int64_t s = ms / 1000, rem = ms % 1000;
    if (rem < 0) s -= 1, rem += 1000;
    *seconds = s;
    *nanos = static_cast<int32_t>(rem * 1000000);
    return;
  }
  if (k != Kind::kString) {
    r.SyntaxError("expected a timestamp string");
    return;
  }
  std::string text;
  if (!r.ReadStringToken(&text)) return;
  int64_t s;
  int32_t n;
  if (Error err = ParseTimestamp(text, &s, &n)) {
    r.ValueError(base::errors::Wrap(err, "invalid time"));
    return;
  }
  *seconds = s;
  *nanos = n;
}

void JsonReader::ReadEnum(int32_t* out, const EnumDesc& desc, bool wrap_unknown) {
  Kind k = Peek();
  switch (k) {
    case Kind::kNull:
      ReadLiteral("null");
      *out = 0;
      return;
    case Kind::kString: {
      std::string text;
      if (!ReadStringToken(&text)) {
        EnumSyntaxError(desc.name);
        return;
      }
      if (auto n = desc.Number(text)) {
        *out = *n;
        return;
      }
      int32_t v;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size()) {
        *out = v;
        return;
      }
      if (options_.discard_unknown_enums) {
        *out = 0;
        return;
      }
      Error err = base::errors::Errorf("unknown value for enum: {}", Quote(text));
      if (wrap_unknown) err = base::errors::Wrapf(err, "could not read {} enum", desc.name);
      ValueError(err);
      return;
    }
    case Kind::kNumber: {
      std::string_view lexeme;
      size_t save = pos_;
      if (!ScanNumber(lexeme)) {
        EnumSyntaxError(desc.name);
        return;
      }
      int32_t v;
      auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (res.ec != std::errc() || res.ptr != lexeme.data() + lexeme.size()) {
        pos_ = save;
        Error cause =
            base::errors::Errorf("syntax error at byte {}: bad integer {}", save, Quote(lexeme));
        ValueError(base::errors::Wrapf(cause, "could not read {} enum", desc.name));
        return;
      }
      *out = v;
      return;
    }
    case Kind::kBool:
    case Kind::kArray:
    case Kind::kObject:
      ValueError(base::errors::Errorf("invalid value type for enum: {}", KindName(k)));
      return;
    case Kind::kInvalid:
      if (pos_ < in_.size()) {  // a byte that starts no JSON value
        ValueError(base::errors::Errorf("invalid value type for enum: {}", KindName(k)));
        return;
      }
      ValueError(base::errors::Wrapf(
          base::errors::Errorf("syntax error at byte {}: expected a value", pos_),
          "could not read {} enum", desc.name));
      return;
  }
}

}  // namespace proto::runtime
