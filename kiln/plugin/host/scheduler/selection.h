// Choosing which manifest of a plugin runs, and on which host: candidates rank first by host
// class (native before script before web, a host before none), then by revision; a running
// choice stays against an equal one. Also the world scan that picks what to execute and what to
// copy into the world's bucket, the selection fingerprint, installed selections, and the guard
// against going back to a lower release revision.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/manifest/world/collect.h"
#include "kiln/manifest/world/eligibility.h"
#include "kiln/plugin/host/scheduler/hostset.h"

namespace kiln::plugin::host::scheduler {

using kiln::manifest::ManifestRef;
using kiln::manifest::ManifestSnapshot;
using kiln::manifest::world::CollectedManifest;

// A list of references handed over with a selected plugin reference.
struct InstalledManifests {
  std::vector<ManifestRef> refs;
};

// One start candidate with its fallbacks.
struct ExecutePluginArgs {
  std::optional<ManifestSnapshot> snapshot;
  PluginHostPtr host;
  bool serve_assets = false;
  std::vector<ExecutePluginArgs> fallbacks;
  std::shared_ptr<const InstalledManifests> installation;
};

// 0 native, 1 "js", 2 "web/…", 3 no host; lower is better.
int HostClass(std::string_view platform_id, const std::optional<PlatformHosts>& hosts);
int HostClassOf(std::string_view platform_id, const PluginHostPtr& host, bool has_entry);

struct ManifestCandidate {
  ManifestRef ref;
  PluginHostPtr host;
  bool has_entry = false;  // the host map has an entry for the platform (maybe hostless)

  int Class() const;
  uint64_t Rev() const { return ref.GetMeta().rev; }
  // Host class, revision, text form of the reference, platform id; a tie is not better.
  bool BetterThan(const ManifestCandidate* other) const;
  // Whether this running choice stays against next (which may be none).
  bool ShouldRemainCurrent(const ManifestCandidate* next) const;
  // Same host object and the same executable as the running args.
  bool MatchesState(const ExecutePluginArgs* running) const;
};

// The direct-fetch choice: the best, unless the running one stays against it. Null for none.
const ManifestCandidate* ChooseFetchedCandidate(const std::vector<ManifestCandidate>& cands,
                                                const ExecutePluginArgs* running);

// World candidate order: host class, higher revision, greater object-ref text first.
bool WorldCandidateBefore(const CollectedManifest& a, const CollectedManifest& b,
                          const std::optional<PlatformHosts>& hosts);
void SortWorldCandidates(std::vector<CollectedManifest>& cands,
                         const std::optional<PlatformHosts>& hosts);

struct ScanChoice {
  ManifestSnapshot snapshot;
  PluginHostPtr host;
};
struct WorldScanResult {
  std::optional<ScanChoice> execute;
  std::optional<ScanChoice> download;
};
// Over candidates in world order: the first one runnable where it lies is executed; the first
// one in another (copyable) bucket is downloaded; a running match that should remain wins.
WorldScanResult ScanWorldCandidates(const std::vector<CollectedManifest>& sorted,
                                    const std::optional<PlatformHosts>& hosts,
                                    std::string_view world_bucket,
                                    const std::vector<std::string>& no_copy_bucket_ids,
                                    const ExecutePluginArgs* running);

// Length-prefixed parts of the platform ids and of each candidate sorted by key.
std::string ManifestSelectionInputFingerprint(
    const std::vector<std::string>& platform_ids,
    const kiln::manifest::world::EligibilityList& cands);

// The references of the best platform of an installation, best first; one hostless entry when no
// reference has a host map entry.
std::vector<ExecutePluginArgs> InstalledManifestCandidates(
    const std::shared_ptr<const InstalledManifests>& inst,
    const std::optional<PlatformHosts>& hosts);

// Installed selections of one instance: the newest live one wins.
class InstalledSelections {
 public:
  // A release function that acts on its first call only.
  std::function<void()> Add(std::vector<ManifestRef> refs);
  std::shared_ptr<const InstalledManifests> Selected() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<const InstalledManifests>> selections_;
  uint64_t seq_ = 0;
};

// Remembers the highest revision of a release build run per (plugin, platform) and refuses
// candidates below it, so that a stale release (an older, perhaps vulnerable build served again)
// cannot replace a newer one that already ran. Dev builds are not guarded.
class ReleaseRollbackGuard {
 public:
  explicit ReleaseRollbackGuard(bool allow_rollback) : allow_(allow_rollback) {}
  void NoteRun(const kiln::manifest::ManifestMeta& meta);
  // False for a release meta below the highest one run on its platform (unless allowed).
  bool Allows(const kiln::manifest::ManifestMeta& meta) const;
  // Drops the candidates that Allows refuses, keeping order.
  void Filter(std::vector<CollectedManifest>& cands) const;

 private:
  const bool allow_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> highest_;
};

}  // namespace kiln::plugin::host::scheduler
