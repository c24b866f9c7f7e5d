// Steam's text metadata files (libraryfolders.vdf, app manifests): quoted keys with quoted
// values or nested records. Input is bounded: 1 MiB of text, records nested nine levels deep.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace core::steaminstall {

inline constexpr size_t kMaxVdfBytes = 1 << 20;
inline constexpr int kMaxVdfDepth = 8;  // deepest record level below the top

struct vdfValue {
  std::string text;  // a quoted value's text
  std::shared_ptr<const std::map<std::string, vdfValue>> children;  // a record: lower-cased keys

  // The value under key (lower-cased); an empty value when absent, also inside a non-record.
  const vdfValue& Get(std::string_view key) const;
};

// Parses a whole file's text (its top level is a record without braces).
base::errors::Result<vdfValue> ParseVdf(std::string_view text);
// Reads a file of at most kMaxVdfBytes and parses it; a failure to open is returned as it is.
base::errors::Result<vdfValue> readVDF(const std::string& path);

}  // namespace core::steaminstall
