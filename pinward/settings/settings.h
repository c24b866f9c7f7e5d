// Shapes of the names in a mod's settings.
#pragma once

#include <re2/re2.h>

namespace pinward::settings {

// A setting key: a letter or underscore, then up to 63 letters, digits or underscores.
const RE2& KeyPattern();
// A short word: 1 to 32 letters, digits, underscores, dots or hyphens.
const RE2& WordPattern();

}  // namespace pinward::settings
