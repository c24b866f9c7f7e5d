#include "kiln/plugin/host/scheduler/selection.h"

#include <algorithm>

#include "db/bucket/objectref.h"

namespace kiln::plugin::host::scheduler {

using kiln::manifest::world::ManifestObjectRefsSameExecutable;

namespace {

void FingerprintPart(std::string& out, std::string_view part) {
  out.push_back('\0');
  out += std::to_string(part.size());
  out.push_back(':');
  out += part;
}

std::string SelRefBucket(const db::bucket::ObjectRef& ref, std::string_view world_bucket) {
  return ref.bucket_id.empty() ? std::string(world_bucket) : ref.bucket_id;
}

bool SelListed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

ManifestCandidate SelCandidateOf(const CollectedManifest& c,
                                 const std::optional<PlatformHosts>& hosts) {
  ManifestCandidate mc;
  mc.ref.meta = c.manifest.GetMeta();
  mc.ref.manifest_ref = c.manifest_ref;
  if (hosts) {
    auto it = hosts->find(c.manifest.GetMeta().platform_id);
    if (it != hosts->end()) {
      mc.host = it->second;
      mc.has_entry = true;
    }
  }
  return mc;
}

ScanChoice SelChoiceOf(const CollectedManifest& c, PluginHostPtr host) {
  ScanChoice ch;
  ch.snapshot.manifest_ref = c.manifest_ref;
  ch.snapshot.manifest = c.manifest;
  ch.host = std::move(host);
  return ch;
}

}  // namespace

int HostClassOf(std::string_view platform_id, const PluginHostPtr& host, bool) {
  if (!host) return 3;
  if (platform_id == "js") return 1;
  if (platform_id.starts_with("web/")) return 2;
  return 0;
}

int HostClass(std::string_view platform_id, const std::optional<PlatformHosts>& hosts) {
  if (!hosts) return 3;
  auto it = hosts->find(std::string(platform_id));
  if (it == hosts->end()) return 3;
  return HostClassOf(platform_id, it->second, true);
}

int ManifestCandidate::Class() const {
  return HostClassOf(ref.GetMeta().platform_id, host, has_entry);
}

bool ManifestCandidate::BetterThan(const ManifestCandidate* b) const {
  if (!b) return true;
  if (Class() != b->Class()) return Class() < b->Class();
  if (Rev() != b->Rev()) return Rev() > b->Rev();
  std::string ta = ref.MarshalProtoText(), tb = b->ref.MarshalProtoText();
  if (ta != tb) return ta > tb;
  return ref.GetMeta().platform_id > b->ref.GetMeta().platform_id;
}

bool ManifestCandidate::ShouldRemainCurrent(const ManifestCandidate* n) const {
  if (!n) return true;
  if (n->host && !host) return false;
  if (n->Class() == 0 && Class() != 0) return false;
  return Rev() >= n->Rev();
}

bool ManifestCandidate::MatchesState(const ExecutePluginArgs* r) const {
  if (!r || r->host != host || !r->snapshot) return false;
  return ManifestObjectRefsSameExecutable(r->snapshot->manifest_ref.get(), ref.manifest_ref.get());
}

const ManifestCandidate* ChooseFetchedCandidate(const std::vector<ManifestCandidate>& cands,
                                                const ExecutePluginArgs* running) {
  const ManifestCandidate* best = nullptr;
  for (const auto& c : cands) {
    if (c.BetterThan(best)) best = &c;
  }
  for (const auto& c : cands) {
    if (c.MatchesState(running)) {
      if (c.ShouldRemainCurrent(best)) return &c;
      break;
    }
  }
  return best;
}

bool WorldCandidateBefore(const CollectedManifest& a, const CollectedManifest& b,
                          const std::optional<PlatformHosts>& hosts) {
  int ca = HostClass(a.manifest.GetMeta().platform_id, hosts);
  int cb = HostClass(b.manifest.GetMeta().platform_id, hosts);
  if (ca != cb) return ca < cb;
  if (a.GetRev() != b.GetRev()) return a.GetRev() > b.GetRev();
  return a.manifest_ref.MarshalProtoText() > b.manifest_ref.MarshalProtoText();
}

void SortWorldCandidates(std::vector<CollectedManifest>& cands,
                         const std::optional<PlatformHosts>& hosts) {
  std::sort(cands.begin(), cands.end(), [&](const CollectedManifest& a, const CollectedManifest& b) {
    return WorldCandidateBefore(a, b, hosts);
  });
}

WorldScanResult ScanWorldCandidates(const std::vector<CollectedManifest>& sorted,
                                    const std::optional<PlatformHosts>& hosts,
                                    std::string_view world_bucket,
                                    const std::vector<std::string>& no_copy_bucket_ids,
                                    const ExecutePluginArgs* running) {
  WorldScanResult res;
  for (const auto& c : sorted) {
    if (!hosts) break;
    auto it = hosts->find(c.manifest.GetMeta().platform_id);
    if (it == hosts->end()) continue;
    std::string bucket = SelRefBucket(c.manifest_ref, world_bucket);
    bool no_copy = SelListed(no_copy_bucket_ids, bucket);
    bool elsewhere = bucket != world_bucket;
    if (!elsewhere && !no_copy) {
      res.execute = SelChoiceOf(c, it->second);
      break;
    }
    if (no_copy) {
      res.execute = SelChoiceOf(c, it->second);
      if (!res.download) res.download = res.execute;
      break;
    }
    if (!res.download) res.download = SelChoiceOf(c, it->second);
  }
  if (!res.execute && res.download) res.execute = res.download;
  if (!res.execute) return res;
  ManifestCandidate exec;
  exec.ref.meta = res.execute->snapshot.manifest ? res.execute->snapshot.manifest->GetMeta()
                                                 : kiln::manifest::ManifestMeta();
  exec.ref.manifest_ref = res.execute->snapshot.manifest_ref;
  exec.host = res.execute->host;
  const bool download_same =
      res.download && res.download->host == res.execute->host &&
      res.download->snapshot.manifest_ref.get() && res.execute->snapshot.manifest_ref.get() &&
      *res.download->snapshot.manifest_ref == *res.execute->snapshot.manifest_ref;
  for (const auto& c : sorted) {
    ManifestCandidate mc = SelCandidateOf(c, hosts);
    if (mc.MatchesState(running) && mc.ShouldRemainCurrent(&exec)) {
      res.execute = SelChoiceOf(c, mc.host);
      if (download_same) res.download = res.execute;
      break;
    }
  }
  return res;
}

std::string ManifestSelectionInputFingerprint(
    const std::vector<std::string>& platform_ids,
    const kiln::manifest::world::EligibilityList& cands) {
  std::string out;
  for (const auto& id : platform_ids) FingerprintPart(out, id);
  std::vector<const kiln::manifest::world::StartupManifestCandidateEligibility*> sorted;
  for (const auto& c : cands) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->object_key < b->object_key; });
  for (const auto* c : sorted) {
    FingerprintPart(out, c->object_key);
    FingerprintPart(out, c->edge_label);
    FingerprintPart(out, c->eligibility);
    FingerprintPart(out, c->reason);
    FingerprintPart(out, c->manifest_id);
    FingerprintPart(out, c->platform_id);
    FingerprintPart(out, std::to_string(c->rev));
    FingerprintPart(out, c->object_ref ? db::bucket::MarshalB58(&*c->object_ref) : "<nil>");
    FingerprintPart(out, c->manifest_ref ? c->manifest_ref->MarshalProtoText() : "<nil>");
    FingerprintPart(out, c->manifest && c->manifest->meta
                             ? kiln::manifest::MarshalB58(c->manifest->meta.get())
                             : "<nil>");
  }
  return out;
}

