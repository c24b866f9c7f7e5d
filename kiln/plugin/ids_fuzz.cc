// Reads arbitrary text as the ids a plugin hands its host (nested stream component ids, artifact
// ids, plugin file-system ids) and as base64 start information. A parsed artifact id must build
// back to its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiln/plugin/plugin.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "kiln/plugin/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kiln::plugin::ParsePluginRpcComponentID(in);
  (void)kiln::plugin::ValidatePluginUnixfsID(in, true);
  (void)kiln::plugin::MatchPluginServiceID(in);
  if (auto id = kiln::plugin::pluginid::ParsePluginArtifactID(in, true);
      id && !id->manifest_root.empty()) {
    if (kiln::plugin::pluginid::PluginArtifactID(id->plugin_id, id->manifest_root) != in) {
      std::abort();
    }
  }
  if (auto info = kiln::plugin::UnmarshalJsonBase64(in)) {
    (void)kiln::plugin::Validate(&*info);
  }
  return 0;
}
