// Recovery from persisted manifest state that holds hashes of a type this build does not know:
// the collection for the fetch controller wipes the named stores with everything linked below
// them and recreates them empty, so that the manifests are fetched and stored again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kiln/manifest/world/collect.h"

namespace kiln::manifest::world {

// CollectStartupManifestsForManifestIDs; when it or one of its skip errors is an unsupported hash
// type, logs (at warning level, naming the stores; on the process log when le is null) and
// resets the stores, and returns nothing.
CollectResult CollectStartupManifestsForManifestIDsResettingUnsupportedHash(
    const Context& ctx, const base::log::Logger* le, WorldState& ws,
    std::vector<std::string> manifest_ids, const std::vector<std::string>& platform_ids,
    const std::vector<std::string>& stores);

// Each store in order; the first error ends it.
Error ResetManifestStores(const Context& ctx, WorldState& ws, const std::vector<std::string>& keys);
// Deletes every object reachable from the store, then the store, and creates it again empty.
Error ResetManifestStore(const Context& ctx, WorldState& ws, std::string_view key);

bool HasUnsupportedHashError(const Error& err, const std::vector<Error>& errs);

}  // namespace kiln::manifest::world
