// Web package names: an optional scope ("@scope/") and a name, each of lower-case letters,
// digits, '-', '~', '.' and '_', neither beginning with '.' or '_'.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace web::pkg {

// "^(@[a-z0-9-~][a-z0-9-._~]*\/)?[a-z0-9-~][a-z0-9-._~]*$"
const re2::RE2& WebPkgNamePattern();
// The whole text matches the pattern.
bool IsValidWebPkgName(std::string_view name);

}  // namespace web::pkg
