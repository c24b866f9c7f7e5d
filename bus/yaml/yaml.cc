#include "bus/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "proto/runtime/format.h"

namespace bus::yaml {

namespace {

using base::errors::Error;
using base::errors::Result;

// One node of the tree. Nodes live in their tree's arrays and are named by index; an alias names
// the very node of its anchor, so a node may be reached more than once. A node holds no memory of
// its own: a document of a million scalars costs a million of these and its text.
struct Node {
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  int32_t height = 0;  // levels below it
  uint64_t count = 1;  // nodes, as expanded
  uint64_t bytes = 0;  // the bytes of its JSON text
  // kInt: the value; kFloat: its bits; kString: where its text starts in the pool; kList, kMap:
  // the first child or member.
  uint64_t x = 0;
  // kString: the length of its text; kList, kMap: the number of children or members.
  uint64_t y = 0;

  int64_t Int() const { return static_cast<int64_t>(x); }
  double Float() const { return std::bit_cast<double>(x); }
};

using NodeID = uint32_t;

struct MemberRec {
  uint64_t name_off = 0;  // the member name as read, in the pool
  uint64_t name_len = 0;
  NodeID value = 0;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<NodeID> kids;        // the children of every list, each list's together
  std::vector<MemberRec> members;  // the members of every map, each map's together, sorted by name
  std::string pool;                // the texts of strings and member names
  std::string_view Text(uint64_t off, uint64_t len) const {
    return std::string_view(pool).substr(off, len);
  }
};

const char* EventName(int type, std::string& buf) {
  static const char* const names[] = {
      "none",   "stream start",   "stream end",   "document start", "document end", "alias",
      "scalar", "sequence start", "sequence end", "mapping start",  "mapping end",  "tail comment"};
  if (type >= 0 && type < 12) return names[type];
  buf = "unknown event " + std::to_string(type);
  return buf.c_str();
}

std::string Quote(std::string_view s) { return proto::runtime::Quote(s); }

// ---- numbers ----

std::string CleanNumber(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool NullScalar(std::string_view t) { return t.empty() || t == "~" || EqualFold(t, "null"); }

std::optional<bool> BoolScalar(std::string_view t) {
  static const char* const yes[] = {"y",  "Y",  "yes",  "Yes",  "YES", "on",
                                    "On", "ON", "true", "True", "TRUE"};
  static const char* const no[] = {"n",   "N",   "no",    "No",    "NO",   "off",
                                   "Off", "OFF", "false", "False", "FALSE"};
  for (const char* w : yes) {
    if (t == w) return true;
  }
  for (const char* w : no) {
    if (t == w) return false;
  }
  return std::nullopt;
}

// A signed 64-bit integer with an optional sign and base prefix (0x, 0o, 0b, or a leading 0 for
// octal); underscores are removed first.
std::optional<int64_t> IntScalar(std::string_view text) {
  std::string s = CleanNumber(text);
  if (s.empty()) return std::nullopt;
  size_t p = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    p = 1;
  }
  int base = 10;
  if (s.size() - p >= 2 && s[p] == '0') {
    char c = s[p + 1];
    if (c == 'x' || c == 'X') {
      base = 16;
      p += 2;
    } else if (c == 'o' || c == 'O') {
      base = 8;
      p += 2;
    } else if (c == 'b' || c == 'B') {
      base = 2;
      p += 2;
    } else {
      base = 8;
      p += 1;
    }
  }
  if (p >= s.size()) return std::nullopt;
  uint64_t mag = 0;
  const char* first = s.data() + p;
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(first, last, mag, base);
  if (ec != std::errc() || end != last) return std::nullopt;
  if (neg) {
    if (mag > uint64_t(1) << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool IntegerLike(std::string_view t) {
  size_t p = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (p >= t.size()) return false;
  for (size_t i = p; i < t.size(); ++i) {
    if (!((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) return false;
  }
  return true;
}

bool NonFiniteFloat(std::string_view t) {
  return EqualFold(t, ".nan") || EqualFold(t, ".inf") || EqualFold(t, "+.inf") ||
         EqualFold(t, "-.inf");
}

Error NonFiniteError(std::string_view t) {
  return base::errors::Errorf("yaml: non-finite float {} cannot convert to JSON", Quote(t));
}

// (value, is a float); an error for non-finite numbers.
Result<std::optional<double>> FloatScalar(std::string_view text, bool allow_int) {
  if (NonFiniteFloat(text)) return base::errors::Fail(NonFiniteError(text));
  if (!allow_int && text.find_first_of(".eE") == std::string_view::npos) {
    return std::optional<double>();
  }
  std::string s = CleanNumber(text);
  if (s.empty()) return std::optional<double>();
  // The common decimal syntax, hexadecimal mantissas with a "p" exponent, inf, infinity, nan.
  if (std::isspace(static_cast<unsigned char>(s[0])) || s.find('(') != std::string::npos) {
    return std::optional<double>();
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::optional<double>();
  if (errno == ERANGE && std::isinf(v)) return std::optional<double>();
  if (std::isinf(v) || std::isnan(v)) return base::errors::Fail(NonFiniteError(text));
  return std::optional<double>(v);
}

// ---- JSON output ----

// ECMAScript's number-to-string: the shortest digits, exponent form below 1e-6 and from 1e21.
void AppendEcmaNumber(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = e + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

// Writes (kWrite) or only measures the JSON string of s, returning the bytes it takes, quotes
// included: '"' and '\' escaped, "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029
// as \u2028 and \u2029, control characters as \b, \t, \n, \f, \r or \u00XX, and a byte that starts
// no valid UTF-8 sequence as U+FFFD. One routine does both, so what is counted is what is written.
// Writing goes to dst, which has room for what counting gave.
template <bool kWrite>
size_t EscapeString(char* dst, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // ASCII bytes that go out as they are.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
      t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t size = 2;
  auto put = [&](const char* text, size_t len) {
    size += len;
    if constexpr (kWrite) {
      std::memcpy(dst, text, len);
      dst += len;
    }
  };
  if constexpr (kWrite) *dst++ = '"';
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && kPlain[p[j]]) ++j;
    if (j > i) {
      put(s.data() + i, j - i);
      i = j;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      const char* short_form = nullptr;
      switch (c) {
        case '"':
          short_form = "\\\"";
          break;
        case '\\':
          short_form = "\\\\";
          break;
        case '\b':
          short_form = "\\b";
          break;
        case '\t':
          short_form = "\\t";
          break;
        case '\n':
          short_form = "\\n";
          break;
        case '\f':
          short_form = "\\f";
          break;
        case '\r':
          short_form = "\\r";
          break;
        default:
          break;
      }
      if (short_form) {
        put(short_form, 2);
      } else {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(u, 6);
      }
      ++i;
      continue;
    }
    char32_t v = 0;
    const size_t len = proto::runtime::DecodeRune(p + i, n - i, &v);
    if (len == 0) {
      put("\xEF\xBF\xBD", 3);
      ++i;
    } else if (v == 0x2028 || v == 0x2029) {
      put(v == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
    } else {
      put(s.data() + i, len);
      i += len;
    }
  }
  if constexpr (kWrite) *dst = '"';
  return size;
}

size_t StringSize(std::string_view s) { return EscapeString<false>(nullptr, s); }
void AppendString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + StringSize(s), [&](char* buf, size_t len) {
    EscapeString<true>(buf + at, s);
    return len;
  });
}

// The JSON text of a number, null or boolean.
void WriteScalar(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out += "null";
      break;
    case Node::Kind::kBool:
      out += n.b ? "true" : "false";
      break;
    case Node::Kind::kInt:
      out += std::to_string(n.Int());
      break;
    case Node::Kind::kFloat:
      AppendEcmaNumber(out, n.Float());
      break;
    default:
      break;
  }
}

void WriteJSON(const Tree& t, std::string& out, NodeID id) {
  const Node& n = t.nodes[id];
  switch (n.kind) {
    case Node::Kind::kString:
      AppendString(out, t.Text(n.x, n.y));
      break;
    case Node::Kind::kList:
      if (n.y == 0) {
        out += "null";
        break;
      }
      out += '[';
      for (uint64_t i = 0; i < n.y; ++i) {
        if (i) out += ',';
        WriteJSON(t, out, t.kids[n.x + i]);
      }
      out += ']';
      break;
    case Node::Kind::kMap:
      out += '{';
      for (uint64_t i = 0; i < n.y; ++i) {
        if (i) out += ',';
        const MemberRec& m = t.members[n.x + i];
        AppendString(out, t.Text(m.name_off, m.name_len));
        out += ':';
        WriteJSON(t, out, m.value);
      }
      out += '}';
      break;
    default:
      WriteScalar(out, n);
  }
}

std::string KeyString(const Tree& t, NodeID id) {
  const Node& n = t.nodes[id];
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return n.b ? "true" : "false";
    case Node::Kind::kInt:
      return std::to_string(n.Int());
    case Node::Kind::kFloat: {
      std::string out;
      proto::runtime::AppendTextDouble(out, n.Float());
      return out;
    }
    case Node::Kind::kString:
      return std::string(t.Text(n.x, n.y));
    default: {
      std::string out;
      out.reserve(n.bytes);
      WriteJSON(t, out, id);
      return out;
    }
  }
}

// ---- the event parser ----

class EventParser {
 public:
  explicit EventParser(std::string_view in) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(in.data()),
                                 in.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  Error Next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return ParserError();
    has_event_ = true;
    return nullptr;
  }
  const yaml_event_t& Event() const { return event_; }
  int Type() const { return static_cast<int>(event_.type); }
  std::string Name() const {
    std::string buf;
    return EventName(Type(), buf);
  }
  const Tree& tree() const { return tree_; }

  Result<NodeID> ParseValue(int depth);

 private:
  Error ParserError() const {
    if (!parser_.problem) return base::errors::New("yaml: parse failed");
    const auto& m = parser_.problem_mark;
    if (parser_.context) {
      return base::errors::Errorf("yaml: {}: {} at line {} column {}", parser_.context,
                                  parser_.problem, m.line + 1, m.column + 1);
    }
    return base::errors::Errorf("yaml: {} at line {} column {}", parser_.problem, m.line + 1,
                                m.column + 1);
  }
  // The output counts every byte as it will be written: bytes_ never falls below the size of the
  // JSON text of what has been read so far.
  static Error ErrTooManyBytes() {
    return base::errors::Errorf("yaml: document expands to more than {} bytes", kMaxBytes);
  }
  Error Grow(uint64_t b) {
    if (b > kMaxBytes - bytes_) return ErrTooManyBytes();
    bytes_ += b;
    return nullptr;
  }
  // Counts a node of the given expanded size against the limits.
  Error Account(const Node& n, int depth) {
    nodes_ += n.count;
    if (nodes_ > kMaxNodes) {
      return base::errors::Errorf("yaml: document expands to more than {} nodes", kMaxNodes);
    }
    if (Error err = Grow(n.bytes)) return err;
    if (depth + n.height > kMaxDepth) {
      return base::errors::Errorf("yaml: document nests deeper than {} levels", kMaxDepth);
    }
    return nullptr;
  }
  NodeID Add(const Node& n) {
    tree_.nodes.push_back(n);
    return static_cast<NodeID>(tree_.nodes.size() - 1);
  }
  // A string scalar, measured within what is left of the output bound before it is kept.
  Result<NodeID> String(std::string_view text) {
    Node n;
    n.kind = Node::Kind::kString;
    n.bytes = StringSize(text);
    if (n.bytes > kMaxBytes - bytes_) return base::errors::Fail(ErrTooManyBytes());
    n.x = tree_.pool.size();
    n.y = text.size();
    tree_.pool += text;
    return Add(n);
  }
  // A number, null or boolean.
  NodeID Scalar(Node n) {
    std::string text;
    WriteScalar(text, n);
    n.bytes = text.size();
    return Add(n);
  }
  Result<NodeID> ScalarValue();
  Result<NodeID> ParseSequence(int depth);
  Result<NodeID> ParseMapping(int depth);
  void Anchor(const unsigned char* anchor, NodeID n) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = n;
  }

  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
  Tree tree_;
  std::map<std::string, NodeID> anchors_;
  uint64_t nodes_ = 0;
  uint64_t bytes_ = 0;
};

Result<NodeID> EventParser::ScalarValue() {
  const auto& sc = event_.data.scalar;
  const std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  std::string tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) tag = "!!" + tag.substr(kPrefix.size());
  Node n;
  if (tag.empty() && !sc.plain_implicit) return String(text);
  if (tag.empty()) {
    if (NullScalar(text)) return Scalar(n);
    if (auto b = BoolScalar(text)) {
      n.kind = Node::Kind::kBool;
      n.b = *b;
      return Scalar(n);
    }
    if (auto i = IntScalar(text)) {
      n.kind = Node::Kind::kInt;
      n.x = static_cast<uint64_t>(*i);
      return Scalar(n);
    }
    auto f = FloatScalar(text, IntegerLike(text));
    if (!f) return base::errors::Fail(f.error());
    if (*f) {
      n.kind = Node::Kind::kFloat;
      n.x = std::bit_cast<uint64_t>(**f);
      return Scalar(n);
    }
    return String(text);
  }
  if (tag == "!!int") {
    auto i = IntScalar(text);
    if (!i)
      return base::errors::Fail(base::errors::Errorf("yaml: cannot decode {} as int", Quote(text)));
    n.kind = Node::Kind::kInt;
    n.x = static_cast<uint64_t>(*i);
  } else if (tag == "!!bool") {
    auto b = BoolScalar(text);
    if (!b)
      return base::errors::Fail(
          base::errors::Errorf("yaml: cannot decode {} as bool", Quote(text)));
    n.kind = Node::Kind::kBool;
    n.b = *b;
  } else if (tag == "!!null") {
    // null whatever the text
  } else if (tag == "!!float") {
    auto f = FloatScalar(text, true);
    if (!f) return base::errors::Fail(f.error());
    if (!*f)
      return base::errors::Fail(
          base::errors::Errorf("yaml: cannot decode {} as float", Quote(text)));
    n.kind = Node::Kind::kFloat;
    n.x = std::bit_cast<uint64_t>(**f);
  } else {
    return String(text);
  }
  return Scalar(n);
}

Result<NodeID> EventParser::ParseValue(int depth) {
  switch (event_.type) {
    case YAML_ALIAS_EVENT: {
      std::string name = reinterpret_cast<const char*>(event_.data.alias.anchor);
      auto it = anchors_.find(name);
      if (it == anchors_.end()) {
        return base::errors::Fail(base::errors::Errorf("yaml: unknown alias {}", Quote(name)));
      }
      if (Error err = Account(tree_.nodes[it->second], depth)) return base::errors::Fail(err);
      return it->second;
    }
    case YAML_SCALAR_EVENT: {
      const unsigned char* anchor = event_.data.scalar.anchor;
      auto v = ScalarValue();
      if (!v) return v;
      if (Error err = Account(tree_.nodes[*v], depth)) return base::errors::Fail(err);
      Anchor(anchor, *v);
      return v;
    }
    case YAML_SEQUENCE_START_EVENT: {
      std::string anchor = event_.data.sequence_start.anchor
                               ? reinterpret_cast<const char*>(event_.data.sequence_start.anchor)
                               : "";
      auto v = ParseSequence(depth);
      if (v && !anchor.empty()) anchors_[anchor] = *v;
      return v;
    }
    case YAML_MAPPING_START_EVENT: {
      std::string anchor = event_.data.mapping_start.anchor
                               ? reinterpret_cast<const char*>(event_.data.mapping_start.anchor)
                               : "";
      auto v = ParseMapping(depth);
      if (v && !anchor.empty()) anchors_[anchor] = *v;
      return v;
    }
    default:
      return base::errors::Fail(base::errors::Errorf("yaml: unexpected {}", Name()));
  }
}

Result<NodeID> EventParser::ParseSequence(int depth) {
  if (depth + 1 > kMaxDepth) {
    return base::errors::Fail(
        base::errors::Errorf("yaml: document nests deeper than {} levels", kMaxDepth));
  }
  Node n;
  n.kind = Node::Kind::kList;
  n.bytes = 2;  // [ and ]
  if (Error err = Grow(2)) return base::errors::Fail(err);
  std::vector<NodeID> kids;
  for (;;) {
    if (Error err = Next()) return base::errors::Fail(err);
    if (event_.type == YAML_SEQUENCE_END_EVENT) break;
    if (!kids.empty()) {
      if (Error err = Grow(1)) return base::errors::Fail(err);
      n.bytes += 1;
    }
    auto v = ParseValue(depth + 1);
    if (!v) return v;
    const Node& kid = tree_.nodes[*v];
    n.count += kid.count;
    n.bytes += kid.bytes;
    n.height = std::max(n.height, kid.height + 1);
    kids.push_back(*v);
  }
  if (kids.empty()) {
    // Written null.
    if (Error err = Grow(2)) return base::errors::Fail(err);
    n.bytes = 4;
  }
  n.x = tree_.kids.size();
  n.y = kids.size();
  tree_.kids.insert(tree_.kids.end(), kids.begin(), kids.end());
  nodes_ += 1;
  return Add(n);
}

Result<NodeID> EventParser::ParseMapping(int depth) {
  if (depth + 1 > kMaxDepth) {
    return base::errors::Fail(
        base::errors::Errorf("yaml: document nests deeper than {} levels", kMaxDepth));
  }
  Node n;
  n.kind = Node::Kind::kMap;
  if (Error err = Grow(2)) return base::errors::Fail(err);  // { and }
  struct Pending {
    uint64_t name_bytes;  // the member name as written
    NodeID value;
  };
  // By name, so that members are written sorted and a later one replaces an earlier one.
  std::map<std::string, Pending> members;
  for (bool first = true;; first = false) {
    if (Error err = Next()) return base::errors::Fail(err);
    if (event_.type == YAML_MAPPING_END_EVENT) break;
    auto key = ParseValue(depth + 1);
    if (!key) return key;
    // The key is written as a member name, not as a node: a collection becomes its JSON text
    // (exactly the bytes counted for it, so within the bound), which is then escaped again as a
    // string; keys nested in keys grow at every level.
    std::string name = KeyString(tree_, *key);
    bytes_ -= tree_.nodes[*key].bytes;
    const uint64_t name_bytes = StringSize(name);
    if (Error err = Grow(name_bytes + 1 + (first ? 0 : 1))) return base::errors::Fail(err);
    if (Error err = Next()) return base::errors::Fail(err);
    auto v = ParseValue(depth + 1);
    if (!v) return v;
    const Node& value = tree_.nodes[*v];
    n.count += value.count + 1;
    n.height = std::max(n.height, value.height + 1);
    members[std::move(name)] = Pending{name_bytes, *v};
  }
  // What is written: braces, and each member's name, colon and value, with commas between.
  n.bytes = 2;
  n.x = tree_.members.size();
  n.y = members.size();
  for (const auto& [name, m] : members) {
    n.bytes += m.name_bytes + 1 + tree_.nodes[m.value].bytes;
    tree_.members.push_back(MemberRec{tree_.pool.size(), name.size(), m.value});
    tree_.pool += name;
  }
  if (members.size() > 1) n.bytes += members.size() - 1;
  nodes_ += 1;
  return Add(n);
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

Result<std::string> YAMLToJSON(std::string_view in) {
  if (Blank(in)) return std::string("null");
  EventParser p(in);
  if (Error err = p.Next()) return base::errors::Fail(err);
  if (p.Type() != YAML_STREAM_START_EVENT) {
    return base::errors::Fail(
        base::errors::Errorf("yaml: expected stream start, got {}", p.Name()));
  }
  if (Error err = p.Next()) return base::errors::Fail(err);
  if (p.Type() == YAML_STREAM_END_EVENT) return std::string("null");
  if (p.Type() != YAML_DOCUMENT_START_EVENT) {
    return base::errors::Fail(
        base::errors::Errorf("yaml: expected document start, got {}", p.Name()));
  }
  if (Error err = p.Next()) return base::errors::Fail(err);
  if (p.Type() == YAML_DOCUMENT_END_EVENT) return std::string("null");
  auto v = p.ParseValue(0);
  if (!v) return base::errors::Fail(v.error());
  if (Error err = p.Next()) return base::errors::Fail(err);
  if (p.Type() != YAML_DOCUMENT_END_EVENT) {
    return base::errors::Fail(
        base::errors::Errorf("yaml: expected document end, got {}", p.Name()));
  }
  const Tree& t = p.tree();
  const uint64_t bytes = t.nodes[*v].bytes;
  std::string out;
  out.reserve(bytes);
  WriteJSON(t, out, *v);
  // The bound rests on the counts being exact.
  if (out.size() != bytes) {
    return base::errors::Fail(base::errors::Errorf(
        "yaml: JSON text of {} bytes where {} were counted", out.size(), bytes));
  }
  return out;
}

}  // namespace bus::yaml