std::vector<ExecutePluginArgs> InstalledManifestCandidates(
    const std::shared_ptr<const InstalledManifests>& inst,
    const std::optional<PlatformHosts>& hosts) {
  std::vector<ExecutePluginArgs> out;
  if (!inst || inst->refs.empty()) return out;
  struct Ranked {
    ExecutePluginArgs args;
    std::string platform;
    int rank;
  };
  std::vector<Ranked> ranked;
  for (const auto& ref : inst->refs) {
    const std::string& platform = ref.GetMeta().platform_id;
    if (!hosts) continue;
    auto it = hosts->find(platform);
    if (it == hosts->end()) continue;
    ExecutePluginArgs a;
    a.snapshot = ManifestSnapshot();
    a.snapshot->manifest_ref = proto::runtime::OrDefault(ref.manifest_ref.get());
    a.host = it->second;
    a.serve_assets = !it->second;
    a.installation = inst;
    ranked.push_back({std::move(a), platform, HostClassOf(platform, it->second, true)});
  }
  if (ranked.empty()) {
    ExecutePluginArgs a;
    a.snapshot = ManifestSnapshot();
    a.snapshot->manifest_ref = proto::runtime::OrDefault(inst->refs[0].manifest_ref.get());
    a.installation = inst;
    out.push_back(std::move(a));
    return out;
  }
  const Ranked* best = &ranked[0];
  for (const auto& r : ranked) {
    if (r.rank < best->rank) best = &r;
  }
  const std::string best_platform = best->platform;
  for (auto& r : ranked) {
    if (r.platform == best_platform) out.push_back(std::move(r.args));
  }
  return out;
}

std::function<void()> InstalledSelections::Add(std::vector<ManifestRef> refs) {
  auto inst = std::make_shared<InstalledManifests>();
  for (auto& r : refs) inst->refs.push_back(r.CloneVT());
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = ++seq_;
    selections_[id] = inst;
  }
  auto done = std::make_shared<std::once_flag>();
  return [this, id, done] {
    std::call_once(*done, [&] {
      std::lock_guard l(mu_);
      selections_.erase(id);
    });
  };
}

std::shared_ptr<const InstalledManifests> InstalledSelections::Selected() const {
  std::lock_guard l(mu_);
  if (selections_.empty()) return nullptr;
  return selections_.rbegin()->second;
}

void ReleaseRollbackGuard::NoteRun(const kiln::manifest::ManifestMeta& meta) {
  if (!kiln::manifest::IsRelease(meta.build_type)) return;
  std::lock_guard l(mu_);
  auto& h = highest_[{meta.manifest_id, meta.platform_id}];
  h = std::max(h, meta.rev);
}

bool ReleaseRollbackGuard::Allows(const kiln::manifest::ManifestMeta& meta) const {
  if (allow_ || !kiln::manifest::IsRelease(meta.build_type)) return true;
  std::lock_guard l(mu_);
  auto it = highest_.find({meta.manifest_id, meta.platform_id});
  return it == highest_.end() || meta.rev >= it->second;
}

void ReleaseRollbackGuard::Filter(std::vector<CollectedManifest>& cands) const {
  std::erase_if(cands, [&](const CollectedManifest& c) { return !Allows(c.manifest.GetMeta()); });
}

}  // namespace kiln::plugin::host::scheduler
