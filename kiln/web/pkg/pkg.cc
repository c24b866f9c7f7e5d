#include "kiln/web/pkg/pkg.h"

#include <re2/re2.h>

#include <cstdlib>

namespace web::pkg {

const re2::RE2& WebPkgNamePattern() {
  static const re2::RE2 re(R"(^(@[a-z0-9-~][a-z0-9-._~]*\/)?[a-z0-9-~][a-z0-9-._~]*$)");
  // A fixed pattern: one that does not compile is a fault of this program.
  if (!re.ok()) std::abort();
  return re;
}

bool IsValidWebPkgName(std::string_view name) {
  return re2::RE2::FullMatch(name, WebPkgNamePattern());
}

}  // namespace web::pkg
