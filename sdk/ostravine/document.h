// A JSON value tree for checking mod documents: objects keep their members in document order,
// duplicate keys included; numbers keep their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostravine {

struct JsonValue {
  struct Member;
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's text, or a string decoded from its escapes
  std::vector<JsonValue> items;
  std::vector<Member> members;

  // The first member with the key, or null.
  const JsonValue* Find(std::string_view key) const;
  // A number as a 64-bit float; none when its text does not convert (out of range).
  std::optional<double> Number() const;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// Objects and arrays nest at most this deep in a document.
inline constexpr int kMaxDocumentDepth = 256;

// Parses one JSON text (blanks around it allowed); none when it is not JSON or nests too deep.
// An escape that JSON does not define stays in the string as written.
std::optional<JsonValue> ParseDocument(std::string_view text);

}  // namespace ostravine
