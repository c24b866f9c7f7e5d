// Names of a mod's persisted values.
#pragma once

#include <re2/re2.h>

#include <map>
#include <string>

namespace pinward::persist {

// A persisted value's name: a letter, then up to 31 letters, digits or underscores.
const RE2& NamePattern();
// The package's lookup table; empty.
const std::map<std::string, int>& Table();

}  // namespace pinward::persist
