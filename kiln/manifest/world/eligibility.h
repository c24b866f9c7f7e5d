// Which stored manifests may start a plugin: a walk of the manifest graph below the stores that
// classifies every reached object into one of five states with a reason, one-line summaries,
// the selectable manifests best first, and unlinking of manifests whose blocks are gone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiln/manifest/world/collect.h"

namespace kiln::manifest::world {

using StartupManifestEligibility = std::string_view;
inline constexpr std::string_view kEligible = "eligible";
inline constexpr std::string_view kCompatibleLegacy = "compatible-legacy";
inline constexpr std::string_view kIgnored = "ignored";
inline constexpr std::string_view kQuarantined = "quarantined";
inline constexpr std::string_view kUnsafe = "unsafe";

struct StartupManifestCandidateEligibility {
  std::string object_key;
  std::string edge_label;  // IRI of the manifest id, or empty
  std::string eligibility;
  std::string reason;
  // A direct manifest whose read failed because a block is missing.
  bool missing = false;
  std::string manifest_id;
  std::string platform_id;
  uint64_t rev = 0;
  std::optional<Manifest> manifest;
  // The reference object's own ref (references only).
  std::optional<ObjectRef> object_ref;
  // Where the manifest lies.
  std::optional<ObjectRef> manifest_ref;
  // The bucket of manifest_ref when reading it failed with "bucket not found".
  std::string unmounted_bucket_id;

  bool Selectable() const { return eligibility == kEligible || eligibility == kCompatibleLegacy; }
  bool Skipped() const { return eligibility == kUnsafe || eligibility == kQuarantined; }
  // "<key> <state> <reason> manifest_id=.. platform_id=.. rev=.. bucket=.. root=..".
  std::string Summary() const;
};

using EligibilityList = std::vector<StartupManifestCandidateEligibility>;

struct ManifestGraphEdge {
  std::string from, to, label;
};
struct ManifestGraph {
  std::vector<ManifestGraphEdge> edges;
  std::vector<std::string> reached;
};
// The walk: links labelled with the manifest id's IRI or empty, each object expanded once, at most
// 50 levels.
Result<ManifestGraph> CollectStartupManifestGraph(const Context& ctx, WorldState& ws,
                                                  std::string_view manifest_id,
                                                  const std::vector<std::string>& roots);

struct EligibilityResult {
  EligibilityList candidates;
  Error err;
};
// Every reached object in walk order; with a manifest root (the text form of a block hash) only
// the objects whose root block has that hash.
EligibilityResult CollectStartupManifestEligibilityAtRoot(
    const Context& ctx, WorldState& ws, std::string_view manifest_id,
    std::string_view manifest_root, const std::vector<std::string>& platform_ids,
    const std::vector<std::string>& stores);

// The summaries of the first limit candidates joined with "; ", then "; +N more"; a negative
// limit or one above the count lists all.
std::string SummarizeStartupManifestEligibility(const EligibilityList& cands, int64_t limit);

// Eligible and compatible-legacy manifests, higher revision first, then by the text form of the
// manifest ref.
std::vector<CollectedManifest> SelectableStartupManifests(const EligibilityList& cands);

// Removes the stores' links to every candidate marked missing and deletes it once nothing links
// it any more. Needs a writable world state.
Result<std::vector<std::string>> UnlinkMissingStartupManifests(
    const Context& ctx, WorldState& ws, const EligibilityList& cands,
    const std::vector<std::string>& stores);

}  // namespace kiln::manifest::world
