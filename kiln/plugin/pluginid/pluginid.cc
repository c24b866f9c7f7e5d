#include "kiln/plugin/pluginid/pluginid.h"

#include "net/hash/hash.h"
#include "net/util/labels/labels.h"

namespace kiln::plugin::pluginid {

namespace errors = base::errors;

const Error ErrEmptyPluginID = errors::New("plugin id cannot be empty");

Error Validate(std::string_view id, bool allow_empty) {
  if (id.empty()) return allow_empty ? Error() : ErrEmptyPluginID;
  if (Error err = net::util::labels::ValidateDNSLabel(id)) {
    return errors::Wrap(err, "invalid plugin id");
  }
  return nullptr;
}

std::string PluginArtifactID(std::string_view plugin_id, std::string_view manifest_root) {
  std::string out(plugin_id);
  if (!manifest_root.empty()) {
    out += kManifestSeparator;
    out += manifest_root;
  }
  return out;
}

const Error ErrManifestRootTooLong = errors::New("manifest root text is too long");

Error ValidateManifestRootText(std::string_view root) {
  // Base58 decoding takes time quadratic in the length: a longer text than any hash record's is
  // refused before it is decoded.
  if (root.size() > kMaxManifestRootText) return ErrManifestRootTooLong;
  net::hash::Hash h;
  if (Error err = net::hash::ParseFromB58(&h, root)) return err;
  return net::hash::Validate(&h);
}

base::errors::Result<ArtifactID> ParsePluginArtifactID(std::string_view artifact_id,
                                                       bool allow_empty_plugin_id) {
  size_t sep = artifact_id.find(kManifestSeparator);
  bool has_sep = sep != std::string_view::npos;
  std::string_view id = has_sep ? artifact_id.substr(0, sep) : artifact_id;
  std::string_view root =
      has_sep ? artifact_id.substr(sep + kManifestSeparator.size()) : std::string_view();
  if (Error err = Validate(id, allow_empty_plugin_id && !has_sep)) return errors::Fail(err);
  if (has_sep) {
    if (Error err = ValidateManifestRootText(root)) return errors::Fail(err);
  }
  return ArtifactID{std::string(id), std::string(root)};
}

}  // namespace kiln::plugin::pluginid
