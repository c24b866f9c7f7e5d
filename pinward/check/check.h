// Shapes of the mod runtime's names: mod slugs, versions and short hexadecimal ids.
#pragma once

#include <re2/re2.h>

#include <string_view>

#include "base/errors/errors.h"

namespace pinward::check {

// No error when text is lower-case letters and digits in runs joined by single hyphens.
base::errors::Error Slug(std::string_view text);

// The compiled patterns of this package; each matches whole texts (use RE2::FullMatch).
const RE2& SlugPattern();
const RE2& VersionPattern();      // a release version
const RE2& Hex8Pattern();         // eight lower-case hexadecimal digits
const RE2& SlugVersionPattern();  // a slug, a hyphen and a version

}  // namespace pinward::check
