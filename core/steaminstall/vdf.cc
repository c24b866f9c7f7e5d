#include "core/steaminstall/vdf.h"

#include <cctype>
#include <cerrno>
#include <fstream>

#include "platform/beneath/beneath.h"
#include "platform/syserr/syserr.h"
#include "util/ascii/ascii.h"
#include "util/lexpath/lexpath.h"

namespace core::steaminstall {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;

const vdfValue& vdfValue::Get(std::string_view key) const {
  static const vdfValue empty;
  if (!children) return empty;
  auto it = children->find(util::ascii::Lower(key));
  return it == children->end() ? empty : it->second;
}

namespace {

enum class Tok { kEof, kString, kChar };

// Scans tokens on demand; remembers the last lexical fault it met.
class VdfScanner {
 public:
  explicit VdfScanner(std::string_view text) : text_(text) {}

  Tok Next(std::string* value, char* ch) {
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
                                     text_[pos_] == '\n')) {
        pos_++;
      }
      if (pos_ >= text_.size()) return Tok::kEof;
      if (text_.compare(pos_, 2, "//") == 0) {
        size_t nl = text_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? text_.size() : nl;
        continue;
      }
      if (text_.compare(pos_, 2, "/*") == 0) {
        size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          fault_ = "comment not terminated";
          pos_ = text_.size();
          return Tok::kEof;
        }
        pos_ = close + 2;
        continue;
      }
      break;
    }
    char c = text_[pos_++];
    if (c != '"') {
      *ch = c;
      return Tok::kChar;
    }
    value->clear();
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') {
        fault_ = "literal not terminated";
        return Tok::kString;
      }
      char d = text_[pos_++];
      if (d == '"') return Tok::kString;
      if (d != '\\') {
        *value += d;
        continue;
      }
      Escape(value);
    }
  }

  const char* fault() const { return fault_; }

 private:
  int Digits(int n, int base, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (pos_ >= text_.size()) return i;
      char c = text_[pos_];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : 99;
      if (d >= base) return i;
      v = v * base + d;
      pos_++;
    }
    *out = v;
    return n;
  }

  static void AppendUtf8(std::string* out, uint32_t r) {
    if (r < 0x80) {
      *out += static_cast<char>(r);
    } else if (r < 0x800) {
      *out += static_cast<char>(0xC0 | (r >> 6));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *out += static_cast<char>(0xE0 | (r >> 12));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (r >> 18));
      *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  void Escape(std::string* value) {
    if (pos_ >= text_.size()) return;
    char e = text_[pos_++];
    uint32_t v = 0;
    switch (e) {
      case 'a': *value += '\a'; return;
      case 'b': *value += '\b'; return;
      case 'f': *value += '\f'; return;
      case 'n': *value += '\n'; return;
      case 'r': *value += '\r'; return;
      case 't': *value += '\t'; return;
      case 'v': *value += '\v'; return;
      case '\\': *value += '\\'; return;
      case '"': *value += '"'; return;
      case 'x':
        if (Digits(2, 16, &v) == 2) {
          *value += static_cast<char>(v);
          return;
        }
        break;
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        if (Digits(n, 16, &v) == n && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          AppendUtf8(value, v);
          return;
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          pos_--;
          if (Digits(3, 8, &v) == 3 && v <= 255) {
            *value += static_cast<char>(v);
            return;
          }
        }
        break;
    }
    fault_ = "invalid char escape";
  }

  std::string_view text_;
  size_t pos_ = 0;
  const char* fault_ = nullptr;
};

Error ParseRecord(VdfScanner& s, int depth, std::map<std::string, vdfValue>* out) {
  if (depth > kMaxVdfDepth) return base::errors::New("Steam metadata is nested too deeply");
  for (;;) {
    std::string key;
    char ch = 0;
    Tok t = s.Next(&key, &ch);
    if (t == Tok::kEof && depth == 0) return nullptr;
    if (t == Tok::kChar && ch == '}' && depth > 0) return nullptr;
    if (t != Tok::kString) return base::errors::New("Steam metadata requires a quoted key");
    key = util::ascii::Lower(key);
    if (out->count(key)) return base::errors::New("Steam metadata has a duplicate key");
    vdfValue v;
    t = s.Next(&v.text, &ch);
    if (t == Tok::kChar && ch == '{') {
      auto children = std::make_shared<std::map<std::string, vdfValue>>();
      if (Error err = ParseRecord(s, depth + 1, children.get())) return err;
      v.children = std::move(children);
    } else if (t != Tok::kString) {
      return base::errors::New("Steam metadata requires a quoted value or record");
    }
    out->emplace(std::move(key), std::move(v));
  }
}

}  // namespace

Result<vdfValue> ParseVdf(std::string_view text) {
  if (text.size() > kMaxVdfBytes) return Fail(base::errors::New("Steam metadata exceeds 1 MiB"));
  VdfScanner scanner(text);
  auto top = std::make_shared<std::map<std::string, vdfValue>>();
  Error err = ParseRecord(scanner, 0, top.get());
  if (scanner.fault()) return Fail(base::errors::New(scanner.fault()));
  if (err) return Fail(err);
  vdfValue v;
  v.children = std::move(top);
  return v;
}

Result<vdfValue> readVDF(const std::string& path) {
  platform::beneath::Fd dir;
  if (int e = platform::beneath::OpenRoot(util::lexpath::Dir(path), dir.out())) {
    return Fail(platform::syserr::PathErr("open", path, e));
  }
  std::string text;
  int e = platform::beneath::ReadFile(dir.get(), util::lexpath::Base(path), kMaxVdfBytes, true, &text);
  if (e == EFBIG) return Fail(base::errors::New("Steam metadata exceeds 1 MiB"));
  if (e) return Fail(platform::syserr::PathErr("read", path, e));
  return ParseVdf(text);
}

}  // namespace core::steaminstall
