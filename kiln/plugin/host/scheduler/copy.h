// Copying a selected manifest's blocks into the bucket of the scheduler's world.
//
// The world watch names, besides the manifest to execute, one to download: a manifest whose
// blocks lie in another bucket. Its download routine decides whether and when the copy may start
// (at once, after the start-up group is ready, or after the plugin running the same build is up),
// runs each copy attempt as a background job, records the local copy as a manifest of the world
// linked from the plugin host object, and makes the written blocks and the world head durable.
// The progress is published as the instance's copy status.
//
//   ManifestDownload dl(env, inst->Copies());
//   dl.SetContext(ctx);
//   dl.SetDownloadManifestState(snapshot, world_bucket_id);   // none stops it
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "db/background/background.h"
#include "db/bucket/lookup/copy.h"
#include "kiln/manifest/world/eligibility.h"
#include "kiln/plugin/host/scheduler/copyacct.h"
#include "kiln/plugin/host/scheduler/fetch.h"
#include "util/routine/state_routine.h"

namespace kiln::plugin::host::scheduler {

// When a copy may start.
inline constexpr std::string_view kCopyImmediate = "immediate";
inline constexpr std::string_view kCopySuppressed = "suppressed";
inline constexpr std::string_view kCopyAfterStartupGroupReady = "after-startup-group-ready";
inline constexpr std::string_view kCopyAfterExecuteReady = "after-execute-ready";

// Phases of the copy status.
inline constexpr std::string_view kCopyPhaseSuppressed = "suppressed";
inline constexpr std::string_view kCopyPhaseWaitingForStartupGroup = "waiting-for-startup-group";
inline constexpr std::string_view kCopyPhaseWaitingForRunning = "waiting-for-running";
inline constexpr std::string_view kCopyPhaseWaitingForAdmission = "waiting-for-admission";
inline constexpr std::string_view kCopyPhaseCopying = "copying";
inline constexpr std::string_view kCopyPhaseDone = "done";
inline constexpr std::string_view kCopyPhaseFailed = "failed";

// Source reads of a copy are hinted this far ahead.
inline constexpr int64_t kCopyReadAheadBytes = 10'485'760;

// Ready once the start-up group of plugins has settled.
class ManifestCopyGate {
 public:
  virtual ~ManifestCopyGate() = default;
  virtual bool IsReady() const = 0;
  // Returns once ready, or ctx's error.
  virtual Error WaitReady(const Context& ctx) = 0;
};
using ManifestCopyGatePtr = std::shared_ptr<ManifestCopyGate>;

// Copies the graph under src into dst's bucket: the new object ref there and the statistics.
using ManifestCopier = std::function<db::bucket::lookup::ObjectCopyResult(
    const Context& ctx, const db::bucket::lookup::Cursor& dst,
    const db::bucket::lookup::Cursor& src, int concurrency)>;
// Runs fn as the background job key until it succeeds (or ctx ends).
using JobRunFn =
    std::function<Error(const Context& ctx, const std::string& key, db::background::JobFunc fn)>;

// What a plugin instance's download uses of its instance and its scheduler.
struct ManifestCopyEnv {
  Config conf;
  std::string plugin_id;
  std::string instance_key;
  base::log::Logger le;
  db::world::PeerID peer_id;
  WorldStateWaitFn world_state;
  std::shared_ptr<StatusTable> status;
  // The scheduler's gate; none until set.
  std::function<ManifestCopyGatePtr()> gate;
  // The instance's execute state and running plugin.
  std::function<ArgsPtr()> execute_state;
  std::shared_ptr<::util::ccontainer::Watchable<RunningPluginPtr>> running;
  // The materializer's copy (materialize.h) when materializer_plugin_id is set; none: the
  // bucket lookup's object copy.
  ManifestCopier materialize;
  JobRunFn run_job;
};

// The fetch_concurrency of a copy: 2 when unset.
int ManifestCopyConcurrency(const Config& conf);

class ManifestDownload {
 public:
  // tracker (the instance's) must outlive this object.
  ManifestDownload(std::shared_ptr<const ManifestCopyEnv> env, ManifestCopyTracker& tracker);
  // Stops the routine and waits until its run has returned.
  ~ManifestDownload();

  // Starts (a context) or stops (none) the download routine.
  void SetContext(std::optional<Context> ctx);
  // Stops the routine and waits until its run has returned; SetContext starts it again.
  void StopAndWait();

  std::string Classify(const ManifestSnapshot* snap) const;
  // Sets the snapshot to download (none stops it); whether the routine's state changed. A
  // snapshot in a no-copy bucket publishes "suppressed" and stops the routine instead.
  bool SetDownloadManifestState(const std::optional<ManifestSnapshot>& snap,
                                const std::string& destination_bucket_id);
  std::shared_ptr<const ManifestSnapshot> State();

  // The routine's body for one snapshot.
  Error ExecDownloadManifest(const Context& ctx, const ManifestSnapshot& snap);
  // One copy attempt, run inside the background job.
  Error CopyManifest(const Context& ctx, const ManifestSnapshot& snap, const std::string& cls,
                     const std::optional<manifest::ManifestMeta>& meta);
  // None while snap is still the routine's state and ctx lives; else the cancellation error.
  Error CheckDownloadManifestCurrent(const Context& ctx, const ManifestSnapshot& snap);

 private:
  Error WaitForManifestCopyReady(const Context& ctx, const std::string& cls,
                                 const ManifestSnapshot& snap, const AccountingPtr& rec);
  void SetStatus(std::string_view phase, const std::string& cls, const ManifestSnapshot& snap,
                 const AccountingPtr& rec, db::bucket::lookup::ObjectCopyStats stats);
  void RecordError(const Error& err);

  const std::shared_ptr<const ManifestCopyEnv> env_;
  ManifestCopyTracker& tracker_;
  ::util::routine::StateRoutineContainer<std::shared_ptr<const ManifestSnapshot>> routine_;
};

// Wakes a world manifest watch run when the bucket of a candidate that is not mounted yet
// becomes known. Each bucket id is watched once per run; the watches end with ctx.
class BucketMountWake {
 public:
  BucketMountWake(Context ctx, std::shared_ptr<bus::directive::DirectiveController> bus,
                  std::function<void()> wake);
  // Called from the watch run's own task only.
  Error Watch(const kiln::manifest::world::EligibilityList& candidates);
  size_t Watched() const { return watched_.size(); }

 private:
  const Context ctx_;
  const std::shared_ptr<bus::directive::DirectiveController> bus_;
  const std::function<void()> wake_;
  std::set<std::string> watched_;
};

}  // namespace kiln::plugin::host::scheduler
