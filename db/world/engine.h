// Following a world engine across controller restarts: RefCountEngine sends every call to the
// engine currently found through LookupWorldEngine. Also the commit admissions, the reinstall
// notice and the storage stages that hold blocks written outside a transaction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/world/lookup.h"
#include "db/world/world.h"

namespace db::block {
class StoreOps;
}  // namespace db::block

namespace db::world {

// "engine id cannot be empty"
const Error& ErrEmptyEngineID();
// "block: stage released"
const Error& ErrStageReleased();

// An Engine whose calls go to the engine of an engine id currently on the bus. Transactions and
// stages keep the engine they were opened on referenced until they are finished.
class RefCountEngine final : public Engine, public IndexedChangeWatcher, public ReinstallNotifier {
 public:
  struct Impl;
  explicit RefCountEngine(std::unique_ptr<Impl> impl);
  ~RefCountEngine() override;

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;
  Result<OperationAuthorInfo> OperationAuthor(const Context& ctx) override;
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  Result<bool> Sync(const Context& ctx) override;
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t seqno) override;
  Result<uint64_t> WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                 bool wait_missing) override;
  Error WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                     const ChangeFn& fn) override;
  Error WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                            const std::shared_ptr<const ChangeInterest>& interest,
                            const ChangeFn& fn) override;
  Result<ReleaseFn> OnReinstall(const Context& ctx,
                                std::function<void(uint64_t seqno)> cb) override;

  // A different context restarts resolving under it; ClearContext stops resolving until one is
  // set again.
  void SetContext(const Context& ctx);
  void ClearContext();

 private:
  std::unique_ptr<Impl> impl_;
};

using RefCountEnginePtr = std::shared_ptr<RefCountEngine>;

// A handle that looks the engine up on bus under ctx, kept when unreferenced.
RefCountEnginePtr NewRefCountEngine(const Context& ctx, std::shared_ptr<DirectiveController> bus,
                                    std::string engine_id);

struct StartedEngine {
  RefCountEnginePtr engine;
  // Keeps the controller running; releasing it stops the controller.
  ReferencePtr reference;
};
// Runs the engine controller of conf (through factory when given, else found by configuration
// id) and returns a handle once the engine answers.
Result<StartedEngine> StartEngine(const Context& ctx, std::shared_ptr<DirectiveController> bus,
                                  std::shared_ptr<EngineConfig> conf,
                                  std::shared_ptr<bus::controller::Factory> factory);

// Commits through the transaction's own admission when it offers one; otherwise commits and
// admits at the sequence number read before the commit (a GetSeqno failure discards tx).
Result<AdmissionPtr> CommitAdmit(const Context& ctx, Tx& tx);

// An admission that is only a sequence number: durable at once.
class DurableAdmission final : public Admission {
 public:
  explicit DurableAdmission(uint64_t seqno) : seqno_(seqno) {}
  void Release() override {}
  uint64_t Seqno() const override { return seqno_; }
  Result<uint64_t> WaitDurable(const Context&) override { return seqno_; }

 private:
  const uint64_t seqno_;
};

// The engine's reinstall notice, or a release that does nothing for an engine without one.
Result<ReleaseFn> OnReinstall(const Context& ctx, Engine& engine,
                              std::function<void(uint64_t seqno)> cb);

// A stage over storage: every block store reached through its cursors becomes a staged store
// that retains what is written until Release.
WorldStagePtr NewStorageStage(std::shared_ptr<WorldStorage> storage);

}  // namespace db::world
