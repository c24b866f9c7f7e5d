#include "kiln/plugin/host/scheduler/watch.h"

#include <algorithm>

#include "kiln/plugin/host/scheduler/release.h"
#include "kiln/plugin/host/scheduler/selection.h"

namespace kiln::plugin::host::scheduler {

namespace mw = kiln::manifest::world;

namespace {

// Whether a collected manifest may run here: its release authorization verifies against the
// distribution's pinned release peers, unless the manifest world is local.
bool WatchRunnable(const InstanceEnv& env, const base::log::Logger& le,
                   const CollectedManifest& c) {
  manifest::ManifestRef ref;
  if (c.manifest.meta) ref.meta = *c.manifest.meta;
  ref.manifest_ref = c.manifest_ref;
  if (c.release_authorization) ref.release_authorization = *c.release_authorization;
  Error err = CheckManifestRunnable(env.conf, env.release_pins, ref);
  if (!err) return true;
  manifest::Logger(c.manifest.meta.get(), le)
      .WithField("manifest-key", c.manifest_key)
      .WithField("error", err.Message())
      .Warn("manifest refused: release authorization does not verify");
  return false;
}

}  // namespace

Result<bool> SelectWorldManifest(const Context& ctx, PluginInstance& inst,
                                 db::world::WorldState& ws, const PluginHostSetPtr& hosts) {
  const InstanceEnv& env = *inst.Env();
  const auto& ref = inst.Reference();
  const base::log::Logger& le = inst.Logger();
  const std::string& obj_key = env.conf.object_key;
  auto os = ws.GetObject(ctx, obj_key);
  if (!os) return base::errors::Fail(os.error());
  if (!*os) {
    le.Warnf("plugin host object not found: {}", obj_key);
    return false;
  }
  db::world::ReleaseObjectState(os->get());

  auto platform_hosts = PlatformHostsFor(hosts, env.conf, ref.plugin_id, inst.AssetsDemand() > 0);
  std::vector<std::string> platforms = SortedPlatformIDs(platform_hosts);
  auto got = mw::CollectStartupManifestEligibilityAtRoot(ctx, ws, ref.plugin_id,
                                                         ref.manifest_root, platforms, {obj_key});
  if (got.err) return base::errors::Fail(got.err);
  mw::EligibilityList list;
  for (auto& c : got.candidates) {
    if (!c.missing) list.push_back(std::move(c));
  }
  if (Error err = ctx.Err()) return base::errors::Fail(err);

  std::vector<CollectedManifest> selectable = mw::SelectableStartupManifests(list);
  std::vector<CollectedManifest> compatible;
  for (auto& c : selectable) {
    if (inst.IncompatibleManifest(&c.manifest_ref)) continue;
    if (!WatchRunnable(env, le, c)) continue;
    compatible.push_back(std::move(c));
  }
  if (env.rollback) env.rollback->Filter(compatible);

  mw::EligibilityList skipped;
  for (const auto& c : list) {
    if (c.Skipped()) skipped.push_back(c);
  }
  if (!skipped.empty()) {
    std::string summary = mw::SummarizeStartupManifestEligibility(skipped, 3);
    le.WithField("skipped-startup-manifest-refs", summary).Warn("skipped startup manifest refs");
    env.status->RecordPluginStatusError(ref.plugin_id, inst.KeyText(), kStageStartupRefs,
                                        base::errors::New(summary));
  } else {
    env.status->ClearPluginStatusErrorStage(ref.plugin_id, inst.KeyText(), kStageStartupRefs);
  }

  if (selectable.empty()) {
    env.status->RecordPluginManifestRecoveryStatus(ref.plugin_id, inst.KeyText(), std::nullopt,
                                                   std::nullopt, list);
    if (!ref.manifest_root.empty() || !env.conf.disable_store_manifest) {
      bool changed = inst.SetExecutePluginState(nullptr);
      if (changed) le.Debug("no manifests for plugin found in world");
      return changed;
    }
    return false;
  }
  if (compatible.empty()) {
    le.Warn("every selectable manifest is incompatible with this plugin host");
    return false;
  }

  SortWorldCandidates(compatible, platform_hosts);
  bool changed = false;
  Error err = ws.AccessWorldState(ctx, nullptr, [&](db::world::StorageCursor& cur) -> Error {
    std::string world_bucket = cur.GetOpArgs().bucket_id;
    for (auto& c : compatible) {
      if (c.manifest_ref.bucket_id.empty() && !world_bucket.empty()) {
        manifest::Logger(c.manifest.meta.get(), le)
            .Warn("bucket id in manifest root ref is empty, assuming world bucket");
        c.manifest_ref.bucket_id = world_bucket;
      }
    }
    ArgsPtr running = inst.ExecuteState();
    WorldScanResult scan = ScanWorldCandidates(compatible, platform_hosts, world_bucket,
                                               env.conf.no_copy_bucket_ids, running.get());
    env.status->RecordPluginManifestRecoveryStatus(
        ref.plugin_id, inst.KeyText(),
        scan.execute ? std::optional(scan.execute->snapshot) : std::nullopt,
        scan.download ? std::optional(scan.download->snapshot) : std::nullopt, list);
    if (scan.execute) {
      inst.Copies().SetSelection(&scan.execute->snapshot,
                                 scan.execute->snapshot.manifest_ref->bucket_id, world_bucket);
    } else {
      inst.Copies().SetSelection(nullptr, "", "");
    }
    ArgsPtr next;
    if (scan.execute) {
      auto a = std::make_shared<ExecutePluginArgs>();
      a->snapshot = scan.execute->snapshot;
      a->host = scan.execute->host;
      a->serve_assets = !a->host;
      next = std::move(a);
    }
    changed = inst.SetExecutePluginState(std::move(next));
    if (changed) le.Debug("selected download and execute manifests for plugin");
    return nullptr;
  });
  if (err) return base::errors::Fail(err);
  return changed;
}

Error WatchWorldManifests(const Context& ctx, PluginInstance& inst, db::world::WorldState& ws,
                          const PluginHostSetPtr& hosts) {
  inst.Logger().Debug("starting watch world manifests");
  for (;;) {
    auto seqno = ws.GetSeqno(ctx);
    if (!seqno) return seqno.error();
    auto sel = SelectWorldManifest(ctx, inst, ws, hosts);
    if (!sel) {
      if (Error done = ctx.Err()) return done;
      inst.Logger().WithField("error", sel.error().Message()).Warn("handler returned error");
    }
    auto next = ws.WaitSeqno(ctx, *seqno + 1);
    if (!next) return next.error();
  }
}

}  // namespace kiln::plugin::host::scheduler
