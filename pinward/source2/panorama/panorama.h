// Addresses of the game's Panorama user-interface resources.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

namespace pinward::source2::panorama {

// "s2r://" or "file://" at the start of a text (use RE2::PartialMatch or HasScheme).
const RE2& SchemePattern();
// A whole "file://{resources}/path.ext"; group 1 is the path, group 2 the extension.
const RE2& ResourcePathPattern();

bool HasScheme(std::string_view text);

struct ResourcePath {
  std::string path;
  std::string extension;
};
// The path below the resources folder and the extension (after the last dot), or none.
std::optional<ResourcePath> ParseResourcePath(std::string_view text);

}  // namespace pinward::source2::panorama
