#include "kiln/plugin/host/scheduler/copy.h"

#include <fmt/format.h>

#include "db/block/readahead.h"
#include "db/bucket/lookup/lookup.h"
#include "kiln/manifest/world/collect.h"
#include "kiln/manifest/world/ops.h"
#include "kiln/manifest/world/store.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;
namespace mw = kiln::manifest::world;
using db::bucket::lookup::ObjectCopyStats;

int ManifestCopyConcurrency(const Config& conf) {
  return conf.fetch_concurrency ? static_cast<int>(conf.fetch_concurrency)
                                : static_cast<int>(kDefaultFetchConcurrency);
}

namespace {

bool SnapshotsEqual(const std::shared_ptr<const ManifestSnapshot>& a,
                    const std::shared_ptr<const ManifestSnapshot>& b) {
  if (!a || !b) return !a && !b;
  return a->EqualVT(*b);
}

bool RootRefUsable(const ManifestSnapshot& snap) {
  if (!snap.manifest_ref) return false;
  const db::block::BlockRef* root = snap.manifest_ref->root_ref.get();
  return mw::BlockRefHashed(root);
}

std::vector<util::routine::Option> DownloadRoutineOptions(const Config& conf) {
  util::backoff::Backoff fetch = BuildFetchBackoff(conf);
  return {util::routine::WithBackoff(
      std::shared_ptr<util::backoff::BackOff>(util::backoff::Construct(&fetch)))};
}

// Releases what a copy attempt holds, in reverse order, on every way out.
struct CopyHolds {
  db::world::WorldStagePtr stage;
  db::world::StorageCursorPtr dst;
  std::optional<db::bucket::lookup::Cursor> src;
  ~CopyHolds() {
    if (src) src->Release();
    if (dst) dst->Release();
    if (stage) stage->Release();
  }
};

}  // namespace

ManifestDownload::ManifestDownload(std::shared_ptr<const ManifestCopyEnv> env,
                                   ManifestCopyTracker& tracker)
    : env_(std::move(env)),
      tracker_(tracker),
      routine_(SnapshotsEqual, env_->le, DownloadRoutineOptions(env_->conf)) {
  routine_.SetStateRoutine(
      [this](const Context& ctx, const std::shared_ptr<const ManifestSnapshot>& snap) -> Error {
        return ExecDownloadManifest(ctx, *snap);
      });
}

ManifestDownload::~ManifestDownload() { StopAndWait(); }

void ManifestDownload::SetContext(std::optional<Context> ctx) {
  if (ctx) {
    routine_.SetStateRoutine(
        [this](const Context& c, const std::shared_ptr<const ManifestSnapshot>& snap) -> Error {
          return ExecDownloadManifest(c, *snap);
        });
  }
  routine_.SetContext(std::move(ctx), false);
}

void ManifestDownload::StopAndWait() { StopStateRoutineAndWait(routine_); }

std::shared_ptr<const ManifestSnapshot> ManifestDownload::State() { return routine_.GetState(); }

std::string ManifestDownload::Classify(const ManifestSnapshot* snap) const {
  if (!snap) return std::string(kCopyImmediate);
  const std::string bucket = snap->manifest_ref ? snap->manifest_ref->bucket_id : std::string();
  if (!bucket.empty()) {
    for (const auto& id : env_->conf.no_copy_bucket_ids) {
      if (id == bucket) return std::string(kCopySuppressed);
    }
  }
  if (ManifestCopyGatePtr gate = env_->gate ? env_->gate() : nullptr; gate && !gate->IsReady()) {
    return std::string(kCopyAfterStartupGroupReady);
  }
  ArgsPtr exec = env_->execute_state ? env_->execute_state() : nullptr;
  if (exec && exec->snapshot && exec->snapshot->manifest_ref && snap->manifest_ref &&
      mw::ManifestObjectRefsSameExecutable(exec->snapshot->manifest_ref.get(),
                                           snap->manifest_ref.get()) &&
      !(env_->running && env_->running->GetValue())) {
    return std::string(kCopyAfterExecuteReady);
  }
  return std::string(kCopyImmediate);
}

