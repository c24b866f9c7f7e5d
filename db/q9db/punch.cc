// Giving space back to the file system (hole punching and truncation) and the size and space
// reports.
#include <bit>

#include "base/task/task.h"
#include "db/q9db/db.h"
#include "db/q9db/flusher.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

void DB::SetSpace(std::unique_ptr<Space> sp) {
  std::lock_guard l(sp_mtx_);
  sp_ = std::move(sp);
  if (sp_) sp_id_++;
}

Error DB::Punch() {
  if (!opts_.single_process || closing_.load()) return PunchNow();
  StartPunch();
  return TruncateFile();
}

Error DB::PunchNow() {
  uint64_t end = sp_->end();
  for (const Run& r : sp_->Drain()) {
    if (r.start >= end) continue;
    uint64_t n = std::min(r.n, end - r.start);
    p_->cache().Drop(r.start, n);
    if (Error e = s_->Punch(PageOff(r.start), PageOff(n))) return e;
  }
  return TruncateFile();
}

void DB::StartPunch() {
  if (punching_.load()) return;
  punching_ = true;
  uint64_t end = sp_->end();
  std::vector<Run> runs;
  for (Run r : sp_->Drain()) {
    if (r.start >= end) continue;
    r.n = std::min(r.n, end - r.start);
    p_->cache().Drop(r.start, r.n);
    sp_->Take(r);
    sp_->AddReserved(r);
    runs.push_back(r);
  }
  if (runs.empty()) {
    punching_ = false;
    return;
  }
  bcast_.HoldLock([&](auto, auto) { tasks_++; });
  base::task::Start([this, id = sp_id_, runs = std::move(runs)]() mutable {
    RunPunch(id, std::move(runs));
    bcast_.HoldLock([&](auto broadcast, auto) {
      tasks_--;
      broadcast();
    });
  });
}

void DB::RunPunch(uint64_t id, std::vector<Run> runs) {
  size_t done = 0;
  Error err;
  for (; done < runs.size(); done++) {
    if ((err = PunchRun(id, runs[done]))) break;
  }
  if (Lock(base::context::Background())) {
    punching_ = false;
    return;
  }
  if (sp_ && sp_id_ == id) {
    sp_->DropReserved(runs);
    for (size_t i = 0; i < runs.size(); i++) {
      if (i < done) {
        sp_->ReturnFree(runs[i]);
      } else {
        sp_->GiveBack(runs[i]);
      }
    }
    if (err && !errors::Is(err, ErrSpaceReloaded()) && !ckpt_err_) ckpt_err_ = err;
  }
  punching_ = false;
  Unlock(nullptr);
}

Error DB::PunchRun(uint64_t id, Run r) {
  std::lock_guard l(sp_mtx_);
  if (!sp_ || sp_id_ != id || closing_.load()) return ErrSpaceReloaded();
  return s_->Punch(PageOff(r.start), PageOff(r.n));
}

Error DB::TruncateFile() {
  uint64_t end = sp_->end();
  if (end < file_end_) {
    p_->cache().Drop(end, file_end_ - end);
    if (Error e = s_->Truncate(PageOff(end))) return e;
  }
  file_end_ = end;
  return nullptr;
}

// Reports.

Error DB::Release(const Context& ctx) {
  if (opts_.read_only) return ErrReadOnlyDB();
  if (Error e = LockIdleDB(ctx)) return e;
  Error err;
  if (flush_->GetMarks().logged < cur_.load()->seq) err = CheckpointDurable(ctx);
  if (!err) err = ReleaseNow(ctx);
  Unlock(err);
  return err;
}

namespace {
int64_t TreeBytes(const Superblock& sb) {
  uint64_t pages = sb.tree_pages;
  for (const DeltaRef& d : sb.deltas) pages += d.pages;
  return int64_t(PageOff(pages));
}
}  // namespace

Result<Sizes> DB::Sizes(const Context& ctx) {
  if (opts_.read_only) return Fail(ErrReadOnlyDB());
  if (Error e = Lock(ctx)) return Fail(e);
  q9db::Sizes s;
  s.file_bytes = int64_t(PageOff(sp_->end()));
  s.value_bytes = sp_->live_bytes();
  s.collect_bytes = TreeBytes(cur_.load()->sb) + 2 * opts_.commit_wait_max + (int64_t{64} << 20);
  Unlock(nullptr);
  return s;
}

