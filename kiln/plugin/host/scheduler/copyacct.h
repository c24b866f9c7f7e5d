// Accounting of the copy of one selected manifest: which bucket its blocks come from and go to,
// the blocks its executions read on demand before the copy had them, and the copy status that is
// published for watchers. A record never changes once published; a change makes a new one, and
// records made for the same candidate share their counters.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/block/readstats.h"
#include "db/bucket/lookup/copy.h"
#include "kiln/manifest/manifest.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::scheduler {

inline constexpr std::string_view kCopyIdentityLocal = "local";
inline constexpr std::string_view kCopyIdentityExternal = "external";

using ReadCounterPtr = std::shared_ptr<const db::block::ReadCounter>;

// Demand reads of the executions of one candidate: totals folded in, and the one counter now
// observed with its values at the last fold.
class ManifestCopyCounters {
 public:
  void Register(const ReadCounterPtr& c);
  void Observe(const ReadCounterPtr& c);
  void Finish(const ReadCounterPtr& c);
  // (read count, read bytes), the active counter folded in first.
  std::pair<uint64_t, uint64_t> Snapshot();

 private:
  void FoldActiveLocked();

  std::mutex mu_;
  uint64_t read_count_ = 0, read_bytes_ = 0;
  ReadCounterPtr active_;
  uint64_t active_count_ = 0, active_bytes_ = 0;
};

struct ManifestCopyAccounting {
  std::optional<db::bucket::ObjectRef> manifest_ref;
  std::string source_bucket_id;
  std::string destination_bucket_id;
  std::string source_identity;       // "local" or "external"
  std::string destination_identity;  // always "local"
  std::shared_ptr<ManifestCopyCounters> counters;

  // Both have a manifest ref denoting the same executable, and the refs are equal.
  bool SameCandidate(const manifest::ManifestSnapshot* snap) const;
  // stats with the demand read fields replaced by the counters' totals.
  db::bucket::lookup::ObjectCopyStats Apply(db::bucket::lookup::ObjectCopyStats stats) const;
};
using AccountingPtr = std::shared_ptr<const ManifestCopyAccounting>;

// A record with fresh counters; identities by the rule: the source is local when it is empty or
// the destination.
AccountingPtr NewManifestCopyAccounting(const manifest::ManifestSnapshot* snap,
                                        std::string source, std::string destination);

struct ManifestCopyStatus {
  std::string phase;
  std::string copy_class;
  std::string manifest_ref;  // base58 of the snapshot's manifest ref
  std::string source_bucket_id, destination_bucket_id, source_identity, destination_identity;
  db::bucket::lookup::ObjectCopyStats stats;
};
using CopyStatusPtr = std::shared_ptr<const ManifestCopyStatus>;

// An instance's current record and its last copy status.
class ManifestCopyTracker {
 public:
  AccountingPtr Current() const { return current_.load(); }
  const std::shared_ptr<::util::ccontainer::CContainer<CopyStatusPtr>>& StatusCtr() const {
    return status_;
  }

  // The record for the manifest selected to run or download; none stored for no snapshot. A
  // new candidate publishes the status "selected" / "immediate".
  AccountingPtr SetSelection(const manifest::ManifestSnapshot* snap, const std::string& source,
                             const std::string& destination);
  // The record with new buckets, unless another record became current first (then rec).
  AccountingPtr UpdateBuckets(const AccountingPtr& rec, const std::string& source,
                              const std::string& destination);
  // The record an execution of snap counts its reads into.
  AccountingPtr ForExecution(const manifest::ManifestSnapshot* snap);
  // Publishes a new status, only for the current record.
  void SetStatus(std::string phase, std::string copy_class, const manifest::ManifestSnapshot* snap,
                 const AccountingPtr& rec, db::bucket::lookup::ObjectCopyStats stats);
  bool EmitStartupMark(const AccountingPtr& rec, db::bucket::lookup::ObjectCopyStats stats) const;

 private:
  std::atomic<AccountingPtr> current_;
  std::shared_ptr<::util::ccontainer::CContainer<CopyStatusPtr>> status_ =
      std::make_shared<::util::ccontainer::CContainer<CopyStatusPtr>>();
};

// The demand reads of one execution, counted into a record's counters.
class ManifestDemandObservation {
 public:
  ManifestDemandObservation(AccountingPtr rec, ReadCounterPtr counter)
      : rec_(std::move(rec)), counter_(std::move(counter)) {}
  void Register();
  db::block::ReadCounterSnapshot Snapshot();
  void Finish();

 private:
  AccountingPtr rec_;
  ReadCounterPtr counter_;
};

}  // namespace kiln::plugin::host::scheduler
