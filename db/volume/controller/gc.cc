// The GC sweep of a running volume: one collection per sweep interval, a full block pass on the
// collector's schedule (kept in the volume), an immediate one when the volume enters its disk
// reserve, and a report of what each collection did.
#include "db/volume/controller/gc.h"

#include <cstdlib>

#include "base/log/duration.h"
#include "base/task/task.h"
#include "base/timer/timer.h"
#include "db/block/gc/keys.h"
#include "db/block/gc/mark.h"
#include "db/block/gc/refgraph.h"
#include "db/block/readstats.h"
#include "db/kvtx/runner.h"
#include "db/volume/capability.h"
#include "db/volume/controller/controller.h"

namespace db::volume::controller {

namespace errors = base::errors;
using base::log::FormatDuration;

// --- the schedule ---------------------------------------------------------------------------

Result<SystemTime> ReadGcSchedule(const Context& ctx, Volume& vol) {
  auto acc = vol.AccessObjectStore(ctx, kGcScheduleStoreID, nullptr);
  if (!acc) return errors::Fail(acc.error());
  SystemTime out{};
  Error err =
      kvtx::RunTransaction(ctx, *acc->store, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
        out = SystemTime{};
        auto v = tx.Get(c, kGcScheduleKey);
        if (!v) return v.error();
        if (!*v) return nullptr;
        GcSchedule sched;
        if (Error e = sched.UnmarshalVT(**v)) return e;
        if (sched.next_block_pass) {
          out = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
              std::chrono::seconds(sched.next_block_pass->seconds) +
              std::chrono::nanoseconds(sched.next_block_pass->nanos)));
        }
        return nullptr;
      });
  if (acc->release) acc->release();
  if (err) return errors::Fail(err);
  return out;
}

Error WriteGcSchedule(const Context& ctx, Volume& vol, SystemTime next_block_pass) {
  GcSchedule sched;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next_block_pass.time_since_epoch())
                .count();
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  if (nanos < 0) {
    --secs;
    nanos += 1000000000;
  }
  auto& ts = sched.next_block_pass.emplace();
  ts.seconds = secs;
  ts.nanos = static_cast<int32_t>(nanos);
  std::string encoded = sched.MarshalVT();
  auto acc = vol.AccessObjectStore(ctx, kGcScheduleStoreID, nullptr);
  if (!acc) return acc.error();
  Error err = kvtx::RunTransaction(
      ctx, *acc->store, true,
      [&](const Context& c, kvtx::Tx& tx) -> Error { return tx.Set(c, kGcScheduleKey, encoded); });
  if (acc->release) acc->release();
  return err;
}

void ScheduleFirstBlockPass(block::gc::Collector& col, std::chrono::nanoseconds interval,
                            SystemTime stored, SystemTime now_sys,
                            block::gc::Clock::time_point now) {
  block::gc::Clock::time_point first{};
  if (stored != SystemTime{}) {
    auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(stored - now_sys);
    first = now + std::max(ahead, 5 * interval);
  }
  col.SetMarkInterval(15 * interval, first);
}

// --- the sweep ------------------------------------------------------------------------------

namespace {

SystemTime ToSystem(block::gc::Clock::time_point t) {
  auto now = block::gc::Clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<SystemTime::duration>(t - now);
}

// Reports each entry into the disk reserve once, and again only after the volume left it.
class ReserveWatch {
 public:
  explicit ReserveWatch(HealthWatcher* hw) : hw_(hw) {}
  std::pair<base::wait::WaitCh, bool> Entered() {
    if (!hw_) return {base::wait::WaitCh(), false};
    auto [health, changed] = hw_->GetHealthSnapshotWithWait();
    bool reserve = health.write_state == VOLUME_WRITE_STATE_RESERVE;
    bool entered = reserve && !in_;
    in_ = reserve;
    return {changed, entered};
  }

 private:
  HealthWatcher* hw_;
  bool in_ = false;
};

// A resettable one-shot timer whose firing closes a wait channel.
class SweepTimer {
 public:
  ~SweepTimer() { t_.Stop(); }
  void Reset(std::chrono::nanoseconds d) {
    t_.Stop();
    fired_ = base::wait::WaitCh::Make();
    t_ = base::timer::AfterFunc(d, [ch = fired_] { ch.Close(); });
  }
  const base::wait::WaitCh& Fired() const { return fired_; }

