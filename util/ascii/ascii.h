// ASCII text helpers: letter case and white space of texts whose other bytes stay as they are.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace util::ascii {

// The text with A to Z turned into a to z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text without leading and trailing white space (space, tab, line breaks, vertical tab, form
// feed).
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace util::ascii
