// A plain-text picture of the manifest graph below the stores, for the log line that explains
// skipped start-up manifests: a header, the roots, every traversed link and one line per reached
// object saying what it holds, where its blocks live and why it is unusable. Manifests are read
// from local storage only; nothing is written.
#pragma once

#include <string>
#include <vector>

#include "kiln/manifest/world/store.h"

namespace kiln::manifest::world {

// Lines joined with "\n". Fails only when the walk or the world bucket lookup fails.
Result<std::string> DumpStartupManifestGraphForManifestID(
    const Context& ctx, WorldState& ws, std::string_view manifest_id,
    const std::vector<std::string>& platform_ids, const std::vector<std::string>& roots);

struct StartupManifestGraphProvenance {
  std::string_view cls;
  bool derived = false;
  bool protected_ = true;
};
// "global-release", "project-build", "space-local-or-ephemeral" or "unknown".
StartupManifestGraphProvenance ClassifyStartupManifestGraphProvenance(const Context& ctx,
                                                                      WorldState& ws,
                                                                      std::string_view key);

}  // namespace kiln::manifest::world