Result<UsageReport> DB::Usage(const Context& ctx) {
  if (opts_.read_only) return Fail(ErrReadOnlyDB());
  if (Error e = Lock(ctx)) return Fail(e);
  q9db::Usage u = sp_->GetUsage();
  const Superblock& sb = cur_.load()->sb;
  UsageReport r;
  r.file_bytes = int64_t(u.file_bytes);
  r.free_bytes = int64_t(u.free_bytes);
  r.value_bytes = int64_t(u.value_bytes);
  r.value_page_bytes = int64_t(u.value_page_bytes);
  r.log_bytes = int64_t(u.log_bytes);
  r.pending_bytes = int64_t(u.pending_bytes);
  r.index_keys = int64_t(sb.count);
  r.index_bytes = TreeBytes(sb);
  Unlock(nullptr);
  r.cache_bytes = p_->cache().Size();
  r.page_reads = int64_t(p_->reads());
  return r;
}

Stats DB::Stats() const {
  q9db::Stats s;
  s.checkpoints = checkpoints_.load();
  s.checkpoint_time = std::chrono::nanoseconds(checkpoint_nanos_.load());
  s.checkpoint_bytes = checkpoint_bytes_.load();
  s.building = building_.load();
  s.build_waits = build_waits_.load();
  s.build_wait_time = std::chrono::nanoseconds(build_wait_nanos_.load());
  s.flushes = flush_->flushes();
  s.flush_time = std::chrono::nanoseconds(flush_->flush_nanos());
  StatePtr st = cur_.load();
  s.overlay_bytes = st->overlay_bytes;
  s.log_bytes = st->log_bytes;
  return s;
}

Result<SpaceReport> DB::SpaceReport(const Context& ctx) {
  if (opts_.read_only) return Fail(ErrReadOnlyDB());
  if (Error e = Lock(ctx)) return Fail(e);
  q9db::SpaceReport rep;
  std::vector<Run> free;
  for (const auto& [s, n] : sp_->free_runs()) free.push_back({s, n});
  rep.compact_goal_bytes = int64_t(PageOff(sp_->goal()));
  rep.pending_value_runs = int(sp_->values().size());
  rep.pending_page_runs = int(sp_->pages().size());
  rep.unpunched_bytes = int64_t(PageOff(sp_->released_pages()));
  for (const Run& r : sp_->reserved()) rep.reserved_bytes += int64_t(PageOff(r.n));
  uint64_t top = 0;
  for (uint64_t p = sp_->end(); p > 0; p--) {
    if (sp_->Live(p - 1) != 0) {
      top = p;
      break;
    }
  }
  rep.value_end_bytes = int64_t(PageOff(top));
  Unlock(nullptr);

  std::array<FreeRunClass, 64> classes{};
  for (const Run& r : free) {
    int k = std::bit_width(r.n) - 1;
    classes[k].runs++;
    classes[k].bytes += int64_t(PageOff(r.n));
    rep.largest_free_bytes = std::max(rep.largest_free_bytes, int64_t(PageOff(r.n)));
  }
  for (int k = 0; k < 64; k++) {
    if (classes[k].runs == 0) continue;
    classes[k].min_bytes = int64_t(PageOff(uint64_t{1} << k));
    rep.free_runs.push_back(classes[k]);
  }

  std::vector<uint8_t> page(kPageSize);
  if (Error e = s_->ReadFull(page, kPageSize)) return Fail(e);
  for (int i = 0; i < kSlots; i++) {
    auto pin = DecodePin(Bytes(page).subspan(32 * size_t(i), 32));
    if (!pin) continue;
    SlotPin sp{i, pin->seq, pin->ckpt, true, i == slot_};
    if (!sp.own) {
      auto held = s_->Held(kSlotLockBase + uint64_t(i));
      if (!held) return Fail(held.error());
      sp.live = *held;
    }
    rep.slots.push_back(sp);
  }
  rep.disk_bytes = -1;
  rep.free_disk_bytes = -1;
  return rep;
}

}  // namespace db::q9db
