// The world manifest fetch controller's pieces that do not depend on the bus: its
// configuration, which directives it answers, how a collection is narrowed to one request, and
// the release authorization check of what it publishes.
//
// Release authorizations: with a release authority plugin the pins come from that plugin; without
// one, a world that is not marked local is checked against the configured pinned release peers,
// so that manifests of a remote release world never reach the scheduler unverified.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/config/config.h"
#include "kiln/manifest/fetch.h"
#include "kiln/manifest/fetch/world/world.pb.h"
#include "kiln/manifest/world/collect.h"
#include "net/peer/id.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kiln::manifest::fetch::world {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr const char* kConfigID = "kiln/manifest/fetch/world";

class WorldFetchConfig final : public bus::config::RecordConfig<WorldFetchConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return kConfigID; }
  // "engine id cannot be empty", the expression's compile error, then the pins' parse error.
  Error Validate() const override;
};

// Whether published manifests need a release authorization, and whether the pins come from the
// configuration (not from a release authority plugin).
bool NeedsReleaseAuthorization(const Config& c);
// The configured pins; "release authorization: missing release peer pins" when a world that is
// not local has neither pins nor a release authority plugin.
Result<std::vector<net::peer::ID>> ConfiguredReleasePins(const Config& c);

// No expression, an empty id, or a match anywhere in the id.
bool AcceptsManifestID(const re2::RE2* re, std::string_view manifest_id);

// A copy of the collected list narrowed to the directive (platforms when named, build types,
// minimum revision, latest revision per id and platform), as references in that order.
manifest::world::CollectedList NarrowCollectedForDirective(manifest::world::CollectedList list,
                                                           const FetchManifest& dir);
std::vector<ManifestRef> NarrowForDirective(const manifest::world::CollectedList& collected,
                                            const FetchManifest& dir);

// The reference to publish for the manifest collected at key: the stored reference's release
// authorization copied in and verified against pins. Errors name the key:
// "manifest <key>: release authorization: missing authorization" for a bare manifest object.
Result<ManifestRef> AuthorizedRef(const Context& ctx, db::world::WorldState& ws,
                                  std::string_view key, const ManifestRef& ref,
                                  const std::vector<net::peer::ID>& pins);

}  // namespace kiln::manifest::fetch::world
