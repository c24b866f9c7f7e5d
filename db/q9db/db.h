// The database: one file shared by any number of processes, read through immutable published
// states, written by one writer at a time under the writer lock, with durable and ordered
// commits, crash recovery from the log, and the key-value transactions of the store contract.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "db/kvtx/kvtx.h"
#include "db/kvtx/runner.h"
#include "db/q9db/builder.h"
#include "db/q9db/commitlog.h"
#include "db/q9db/space.h"
#include "db/q9db/state.h"
#include "db/q9db/storage.h"
#include "util/broadcast/broadcast.h"
#include "util/csync/prio_mutex.h"

namespace db::q9db {

using base::context::Context;

const Error& ErrClosed();          // "database is closed"
const Error& ErrReadOnlyDB();      // "database is open read-only"
const Error& ErrSlotsInUse();      // "every reader slot is in use"
const Error& ErrOpenInProcess();   // "database is already open in this process"
const Error& ErrKeyTooLarge();     // "key exceeds the maximum key size"
const Error& ErrValueTooLarge();   // "value exceeds the maximum value size"
const Error& ErrCommitTooLarge();  // "transaction exceeds the maximum commit size"

// The error of a second open of a file in one process; Wait returns once no database of this
// process has the file open any more.
class OpenInProcessError final : public base::errors::ErrorValue {
 public:
  explicit OpenInProcessError(FileID id) : id_(id) {}
  std::string Message() const override { return ErrOpenInProcess().Message(); }
  std::span<const Error> Unwrap() const override { return {&ErrOpenInProcess(), 1}; }
  Error Wait(const Context& ctx) const;
  FileID id() const { return id_; }

 private:
  FileID id_;
};

struct Options {
  int inline_max = 0;       // 0: 512; negative: 0; at most 1024 (new files only)
  int64_t cache_bytes = 0;  // 0: 128 MiB
  // Verified value extents remembered: their bytes, or for a file read in place only that they
  // were verified. 0: 64 MiB; negative: none.
  int64_t value_cache_bytes = 0;
  int64_t checkpoint_min = 0;   // 0: 16 MiB
  int64_t checkpoint_max = 0;   // 0: 64 MiB
  int64_t commit_wait_max = 0;  // 0: twice checkpoint_max
  int64_t relocate_budget = 0;  // 0: 4 MiB; negative: no background compaction
  bool deltas = false;          // delta checkpoints and merges (with single_process)
  bool single_process = false;
  bool read_only = false;
  std::vector<std::string> families{};
};

struct Flow {
  int64_t written = 0;
  int64_t freed = 0;
};

struct Sizes {
  int64_t file_bytes = 0, value_bytes = 0, collect_bytes = 0;
};

struct UsageReport {
  int64_t file_bytes = 0, free_bytes = 0, value_bytes = 0, value_page_bytes = 0, index_keys = 0,
          index_bytes = 0, log_bytes = 0, pending_bytes = 0, cache_bytes = 0, page_reads = 0;
};

struct Stats {
  uint64_t checkpoints = 0;
  std::chrono::nanoseconds checkpoint_time{0};
  uint64_t checkpoint_bytes = 0;
  bool building = false;
  uint64_t build_waits = 0;
  std::chrono::nanoseconds build_wait_time{0};
  uint64_t flushes = 0;
  std::chrono::nanoseconds flush_time{0};
  int64_t overlay_bytes = 0, log_bytes = 0;
};

struct FreeRunClass {
  int64_t min_bytes = 0, runs = 0, bytes = 0;
};

struct SlotPin {
  int slot = 0;
  uint64_t seq = 0, ckpt = 0;
  bool live = false, own = false;
};

struct SpaceReport {
  std::vector<FreeRunClass> free_runs;
  int64_t largest_free_bytes = 0, value_end_bytes = 0, compact_goal_bytes = 0;
  int pending_value_runs = 0, pending_page_runs = 0;
  int64_t reserved_bytes = 0, unpunched_bytes = 0;
  std::vector<SlotPin> slots;
  int64_t disk_bytes = 0, free_disk_bytes = 0;
};

const Error& ErrSpaceReloaded();  // "checkpoint space reloaded"

class Flusher;
class Tx;
class Compactor;
class Lease;

class DB final : public kvtx::Store,
                 public kvtx::AtomicCommitStore,
                 public kvtx::OrderedCommitStore,
                 public kvtx::WriterQueueStore {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, Options opts);
  // Opens over a storage of the caller's (a fault-injecting one in tests); no file registry.
  static Result<std::unique_ptr<DB>> OpenStorage(std::unique_ptr<Storage> s, Options opts);
  ~DB() override;

