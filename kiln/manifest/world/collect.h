// Reading the manifests that manifest stores link, grouped by manifest id: listing what the
// stores link (all of it, or only what links for given manifest ids reach), reading each object
// as a manifest or a manifest reference, setting aside what cannot be used with a skip error,
// and filters by platform, build type, minimum and latest revision. Nothing here writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/bucket/lookup/cursor.h"
#include "kiln/manifest/world/store.h"
#include "net/peer/signature.pb.h"

namespace kiln::manifest::world {

// One usable manifest.
struct CollectedManifest {
  Manifest manifest;
  // Where the manifest lies: the manifest object's root ref, or the reference's manifest_ref.
  ObjectRef manifest_ref;
  // The object through which it was found.
  std::string manifest_key;
  std::optional<net::peer::SignedMsg> release_authorization;

  uint64_t GetRev() const { return manifest.GetMeta().rev; }
};

using CollectedManifests = std::map<std::string, std::vector<CollectedManifest>>;

// A linked object that cannot be used, and why. Its text is
// "startup manifest candidate[<key>] ref=.. bucket=.. root=..: <cause>", or
// "startup manifest candidate[<key>] unavailable" without a cause.
class StartupManifestSkipError final : public base::errors::ErrorValue {
 public:
  StartupManifestSkipError(std::string key, std::optional<ObjectRef> ref, Error err);
  std::string Message() const override;
  std::span<const Error> Unwrap() const override;

  std::string object_key;
  std::optional<ObjectRef> object_ref;
  Error err;
};

Error NewStartupManifestSkipError(std::string key, const ObjectRef* ref, Error err);

struct CollectResult {
  CollectedManifests manifests;
  std::vector<Error> skipped;  // StartupManifestSkipError values, in candidate order
  Error err;
};

// The cancellation or deadline error when err is one or wraps one; else none.
Error StartupContextError(const Error& err);

// Every key linked from the stores, directly or through chains (50 levels), sorted ascending.
Result<std::vector<std::string>> ListManifestCandidates(const Context& ctx, WorldState& ws,
                                                        const std::vector<std::string>& stores);

// Every linked manifest, under its own manifest id, highest revision first.
CollectResult CollectStartupManifests(const Context& ctx, WorldState& ws,
                                      const std::vector<std::string>& platform_ids,
                                      const std::vector<std::string>& stores);
// Only manifests of these ids, reached through links labelled with their id or legacy links
// (empty ids dropped; with none left, as CollectStartupManifests).
CollectResult CollectStartupManifestsForManifestIDs(const Context& ctx, WorldState& ws,
                                                    std::vector<std::string> manifest_ids,
                                                    const std::vector<std::string>& platform_ids,
                                                    const std::vector<std::string>& stores);

struct LookedManifest {
  std::optional<Manifest> manifest;
  ObjectRef ref;  // the object's root ref, also on a failed read
  Error err;
};
// The manifest object at key, validated; blocks read on demand, or from local storage only.
LookedManifest LookupStartupManifestObject(const Context& ctx, WorldState& ws,
                                           std::string_view key, bool local_only);
// The manifest at ref, validated (a manifest that fails validation comes back with the error);
// "manifest object ref is empty" for an empty ref.
Result<Manifest> LookupStartupManifestObjectRef(const Context& ctx, WorldState& ws,
                                                const ObjectRef* ref, bool local_only,
                                                Manifest* decoded = nullptr);

// Operation arguments for following ref from cursor: ref's bucket replaces the cursor's, and the
// volume is cleared when the bucket changes.
db::bucket::BucketOpArgs OpArgsForRef(const db::bucket::lookup::Cursor& c, const ObjectRef* ref);
// Read-only follow that waits for the bucket: "root cursor is nil", "object ref is empty".
Result<db::bucket::lookup::Cursor> FollowObjectRefReadOnly(const Context& ctx,
                                                           const db::bucket::lookup::Cursor* c,
                                                           const ObjectRef* ref);

using CollectedList = std::vector<CollectedManifest>;
// In place; an empty set keeps nothing.
CollectedList& FilterCollectedManifestsByPlatformID(CollectedList& list,
                                                    const std::vector<std::string>& ids);
CollectedList& FilterCollectedManifestsByBuildTypes(CollectedList& list,
                                                    const std::vector<std::string>& types);
CollectedList& FilterCollectedManifestsByMinRev(CollectedList& list, uint64_t min_rev);
// One per (manifest id, platform id): the highest revision, the earliest on ties; sorted by
// manifest id, revision descending, platform id.
CollectedList FilterCollectedManifestsByLatestRev(const CollectedList& list);

// --- shared with the eligibility walk ---

// Quads with the manifest predicate from each subject key, all of them, in filter order; the
// limit starts at 64 and doubles for the filters that fill it.
Result<std::vector<std::vector<db::block::quad::Quad>>> LookupManifestGraphQuadsBatch(
    const Context& ctx, WorldState& ws, const std::vector<db::block::quad::Quad>& filters);

inline constexpr int kManifestGraphMaxLevels = 50;

}  // namespace kiln::manifest::world
