#include "pinward/source2/panorama/panorama.h"

namespace pinward::source2::panorama {

const RE2& SchemePattern() {
  static const RE2 re("^(s2r|file)://");
  return re;
}

const RE2& ResourcePathPattern() {
  static const RE2 re(R"(^file://\{resources\}/(.*)\.(\w+)$)");
  return re;
}

bool HasScheme(std::string_view text) { return RE2::PartialMatch(text, SchemePattern()); }

std::optional<ResourcePath> ParseResourcePath(std::string_view text) {
  ResourcePath out;
  if (!RE2::FullMatch(text, ResourcePathPattern(), &out.path, &out.extension)) return std::nullopt;
  return out;
}

}  // namespace pinward::source2::panorama