  Error Close();
  Error Refresh(const Context& ctx);
  Result<bool> Shared();

  Result<kvtx::TxPtr> NewTransaction(const Context& ctx, bool write) override;
  bool SupportsAtomicCommit() const override { return true; }
  Error Sync(const Context& ctx) override;
  Error WaitDurable(const Context& ctx) override;
  bool WritersWaiting() const override;

  uint64_t Seq() const;
  Error WaitSeq(const Context& ctx, uint64_t seq);
  std::vector<Flow> Flows() const;
  uint64_t Flushes() const;
  int slot() const { return slot_; }

  // Checkpoints and space.
  // Gives back to the file system everything that can be given back now.
  Error Release(const Context& ctx);
  Result<q9db::Sizes> Sizes(const Context& ctx);
  Result<UsageReport> Usage(const Context& ctx);
  q9db::Stats Stats() const;
  Result<q9db::SpaceReport> SpaceReport(const Context& ctx);
  // Moves live data down the file and shrinks it, synchronously.
  Error Compact(const Context& ctx);
  // A synchronous checkpoint made durable.
  Error Checkpoint(const Context& ctx);
  // Waits until no background build runs.
  Error WaitIdle(const Context& ctx);
  std::chrono::nanoseconds BuildWait() const;

  // Named leases: one-byte locks on the file that exclude every other holder, in this process
  // and in any other process that has the file open.
  Result<std::pair<std::shared_ptr<q9db::Lease>, bool>> TryLease(std::string_view name);
  Result<std::shared_ptr<q9db::Lease>> WaitLease(const Context& ctx, std::string_view name);
  // The database's broadcast: signalled on every publication and at close.
  util::broadcast::Broadcast& bcast() { return bcast_; }
  bool closed() const { return closed_.load(); }

 private:
  friend class Tx;
  friend class Flusher;
  friend class Compactor;
  friend class q9db::Lease;
  friend struct DBTestPeer;
  struct Tree;
  struct FlowCount {
    std::atomic<int64_t> written{0}, freed{0};
  };

  DB() = default;
  static Result<std::unique_ptr<DB>> Start(std::unique_ptr<DB> db);
  Error Load();
  Result<Superblock> ReadSuper();
  int64_t FilterSize(const Superblock& sb) const;
  struct Tailed {
    StatePtr st;
    bool torn = false;
  };
  Result<Tailed> Tail(const StatePtr& st, bool first);
  Result<StatePtr> CutTorn(StatePtr st);
  bool Verify(const Record& r);
  void ForgetPlaced(std::span<const Record> records);
  Error Publish(const Context& ctx, StatePtr st);
  std::pair<StatePtr, int> Acquire();
  void Release(const StatePtr& st, int stripe);
  Pin LocalPin();
  Error UpdatePin(const Context& ctx);
  Error WritePin(Pin p);
  Result<Pin> MinPin();
  void TailLoop();

