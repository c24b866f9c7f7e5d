// Which manifests of the manifest world may run: unless the world is local to this machine, a
// manifest runs only with a release authorization by one of the distribution's pinned release
// peers, since code that arrives from elsewhere is not trusted on its word.
#pragma once

#include <vector>

#include "kiln/manifest/manifest.h"
#include "kiln/plugin/host/scheduler/config.h"

namespace kiln::plugin::host::scheduler {

// None when conf marks the manifest world local, or ref's authorization verifies against pins.
Error CheckManifestRunnable(const Config& conf, const std::vector<net::peer::ID>& pins,
                            const kiln::manifest::ManifestRef& ref);

}  // namespace kiln::plugin::host::scheduler
