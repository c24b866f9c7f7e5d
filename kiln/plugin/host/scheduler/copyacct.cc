#include "kiln/plugin/host/scheduler/copyacct.h"

#include "db/bucket/objectref.h"
#include "kiln/manifest/world/store.h"

namespace kiln::plugin::host::scheduler {

namespace {

std::shared_ptr<ManifestCopyAccounting> CopyRecordWithBuckets(const ManifestCopyAccounting& from,
                                                              std::string source,
                                                              std::string destination) {
  auto rec = std::make_shared<ManifestCopyAccounting>();
  rec->manifest_ref = from.manifest_ref;
  rec->counters = from.counters;
  rec->source_identity = std::string(source.empty() || source == destination
                                         ? kCopyIdentityLocal
                                         : kCopyIdentityExternal);
  rec->destination_identity = std::string(kCopyIdentityLocal);
  rec->source_bucket_id = std::move(source);
  rec->destination_bucket_id = std::move(destination);
  return rec;
}

}  // namespace

void ManifestCopyCounters::FoldActiveLocked() {
  if (!active_) return;
  db::block::ReadCounterSnapshot s = active_->Snapshot();
  if (s.BlockReadCount > active_count_) read_count_ += s.BlockReadCount - active_count_;
  if (s.BlockReadBytes > active_bytes_) read_bytes_ += s.BlockReadBytes - active_bytes_;
  active_count_ = s.BlockReadCount;
  active_bytes_ = s.BlockReadBytes;
}

void ManifestCopyCounters::Register(const ReadCounterPtr& c) {
  std::lock_guard l(mu_);
  if (!c || c == active_) return;
  FoldActiveLocked();
  active_ = c;
  active_count_ = 0;
  active_bytes_ = 0;
}

void ManifestCopyCounters::Observe(const ReadCounterPtr& c) {
  std::lock_guard l(mu_);
  if (c && c == active_) FoldActiveLocked();
}

void ManifestCopyCounters::Finish(const ReadCounterPtr& c) {
  std::lock_guard l(mu_);
  if (!c || c != active_) return;
  FoldActiveLocked();
  active_.reset();
  active_count_ = 0;
  active_bytes_ = 0;
}

std::pair<uint64_t, uint64_t> ManifestCopyCounters::Snapshot() {
  std::lock_guard l(mu_);
  FoldActiveLocked();
  return {read_count_, read_bytes_};
}

bool ManifestCopyAccounting::SameCandidate(const manifest::ManifestSnapshot* snap) const {
  if (!manifest_ref || !snap || !snap->manifest_ref) return false;
  return manifest::world::ManifestObjectRefsSameExecutable(&*manifest_ref,
                                                           snap->manifest_ref.get()) &&
         manifest_ref->EqualVT(*snap->manifest_ref);
}

db::bucket::lookup::ObjectCopyStats ManifestCopyAccounting::Apply(
    db::bucket::lookup::ObjectCopyStats stats) const {
  if (!counters) return stats;
  auto [count, bytes] = counters->Snapshot();
  stats.DemandReadCount = static_cast<int64_t>(count);
  stats.DemandReadBytes = static_cast<int64_t>(bytes);
  return stats;
}

AccountingPtr NewManifestCopyAccounting(const manifest::ManifestSnapshot* snap,
                                        std::string source, std::string destination) {
  ManifestCopyAccounting base;
  if (snap && snap->manifest_ref) base.manifest_ref = *snap->manifest_ref;
  base.counters = std::make_shared<ManifestCopyCounters>();
  return CopyRecordWithBuckets(base, std::move(source), std::move(destination));
}

AccountingPtr ManifestCopyTracker::SetSelection(const manifest::ManifestSnapshot* snap,
                                                const std::string& source,
                                                const std::string& destination) {
  if (!snap || !snap->manifest_ref) {
    current_.store(nullptr);
    return nullptr;
  }
  AccountingPtr made;
  for (;;) {
    AccountingPtr cur = current_.load();
    if (cur && cur->SameCandidate(snap)) {
      if (cur->source_bucket_id == source && cur->destination_bucket_id == destination) return cur;
      AccountingPtr next = CopyRecordWithBuckets(*cur, source, destination);
      if (current_.compare_exchange_strong(cur, next)) return next;
      continue;
    }
    made = NewManifestCopyAccounting(snap, source, destination);
    if (current_.compare_exchange_strong(cur, made)) break;
  }
  SetStatus("selected", "immediate", snap, made, {});
  EmitStartupMark(made, {});
  return made;
}

AccountingPtr ManifestCopyTracker::UpdateBuckets(const AccountingPtr& rec,
                                                 const std::string& source,
                                                 const std::string& destination) {
  if (!rec) return nullptr;
  AccountingPtr next = CopyRecordWithBuckets(*rec, source, destination);
  AccountingPtr expected = rec;
  if (!current_.compare_exchange_strong(expected, next)) return rec;
  return next;
}

AccountingPtr ManifestCopyTracker::ForExecution(const manifest::ManifestSnapshot* snap) {
  AccountingPtr cur = current_.load();
  if (cur && cur->SameCandidate(snap)) return cur;
  if (!snap || !snap->manifest_ref) return nullptr;
  return SetSelection(snap, snap->manifest_ref->bucket_id, "");
}

void ManifestCopyTracker::SetStatus(std::string phase, std::string copy_class,
                                    const manifest::ManifestSnapshot* snap,
                                    const AccountingPtr& rec,
                                    db::bucket::lookup::ObjectCopyStats stats) {
  if (!rec || current_.load() != rec) return;
  auto st = std::make_shared<ManifestCopyStatus>();
  st->phase = std::move(phase);
  st->copy_class = std::move(copy_class);
  if (snap && snap->manifest_ref) st->manifest_ref = db::bucket::MarshalB58(snap->manifest_ref.get());
  st->source_bucket_id = rec->source_bucket_id;
  st->destination_bucket_id = rec->destination_bucket_id;
  st->source_identity = rec->source_identity;
  st->destination_identity = rec->destination_identity;
  st->stats = rec->Apply(stats);
  status_->SetValue(std::move(st));
}

bool ManifestCopyTracker::EmitStartupMark(const AccountingPtr& rec,
                                          db::bucket::lookup::ObjectCopyStats stats) const {
  if (!rec || current_.load() != rec) return false;
  (void)rec->Apply(stats);
  return true;
}

void ManifestDemandObservation::Register() {
  if (rec_ && rec_->counters) rec_->counters->Register(counter_);
}

db::block::ReadCounterSnapshot ManifestDemandObservation::Snapshot() {
  if (!counter_) return {};
  db::block::ReadCounterSnapshot s = counter_->Snapshot();
  if (rec_ && rec_->counters) rec_->counters->Observe(counter_);
  return s;
}

void ManifestDemandObservation::Finish() {
  if (rec_ && rec_->counters) rec_->counters->Finish(counter_);
}

}  // namespace kiln::plugin::host::scheduler