bool ManifestDownload::SetDownloadManifestState(const std::optional<ManifestSnapshot>& snap,
                                                const std::string& destination_bucket_id) {
  if (env_->conf.disable_copy_manifest) return false;
  const std::string cls = Classify(snap ? &*snap : nullptr);
  if (snap && cls == kCopySuppressed) {
    const std::string source = snap->manifest_ref ? snap->manifest_ref->bucket_id : std::string();
    AccountingPtr rec = tracker_.SetSelection(&*snap, source, destination_bucket_id);
    auto update = routine_.SetState(nullptr);
    SetStatus(kCopyPhaseSuppressed, cls, *snap, rec, {});
    return update.changed;
  }
  auto next = snap ? std::make_shared<const ManifestSnapshot>(*snap) : nullptr;
  return routine_.SetState(std::move(next)).changed;
}

void ManifestDownload::SetStatus(std::string_view phase, const std::string& cls,
                                 const ManifestSnapshot& snap, const AccountingPtr& rec,
                                 ObjectCopyStats stats) {
  tracker_.SetStatus(std::string(phase), cls, &snap, rec, stats);
  tracker_.EmitStartupMark(rec, stats);
}

void ManifestDownload::RecordError(const Error& err) {
  if (env_->status) {
    env_->status->RecordPluginStatusError(env_->plugin_id, env_->instance_key, kStageDownload,
                                          err);
  }
}

Error ManifestDownload::CheckDownloadManifestCurrent(const Context& ctx,
                                                     const ManifestSnapshot& snap) {
  if (ctx.IsDone()) return base::context::Canceled();
  auto cur = routine_.GetState();
  if (!cur || !cur->EqualVT(snap)) return base::context::Canceled();
  return nullptr;
}

Error ManifestDownload::ExecDownloadManifest(const Context& ctx, const ManifestSnapshot& snap) {
  const Config& conf = env_->conf;
  if (conf.disable_copy_manifest || !snap.manifest_ref) return nullptr;
  if (Classify(&snap) == kCopySuppressed) return nullptr;
  Error err = [&]() -> Error {
    if (!RootRefUsable(snap)) return errors::New("manifest ref has empty root block ref");
    std::optional<manifest::ManifestMeta> meta;
    if (!conf.disable_store_manifest) {
      meta = snap.manifest ? snap.manifest->GetMeta() : manifest::ManifestMeta();
      if (Error e = manifest::Validate(&*meta, false)) {
        return errors::Wrap(e, "manifest snapshot metadata");
      }
    }
    const std::string cls = Classify(&snap);
    AccountingPtr rec = tracker_.ForExecution(&snap);
    Error e = [&]() -> Error {
      if (Error w = WaitForManifestCopyReady(ctx, cls, snap, rec)) return w;
      SetStatus(kCopyPhaseWaitingForAdmission, cls, snap, rec, {});
      const std::string key = fmt::format("kiln/plugin-manifest-copy/{}/{}",
                                          static_cast<const void*>(this),
                                          db::bucket::MarshalB58(snap.manifest_ref.get()));
      auto job = [this, snap, cls, meta](const Context& jctx) -> Error {
        Error je = CopyManifest(jctx, snap, cls, meta);
        RecordError(je);
        return je;
      };
      if (!env_->run_job) return job(ctx);
      return env_->run_job(ctx, key, job);
    }();
    if (e) SetStatus(kCopyPhaseFailed, cls, snap, rec, {});
    return e;
  }();
  RecordError(err);
  return err;
}

Error ManifestDownload::WaitForManifestCopyReady(const Context& ctx, const std::string& cls,
                                                 const ManifestSnapshot& snap,
                                                 const AccountingPtr& rec) {
  if (cls == kCopyImmediate || cls == kCopySuppressed) return nullptr;
  if (cls == kCopyAfterExecuteReady) {
    SetStatus(kCopyPhaseWaitingForRunning, cls, snap, rec, {});
    if (!env_->running) return nullptr;
    auto got = env_->running->WaitValue(ctx);
    return got ? nullptr : got.error();
  }
  if (cls == kCopyAfterStartupGroupReady) {
    SetStatus(kCopyPhaseWaitingForStartupGroup, cls, snap, rec, {});
    ManifestCopyGatePtr gate = env_->gate ? env_->gate() : nullptr;
    return gate ? gate->WaitReady(ctx) : nullptr;
  }
  return errors::Errorf("unknown manifest copy class: \"{}\"", cls);
}

