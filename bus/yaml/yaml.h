// YAML to JSON: configuration sets written by hand may be YAML, and are read as JSON after this
// conversion.
//
// Only the first document is converted. Untagged plain scalars resolve by the YAML 1.1 rules
// (yes/off booleans, octal with a leading zero, "~" as null); tags on scalars select the type, tags
// on collections are ignored; anchors and aliases are expanded. The input comes from plugins and
// from the user's files, so the expansion is bounded: at most kMaxNodes nodes, about kMaxBytes
// bytes of output and kMaxDepth levels of nesting, aliases counted as expanded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace bus::yaml {

inline constexpr size_t kMaxNodes = 1'000'000;
inline constexpr size_t kMaxBytes = 64u << 20;
inline constexpr int kMaxDepth = 200;

// The JSON text (compact, object members sorted by name) of the first document of yaml.
base::errors::Result<std::string> YAMLToJSON(std::string_view yaml);

}  // namespace bus::yaml