  // The writer.
  Error LockAs(const Context& ctx, int64_t prio);
  // Background writers queue behind ordinary ones.
  Error Lock(const Context& ctx) { return LockAs(ctx, kvtx::IsBackgroundWrite(ctx) ? -1 : 0); }
  Result<bool> TryLock();
  void Unlock(Error err);
  Error Create();
  Result<bool> Unfinished(uint64_t size);
  Error CatchUp(const Context& ctx);
  Error ReplaySpace(const State& st);
  Error CheckTreeSpace(const State& st, const Space& sp);
  struct Write {
    std::string_view key;
    const TEntry* e;
  };
  Error Commit(const Context& ctx, const StatePtr& snap, std::span<const Write> entries,
               bool ordered, bool move = false);

  // Group commit: a transaction whose changes are ready joins the queue of its priority; the
  // first of a queue leads, takes the writer lock, commits every queued transaction in turn (each
  // its own record) and flushes once for all of them.
  struct Pending {
    Context ctx;
    std::vector<Write> entries;
    StatePtr snap;                    // what an optimistic transaction read; null for a blind one
    const ReadSet* reads = nullptr;  // an optimistic transaction's read set
    bool ordered = false;
    // Under gq_mtx_: queued, leading or taken by a leader; moved is closed on leaving the queue.
    enum { kQueued, kLead, kTaken } phase = kQueued;
    base::wait::WaitCh moved = base::wait::WaitCh::Make();
    // Closed by the leader once err and seq are set for the commit (written), and once err is the
    // final result (done: after the group's flush for a durable commit).
    base::wait::WaitCh written = base::wait::WaitCh::Make();
    base::wait::WaitCh done = base::wait::WaitCh::Make();
    uint64_t seq = 0;  // the published sequence number after the commit
    Error err;      // the commit's own error, set before written is closed
    Error result;   // the final result, set before done is closed
  };
  using PendingPtr = std::shared_ptr<Pending>;
  // Queues m and returns once its commit is written or has failed (m->err); a durable commit then
  // waits on m->done for m->result. An error means m left the queue uncommitted.
  Error GroupCommit(const Context& ctx, int64_t prio, const PendingPtr& m);
  void LeadGroup(const Context& ctx, int64_t prio, const PendingPtr& self);
  // Hands the leading of queue q on to its first member, or ends it. Under gq_mtx_.
  void PassLeadLocked(int q);
  Error AfterCommit(const Context& ctx);
  Error WaitBuild(const Context& ctx);

  // Checkpoints.
  bool DeltaMode() const { return opts_.deltas && opts_.single_process; }
  int64_t Threshold(const State& st) const;
  void StartCheckpoint();
  std::pair<int, bool> Plan(const State& st);
  std::shared_ptr<Tree> NewTree(StatePtr st, int stripe, int kind, bool background);
  Error CheckpointHeld(const Context& ctx);
  void RunCheckpoint(std::shared_ptr<Tree> t);
  void Chain();
  void Kick();
  void EndBuild();
  void UnlockBuild();
  Error BuildTree(Tree& t);
  Error BuildWhole(Tree& t);
  Error BuildDelta(Tree& t);
  Error BuildMerge(Tree& t);
  Error ApplyChanges(Tree& t, std::vector<Change> changes);
  Error DropDeltas(Tree& t, std::span<const DeltaPtr> ds);
  Result<Run> Reserve(Tree& t, uint64_t want);
  Error WritePages(Bytes data, uint64_t page);
  Error CarryOver(const Context& ctx, Tree& t);
  Error PrepareTree(Tree& t);
  Error EncodeSpace(Tree& t);
  Error SaveTree(const Context& ctx, Tree& t);
  void Evict(Tree& t);
  Space::Retired RetiredOf(Tree& t);
  Error WriteSuper(bool first, const Superblock& sb);
  Result<ExtentRef> WriteSpaceRecord(Run run, std::string bytes);
  Error ReleaseNow(const Context& ctx);
  Error CheckpointDurable(const Context& ctx);
  Error Relocate(const Context& ctx, int64_t budget, int64_t limit);
  Error MoveLog(const Context& ctx);
  Error CompactHeld(const Context& ctx);
  Error LockIdleDB(const Context& ctx);
  bool LockIdle();

