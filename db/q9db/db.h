// The database: one file shared by any number of processes, read through immutable published
// states, written by one writer at a time under the writer lock, with durable and ordered
// commits, crash recovery from the log, and the key-value transactions of the store contract.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "db/kvtx/kvtx.h"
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
  int inline_max = 0;          // 0: 512; negative: 0; at most 1024 (new files only)
  int64_t cache_bytes = 0;     // 0: 128 MiB
  int64_t checkpoint_min = 0;  // 0: 16 MiB
  int64_t checkpoint_max = 0;  // 0: 64 MiB
  bool single_process = false;
  bool read_only = false;
  std::vector<std::string> families;
};

struct Flow {
  int64_t written = 0;
  int64_t freed = 0;
};

class Flusher;
class Tx;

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

 private:
  friend class Tx;
  friend class Flusher;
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
  Error Lock(const Context& ctx) { return LockAs(ctx, 0); }
  Result<bool> TryLock();
  void Unlock(Error err);
  Error Create();
  Error CatchUp(const Context& ctx);
  Error ReplaySpace(const State& st);
  struct Write {
    std::string_view key;
    const TEntry* e;
  };
  Error Commit(const Context& ctx, const StatePtr& snap, std::span<const Write> entries,
               bool ordered);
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

  util::csync::PrioMutex wmtx_;
  util::csync::Release wrel_;
  std::unique_ptr<Space> sp_;
  std::mutex sp_mtx_;
  uint64_t sp_seq_ = 0, sp_gen_ = 0, file_end_ = 0;
  std::atomic<bool> held_{false};
};

}  // namespace db::q9db
