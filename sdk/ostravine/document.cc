#include "sdk/ostravine/document.h"

#include <charconv>
#include <cstdint>

#include "proto/runtime/format.h"

namespace ostravine {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  bool Document(JsonValue* out) {
    if (!Value(out, 0)) return false;
    Blanks();
    return pos_ == in_.size();
  }

 private:
  void Blanks() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }

  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    Blanks();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case 'n':
        out->kind = JsonValue::Kind::kNull;
        return Literal("null");
      case 't':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->kind = JsonValue::Kind::kBool;
        return Literal("false");
      case '"':
        out->kind = JsonValue::Kind::kString;
        return String(&out->text);
      case '[':
        out->kind = JsonValue::Kind::kArray;
        return Array(out, depth + 1);
      case '{':
        out->kind = JsonValue::Kind::kObject;
        return Object(out, depth + 1);
      default:
        out->kind = JsonValue::Kind::kNumber;
        return Number(&out->text);
    }
  }

  bool Array(JsonValue* out, int depth) {
    if (depth > kMaxDocumentDepth) return false;
    pos_++;
    Blanks();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      pos_++;
      return true;
    }
    while (true) {
      if (!Value(&out->items.emplace_back(), depth)) return false;
      Blanks();
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool Object(JsonValue* out, int depth) {
    if (depth > kMaxDocumentDepth) return false;
    pos_++;
    Blanks();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      pos_++;
      return true;
    }
    while (true) {
      Blanks();
      if (pos_ >= in_.size() || in_[pos_] != '"') return false;
      auto& member = out->members.emplace_back();
      if (!String(&member.key)) return false;
      Blanks();
      if (pos_ >= in_.size() || in_[pos_] != ':') return false;
      pos_++;
      if (!Value(&member.value, depth)) return false;
      Blanks();
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  static int Hex(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  }

  // Four hex digits at `at`, or -1.
  int32_t Hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int32_t v = 0;
    for (size_t k = at; k < at + 4; k++) {
      int d = Hex(in_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool String(std::string* out) {
    pos_++;  // the opening quote
    while (true) {
      size_t run = pos_;
      while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' &&
             static_cast<uint8_t>(in_[pos_]) >= 0x20)
        pos_++;
      out->append(in_.substr(run, pos_ - run));
      if (pos_ >= in_.size() || static_cast<uint8_t>(in_[pos_]) < 0x20) return false;
      if (in_[pos_] == '"') {
        pos_++;
        return true;
      }
      if (pos_ + 1 >= in_.size()) return false;
      char e = in_[pos_ + 1];
      const char* simple = nullptr;
      switch (e) {
        case '"':
          simple = "\"";
          break;
        case '\\':
          simple = "\\";
          break;
        case '/':
          simple = "/";
          break;
        case 'b':
          simple = "\b";
          break;
        case 'f':
          simple = "\f";
          break;
        case 'n':
          simple = "\n";
          break;
        case 'r':
          simple = "\r";
          break;
        case 't':
          simple = "\t";
          break;
        default:
          break;
      }
      if (simple) {
        out->append(simple);
        pos_ += 2;
        continue;
      }
      int32_t u = e == 'u' ? Hex4(pos_ + 2) : -1;
      if (u < 0) {
        // Not an escape of JSON: kept as written.
        out->push_back('\\');
        pos_++;
        continue;
      }
      pos_ += 6;
      char32_t r = static_cast<char32_t>(u);
      if (u >= 0xD800 && u < 0xDC00) {
        int32_t lo = pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u'
                         ? Hex4(pos_ + 2)
                         : -1;
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          pos_ += 6;
        } else {
          r = 0xFFFD;
        }
      } else if (u >= 0xDC00 && u < 0xE000) {
        r = 0xFFFD;
      }
      proto::runtime::AppendUtf8(*out, r);
    }
  }

  bool Number(std::string* out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') pos_++;
      return pos_ > from;
    };
    if (pos_ < in_.size() && in_[pos_] == '-') pos_++;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      pos_++;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      pos_++;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      pos_++;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) pos_++;
      if (!digits()) return false;
    }
    out->assign(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::optional<double> JsonValue::Number() const {
  double v;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<JsonValue> ParseDocument(std::string_view text) {
  JsonValue v;
  if (!Parser(text).Document(&v)) return std::nullopt;
  return v;
}

}  // namespace ostravine
