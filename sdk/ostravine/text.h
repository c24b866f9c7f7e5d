// Text tests shared by the kit's rules: whole-string patterns, %q quoting, build paths, the
// shortest number text and white space.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ostravine::text {

// Bounds of a display name and a description, the same for games and mods.
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxDescriptionBytes = 1024;

// The pattern of a game id, shared by games and lobbies.
const RE2& GameIdPattern();

// Whether the whole of s matches the pattern.
bool Matches(const RE2& pattern, std::string_view s);

// s in double quotes with backslash escapes, as %q prints it.
std::string Q(std::string_view s);

// Whether s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// Whether p names a file inside a build folder: valid UTF-8 without NUL, elements separated by
// "/" with none empty, "." or "..". A backslash separates elements too and no element may be a
// drive prefix ("C:"), so a path cannot leave its folder once joined on Windows either.
bool BuildFilePath(std::string_view p);

// The fewest significant digits that read back as v, plain while the decimal exponent of the
// first digit lies from -4 to 5, else with "e", a sign and at least two exponent digits.
std::string ShortestNumber(double v);

// Whether s begins or ends with Unicode white space.
bool SurroundingSpace(std::string_view s);

}  // namespace ostravine::text