  // Hole punching and truncation.
  Error Punch();
  Error PunchNow();
  void StartPunch();
  void RunPunch(uint64_t sp_id, std::vector<Run> runs);
  Error PunchRun(uint64_t sp_id, Run r);
  Error TruncateFile();
  void SetSpace(std::unique_ptr<Space> sp);
  // Waits until a counter guarded by bcast_ drops to zero.
  void AwaitZero(const int& counter);
  void StartCompactor();
  void StopCompactor();
  Error ReleaseSpace(const State& snap, Record& r);
  size_t FamilyOf(std::string_view key) const;

  Error SyncSeq(const Context& ctx, uint64_t seq);
  Error BeginWrite();
  void EndWrite();
  void DrainWriters();

  std::unique_ptr<Storage> s_;
  bool registered_ = false;
  Header hdr_;
  Options opts_;
  std::unique_ptr<Pager> p_;
  int slot_ = -1;
  std::unique_ptr<Watcher> watch_;
  std::shared_ptr<Flusher> flush_;
  std::unique_ptr<CommitLog> recent_;
  base::wait::WaitCh tailer_done_;
  base::wait::WaitCh warmer_done_;
  base::context::CancelFunc warm_cancel_;

  SharedCell<State> cur_;
  // Whether st is the current state, without taking a reference on it.
  bool IsCurrent(const State* st) const {
    return cur_.Peek([st](const State* c) { return c == st; });
  }
  std::atomic<bool> closed_{false};
  util::broadcast::Broadcast bcast_;
  std::vector<StatePtr> retired_;
  int writers_ = 0;
  bool stopping_ = false;
  std::mutex pin_mtx_;
  Pin pinned_;
  std::atomic<uint64_t> own_seq_{0}, own_gen_{0};
  std::atomic<bool> shared_{false};
  std::vector<std::unique_ptr<FlowCount>> flows_;

  // The group commit queues: [0] ordinary writers, [1] background writers (priority -1).
  struct GroupQueue {
    std::deque<PendingPtr> q;
    bool leading = false;
  };
  std::mutex gq_mtx_;
  GroupQueue gq_[2];
  std::atomic<int> gq_ordinary_{0};  // members queued in gq_[0] (ordinary writers waiting)

  util::csync::PrioMutex wmtx_;
  util::csync::Release wrel_;
  std::unique_ptr<Space> sp_;
  std::mutex sp_mtx_;
  uint64_t sp_seq_ = 0, sp_gen_ = 0, file_end_ = 0;
  uint64_t sp_id_ = 0;  // counts installed maps (guarded by sp_mtx_)
  std::atomic<bool> held_{false};

  // Checkpoint and punch state; tasks_ (under bcast_) counts build and punch tasks.
  std::atomic<bool> building_{false}, build_locked_{false}, closing_{false}, punching_{false};
  int tasks_ = 0;
  std::vector<Record> changed_;
  uint64_t merge_freed_ = 0;
  Error ckpt_err_;
  uint64_t space_len_ = 0;
  std::pair<uint64_t, uint32_t> space_checked_{0, 0};  // the checkpoint whose tree was checked
  std::vector<uint16_t> save_live_;
  std::optional<std::string> reloc_key_;
  std::atomic<uint64_t> checkpoints_{0}, checkpoint_bytes_{0}, build_waits_{0};
  std::atomic<int64_t> checkpoint_nanos_{0}, build_wait_nanos_{0};

  // The background compactor.
  std::unique_ptr<Compactor> compactor_;
  base::wait::WaitCh compactor_done_;
  base::context::CancelFunc compactor_cancel_;

  // Leases: claimed names, the file locks under them and running lock attempts, all under
  // bcast_.
  struct LeaseLock {
    int holders = 0;
    bool locking = false;
  };
  std::set<std::string, std::less<>> lease_names_;
  std::map<uint64_t, LeaseLock> lease_offs_;
  int lock_waits_ = 0;
};

}  // namespace db::q9db
