// A logging layer over a world engine: every transaction it opens, and every world state,
// object state and operation reached through one, writes a debug line per mutating or looking-up
// call with its arguments and results. Behaviour is unchanged: each call goes to the wrapped
// object and its results come back as they are.
//
// Lines never carry key or quad contents: keys and quad terms appear as their lengths ("len=N"),
// peer ids as base58 and object references as their base58 text. Abilities of the wrapped objects
// that are not offered here (purging, batch readers) are hidden.
#pragma once

#include <atomic>
#include <memory>

#include "base/log/log.h"
#include "db/world/world.h"

namespace db::world::vlogger {

class Engine final : public world::Engine,
                     public ReinstallNotifier,
                     public IndexedChangeWatcher {
 public:
  Engine(Logger le, EnginePtr engine) : engine_(std::move(engine)), le_(std::move(le)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override;
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override;
  Result<uint64_t> GetSeqno(const Context& ctx) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) override;
  Result<OperationAuthorInfo> OperationAuthor(const Context& ctx) override;
  // Numbers the transaction (1 for the first; failed openings use up a number) and tags every
  // line reached through it with "world-vlogger-txid".
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override;
  Result<bool> Sync(const Context& ctx) override;
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t seqno) override;
  Result<uint64_t> WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                 bool wait_missing) override;
  // These reach the wrapped engine's world without logging.
  Result<ReleaseFn> OnReinstall(const Context& ctx, std::function<void(uint64_t)> cb) override;
  Error WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                     const ChangeFn& fn) override;
  Error WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                            const std::shared_ptr<const ChangeInterest>& interest,
                            const ChangeFn& fn) override;

 private:
  std::atomic<uint64_t> tx_inc_{0};
  EnginePtr engine_;
  Logger le_;
};

// A logging world state over ws.
WorldStatePtr NewWorldState(Logger le, WorldStatePtr ws);
// A logging object state over os; le gets "object-key".
ObjectStatePtr NewObjectState(const Logger& ble, ObjectStatePtr os);
// A logging operation over op; le gets "op-type".
OperationPtr NewOperation(const Logger& ble, OperationPtr op);

// The text forms of the lines.
std::string KeyText(std::string_view key);
std::string QuadText(const GraphQuad* q);
std::string RefText(const ObjectRef* ref);

}  // namespace db::world::vlogger
