// Health sizes, the disk reserve, storage statistics and flows of the block volume.
#include "base/task/task.h"
#include "base/timer/timer.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;

namespace {

constexpr auto kHealthTick = std::chrono::seconds(1);
constexpr auto kRemeasureAfter = std::chrono::nanoseconds(29'999'999'999);
constexpr uint64_t kMinHealthStep = 1 << 20;

void SetTimestamp(::proto::wkt::Timestamp& ts, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  ts.seconds = secs;
  ts.nanos = static_cast<int32_t>(nanos);
}

}  // namespace

Error Volume::CheckReserve(const Context& ctx, uint64_t n) {
  if (reserved_.load() && !volume::IsReserveExempt(ctx)) {
    uint64_t free = 0, reserve = 0;
    health_bcast_.HoldLock([&](auto, auto) {
      free = sizes_.FreeDiskBytes;
      reserve = sizes_.ReserveBytes;
    });
    return errors::Wrapf(ErrBelowReserve(), "disk reserve of {} bytes, {} bytes free", reserve,
                         free);
  }
  if (n > 0) {
    uint64_t total = written_bytes_.fetch_add(n) + n;
    if (total >= health_due_at_.load()) WakeHealth();
  }
  return nullptr;
}

void Volume::WakeHealth() {
  std::lock_guard lk(wake_mu_);
  if (health_sizes_) health_wake_.Close();
}

void Volume::WakeStats() {
  stats_bcast_.HoldLock([](auto broadcast, auto) { broadcast(); });
}

void Volume::SetPhase(VolumeGCPhase phase) {
  health_bcast_.HoldLock([&](auto broadcast, auto) {
    if (phase_ == phase) return;
    phase_ = phase;
    phase_start_ = std::chrono::system_clock::now();
    broadcast();
  });
}

void Volume::SetHealthSizes(HealthSizesFn fn) {
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  {
    std::lock_guard lk(wake_mu_);
    health_sizes_ = std::move(fn);
  }
  health_cancel_ = std::move(cancel);
  health_done_ = base::wait::WaitCh::Make();
  base::task::Start([this, ctx] {
    HealthLoop(ctx);
    health_done_->Close();
  });
}

void Volume::Measure(const Context& ctx) {
  auto sizes = health_sizes_(ctx);
  if (!sizes) return;
  health_bcast_.HoldLock([&](auto broadcast, auto) {
    sizes_at_ = std::chrono::system_clock::now();
    sizes_ = *sizes;
    uint64_t r = sizes->ReserveBytes, f = sizes->FreeDiskBytes;
    bool below = r != 0 && (f < r || (reserve_ && f < r + r / 4));
    reserve_ = below;
    reserved_.store(below);
    broadcast();
  });
}

void Volume::HealthLoop(const Context& ctx) {
  bool measure = true;
  std::chrono::steady_clock::time_point last{};
  bool measured = false;
  for (;;) {
    if (measure) {
      if (reserved_.load() && reserve_release_) (void)reserve_release_(ctx);
      uint64_t b = written_bytes_.load();
      std::chrono::system_clock::time_point before;
      health_bcast_.HoldLock([&](auto, auto) { before = sizes_at_; });
      Measure(ctx);
      HealthSizes now;
      bool ok = false;
      health_bcast_.HoldLock([&](auto, auto) {
        ok = sizes_at_ != before;
        now = sizes_;
      });
      if (ok) {
        uint64_t headroom = now.FreeDiskBytes - std::min(now.FreeDiskBytes, now.ReserveBytes);
        health_due_at_.store(b + std::max(headroom / 8, kMinHealthStep));
        last = std::chrono::steady_clock::now();
        measured = true;
      }
    }
    base::wait::WaitCh tick = base::wait::WaitCh::Make();
    auto timer = base::timer::AfterFunc(kHealthTick, [tick] { tick.Close(); });
    base::wait::WaitCh wake;
    {
      std::lock_guard lk(wake_mu_);
      wake = health_wake_;
    }
    int which = base::wait::Select({wake.OnClosed(), tick.OnClosed(), ctx.OnDone()});
    timer.Stop();
    if (which == 2) return;
    if (which == 0) {
      std::lock_guard lk(wake_mu_);
      if (health_wake_ == wake) health_wake_ = base::wait::WaitCh::Make();
      measure = true;
      continue;
    }
    measure = reserved_.load() || !measured ||
              std::chrono::steady_clock::now() - last > kRemeasureAfter;
  }
}

std::pair<VolumeHealth, base::wait::WaitCh> Volume::GetHealthSnapshotWithWait() {
  VolumeHealth h;
  base::wait::WaitCh ch;
  health_bcast_.HoldLock([&](auto, auto get_wait) {
    h.volume_id = volume_id_;
    h.gc_phase = phase_;
    SetTimestamp(h.gc_phase_start.emplace(), phase_start_);
    h.write_state = reserve_ ? VOLUME_WRITE_STATE_RESERVE : VOLUME_WRITE_STATE_WRITABLE;
    if (sizes_at_ != std::chrono::system_clock::time_point{}) {
      h.sizes_known = true;
      SetTimestamp(h.sizes_at.emplace(), sizes_at_);
      h.file_bytes = sizes_.FileBytes;
      h.live_value_bytes = sizes_.LiveValueBytes;
      h.free_disk_bytes = sizes_.FreeDiskBytes;
      h.reserve_bytes = sizes_.ReserveBytes;
    }
    ch = get_wait();
  });
  return {std::move(h), std::move(ch)};
}

Result<StorageStats> Volume::GetStorageStats(const Context& ctx) {
  if (!stats_fn_) return StorageStats();
  return stats_fn_(ctx);
}

Result<std::pair<StorageStats, base::wait::WaitCh>> Volume::GetStorageStatsSnapshotWithWait(
    const Context& ctx) {
  base::wait::WaitCh ch;
  stats_bcast_.HoldLock([&](auto, auto get_wait) { ch = get_wait(); });
  auto st = GetStorageStats(ctx);
  if (!st) return errors::Fail(st.error());
  return std::pair{std::move(*st), std::move(ch)};
}

VolumeFlows Volume::GetFlows() {
  VolumeFlows f;
  f.VolumeID = volume_id_;
  f.DeadlistsChecked = deadlists_checked_.load();
  f.DeadlistLivePages = deadlist_live_pages_.load();
  f.DeadlistLeakedPages = deadlist_leaked_pages_.load();
  f.DeadlistCountUnderflows = deadlist_count_underflows_.load();
  f.RevivedPuts = revived_puts_.load();
  for (size_t i = 0; i < puts_.size(); ++i) {
    f.Puts.push_back({std::string(kPutPathNames[i]), puts_[i].blocks.load(),
                      puts_[i].bytes.load(), puts_[i].existing.load(), puts_[i].refused.load()});
  }
  if (storage_flows_) storage_flows_(f);
  return f;
}

}  // namespace db::volume::common::kvtx
