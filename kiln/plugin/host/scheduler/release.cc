#include "kiln/plugin/host/scheduler/release.h"

#include "kiln/manifest/release.h"

namespace kiln::plugin::host::scheduler {

Error CheckManifestRunnable(const Config& conf, const std::vector<net::peer::ID>& pins,
                            const kiln::manifest::ManifestRef& ref) {
  if (conf.local_manifest_world) return nullptr;
  return kiln::manifest::VerifyReleaseAuthorization(&ref, pins);
}

}  // namespace kiln::plugin::host::scheduler
