// Plugin ids and plugin artifact ids.
//
// A plugin id is a DNS-1123 label. An artifact id names a plugin, optionally at one exact
// manifest: the plugin id, or the plugin id, "/manifest/" and the text of the manifest root hash.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/errors/errors.h"

namespace kiln::plugin::pluginid {

using base::errors::Error;

inline constexpr std::string_view kManifestSeparator = "/manifest/";

// "plugin id cannot be empty" unless allowed; else the label rule under "invalid plugin id".
Error Validate(std::string_view id, bool allow_empty);
extern const Error ErrEmptyPluginID;

std::string PluginArtifactID(std::string_view plugin_id, std::string_view manifest_root);

struct ArtifactID {
  std::string plugin_id;
  // The manifest root's text, as given; empty without one.
  std::string manifest_root;
};
// Splits at the first "/manifest/". An empty plugin id passes only when allowed and without the
// separator; a root must be the text of a valid hash record.
base::errors::Result<ArtifactID> ParsePluginArtifactID(std::string_view artifact_id,
                                                       bool allow_empty_plugin_id);

// The longest manifest root text read; a hash record's text is well below it.
inline constexpr size_t kMaxManifestRootText = 512;
// "manifest root text is too long"
extern const Error ErrManifestRootTooLong;

// Decodes the text of a hash record (base58 of its binary form) and validates it.
Error ValidateManifestRootText(std::string_view root);

}  // namespace kiln::plugin::pluginid