 private:
  base::wait::WaitCh fired_ = base::wait::WaitCh::Make();
  base::timer::Timer t_;
};

void ReportCollection(const base::log::Logger& le, const block::gc::Stats& st) {
  bool minor = st.MinorPasses > 0;
  bool pass = st.BlockPasses > 0 || minor;
  if (st.UnreferencedNodeCount > 0 || pass) {
    base::log::Logger l = le;
    if (minor) l = l.WithField("minor", true).WithField("young", st.YoungBlocks);
    if (pass) {
      l = l.WithField("roots", st.MarkRoots)
              .WithField("owners", block::gc::FormatOwners(st.MarkOwners))
              .WithField("rescued", st.RescuedNodes)
              .WithField("absent", st.AbsentBlocks)
              .WithField("sweep-longest-tx", FormatDuration(st.SweepLongestTx))
              .WithField("sweep-longest-rescue", FormatDuration(st.SweepLongestRescue));
    }
    l.WithField("swept", st.NodesSwept)
        .WithField("candidates", st.Candidates)
        .WithField("live", st.LiveNodes)
        .WithField("unreached", st.UnreachedBlocks)
        .WithField("blocks-swept", st.BlocksSwept)
        .WithField("mark-duration", FormatDuration(st.MarkDuration))
        .WithField("mark-scans", st.MarkScans)
        .WithField("mark-longest-read", FormatDuration(st.MarkLongestRead))
        .WithField("more", st.More)
        .WithField("duration", FormatDuration(st.Duration))
        .Info("gc sweep completed");
  }
  if (!st.MinorStopped.empty()) {
    le.WithField("reason", st.MinorStopped)
        .Warn("gc minor passes stopped until a block pass promotes");
  }
  if (st.SweepLongestTx.count() > 499999999) {
    le.WithField("tx", FormatDuration(st.SweepLongestTx))
        .WithField("rescue", FormatDuration(st.SweepLongestRescue))
        .WithField("sweep", FormatDuration(st.SweepLongestTx - st.SweepLongestRescue))
        .Warn("slow sweep transaction");
  }
}

std::string JoinIRIs(const std::vector<std::string>& nodes) {
  std::string out;
  for (const auto& n : block::gc::FormatIRIs(nodes)) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Logs who owns the blocks of unknown references; runs in a task of its own.
void TraceUnknown(const Context& ctx, const base::log::Logger& le,
                  std::shared_ptr<block::gc::OwnerTracer> graph, std::vector<std::string> sample) {
  auto start = std::chrono::steady_clock::now();
  auto traces = graph->TraceOwners(ctx, sample, 64);
  if (!traces) {
    if (!ctx.IsDone()) le.WithError(traces.error()).Warn("gc trace of unknown blocks failed");
    return;
  }
  for (const auto& t : *traces) {
    base::log::Logger l =
        le.WithField("block", block::gc::FormatIRI(t.Block))
            .WithField("owner", block::gc::FormatIRI(t.Owner))
            .WithField("depth", t.Path.size())
            .WithField("dur", FormatDuration(std::chrono::steady_clock::now() - start));
    if (!t.Path.empty()) l = l.WithField("top", block::gc::FormatIRI(t.Path.front()));
    if (t.Path.size() >= 2)
      l = l.WithField("namer", block::gc::FormatIRI(t.Path[t.Path.size() - 2]));
    l.Warn("gc traced a block of unknown references");
  }
}

}  // namespace

Error Controller::RunGCSweep(const Context& run_ctx) {
  if (const char* v = std::getenv("CINDERMOOR_BLOCK_GC"); v && std::string_view(v) == "off") {
    le_.Info("gc sweep held by CINDERMOOR_BLOCK_GC=off; reference tracking stays on");
    return nullptr;
  }
  auto parsed = ParseGCIntervalDur(conf_.get());
  std::chrono::nanoseconds interval = kDefaultGCInterval;
  if (!parsed) {
    le_.WithError(parsed.error()).Warn("invalid gc_interval_dur, using default");
  } else {
    interval = *parsed;
  }
  if (interval.count() == 0) {
    le_.Debug("gc disabled (interval=0)");
    return nullptr;
  }
  auto got = GetVolume(run_ctx);
  if (!got) return got.error();
  VolumePtr vol = *got;
  if (dynamic_cast<const GCDelegator*>(vol.get())) {
    le_.Debug("volume delegates gc, sweep disabled");
    return nullptr;
  }
  block::gc::RefGraphPtr graph = vol->GetRefGraph();
  if (!graph) {
    le_.Debug("volume has no ref graph, gc sweep disabled");
    return nullptr;
  }
  const Context ctx = block::WithReadClass(run_ctx, block::kReadClassBackground);
  const base::log::Logger le = le_.WithField("volume-id", vol->GetID());
  block::gc::Collector col(graph, vol);

  auto stored = ReadGcSchedule(ctx, *vol);
  if (!stored) {
    if (ctx.IsDone()) return ctx.Err();
    le.WithError(stored.error()).Warn("gc schedule unreadable, scheduling the block pass from now");
    stored = SystemTime{};
  }
  ScheduleFirstBlockPass(col, interval, *stored, std::chrono::system_clock::now(),
                         block::gc::Clock::now());
  le.WithField("interval", FormatDuration(interval)).Debug("gc sweep routine started");
  SweepTimer timer;
  timer.Reset(interval);
  ReserveWatch reserve(dynamic_cast<HealthWatcher*>(vol.get()));
  auto* reaper = dynamic_cast<RootPinReaper*>(vol.get());
  auto* maintainer = dynamic_cast<StorageMaintainer*>(vol.get());
  auto tracer = std::dynamic_pointer_cast<block::gc::OwnerTracer>(graph);
  bool traced = false;

  for (;;) {
    auto [changed, entered] = reserve.Entered();
    if (entered) {
      le.Warn("volume below its disk reserve, collecting now");
      col.SetMarkInterval(15 * interval, block::gc::Clock::now());
      timer.Reset(std::chrono::nanoseconds(0));
    }
    std::vector<base::wait::Case> cases = {timer.Fired().OnClosed(), ctx.OnDone()};
    if (!changed.IsNull()) cases.push_back(changed.OnClosed());
    int which = base::wait::Select(cases);
    if (which == 1) return ctx.Err();
    if (which == 2) continue;

    if (reaper) {
      if (Error e = reaper->ReapRootPins(ctx)) return e;
    }
    auto [st, err] = col.Collect(ctx, true, interval);
    if (err) {
      if (ctx.IsDone()) return ctx.Err();
      le.WithError(err).Warn("gc sweep failed");
      timer.Reset(interval);
      continue;
    }
    ReportCollection(le, st);
    if (st.UnknownBlocks > 0) {
      le.WithField("unknown", st.UnknownBlocks)
          .WithField("sample", JoinIRIs(st.UnknownSample))
          .WithField("named-by", JoinIRIs(st.UnknownNamers))
          .WithField("blocks-swept", st.BlocksSwept)
          .Warn("gc block pass reached blocks of unknown references and stopped sweeping");
      if (tracer && !st.UnknownSample.empty() && !traced) {
        traced = true;
        base::task::Start([ctx, le, tracer, sample = st.UnknownSample] {
          TraceUnknown(ctx, le, tracer, sample);
        });
      }
    }
    if (st.BlockPasses > 0) {
      if (Error e = WriteGcSchedule(ctx, *vol, ToSystem(col.NextMark())); e && !ctx.IsDone()) {
        le.WithError(e).Warn("gc schedule not saved");
      }
    }
    if ((st.NodesSwept > 0 || st.BlocksSwept > 0) && maintainer) {
      if (Error e = maintainer->Maintenance(ctx); e && !ctx.IsDone()) {
        le.WithError(e).Warn("storage maintenance failed");
      }
    }
    timer.Reset(st.More ? std::chrono::nanoseconds(0) : interval);
  }
}

}  // namespace db::volume::controller