Error ManifestDownload::CopyManifest(const Context& ctx, const ManifestSnapshot& snap,
                                     const std::string& cls,
                                     const std::optional<manifest::ManifestMeta>& meta) {
  AccountingPtr rec = tracker_.ForExecution(&snap);
  ObjectCopyStats stats;
  Error err = [&]() -> Error {
    if (Error e = CheckDownloadManifestCurrent(ctx, snap)) return e;
    SetStatus(kCopyPhaseCopying, cls, snap, rec, {});

    auto ws = env_->world_state(ctx);
    if (!ws) return ws.error();
    CopyHolds holds;
    auto stage = (*ws)->StageWorldState(ctx);
    if (!stage) return stage.error();
    holds.stage = *stage;
    auto dst = holds.stage->BuildStorageCursor(ctx);
    if (!dst) return dst.error();
    holds.dst = *dst;
    auto src = mw::FollowObjectRefReadOnly(ctx, holds.dst.get(), snap.manifest_ref.get());
    if (!src) return src.error();
    holds.src.emplace(std::move(*src));

    const std::string world_bucket = holds.dst->GetOpArgs().bucket_id;
    const std::string source_bucket = holds.src->GetOpArgs().bucket_id;
    rec = tracker_.UpdateBuckets(rec, source_bucket, world_bucket);
    env_->le.Infof("copying manifest DAG from bucket {} to {}", source_bucket, world_bucket);

    const Context copy_ctx = db::block::WithReadAhead(ctx, kCopyReadAheadBytes);
    const int concurrency = ManifestCopyConcurrency(env_->conf);
    db::bucket::lookup::ObjectCopyResult copied =
        env_->materialize
            ? env_->materialize(copy_ctx, *holds.dst, *holds.src, concurrency)
            : db::bucket::lookup::CopyObjectToBucketWithStats(copy_ctx, *holds.dst, *holds.src,
                                                              manifest::NewManifestBlock,
                                                              concurrency, false, nullptr);
    stats = copied.stats;
    if (!copied.err && !copied.ref) copied.err = errors::New("copy gave no object ref");
    if (copied.err) return errors::Wrap(copied.err, "copy manifest block DAG");
    if (Error e = CheckDownloadManifestCurrent(ctx, snap)) return e;

    if (!env_->conf.disable_store_manifest) {
      manifest::ManifestRef local;
      if (meta) local.meta = *meta;
      local.manifest_ref = *copied.ref;
      const std::string key = manifest::NewManifestArtifactKey(&*copied.ref);
      if (Error e = mw::ExStoreManifestOp(ctx, **ws, env_->peer_id, key, local,
                                          {env_->conf.object_key})) {
        return errors::Wrap(e, "store local manifest ref");
      }
    }
    auto durable = (*ws)->Sync(ctx);
    if (!durable) return errors::Wrap(durable.error(), "sync local manifest blocks");
    if (*durable && !holds.dst->GetTransformer()) {
      stats.DestinationDurableBytes = stats.LogicalSourceBytes;
      stats.DestinationDurableBytesKnown = true;
    }
    SetStatus(kCopyPhaseDone, cls, snap, rec, stats);
    env_->le.Info("manifest download complete");
    return nullptr;
  }();
  if (err) SetStatus(kCopyPhaseFailed, cls, snap, rec, stats);
  return err;
}

BucketMountWake::BucketMountWake(Context ctx,
                                 std::shared_ptr<bus::directive::DirectiveController> bus,
                                 std::function<void()> wake)
    : ctx_(std::move(ctx)), bus_(std::move(bus)), wake_(std::move(wake)) {}

Error BucketMountWake::Watch(const mw::EligibilityList& candidates) {
  for (const auto& c : candidates) {
    const std::string& id = c.unmounted_bucket_id;
    if (id.empty() || watched_.contains(id)) continue;
    watched_.insert(id);
    std::function<void()> wake = wake_;
    auto handler = bus::directive::NewCallbackHandler(
        [wake](const std::shared_ptr<const bus::directive::AttachedValue>&) {
          if (wake) wake();
        },
        nullptr, nullptr);
    auto added = bus_->AddDirective(ctx_, db::bucket::lookup::NewBuildBucketLookup(id), handler);
    if (!added) return added.error();
    bus::directive::ReferencePtr held = added->reference;
    (void)base::context::AfterFunc(ctx_, [held] { held->Release(); });
  }
  return nullptr;
}

}  // namespace kiln::plugin::host::scheduler
