// An in-memory transactional key-value store.
//
// Every transaction reads a snapshot taken when it opened. A write transaction opened with the
// optimistic-mode flag (kvtx::WithOptimistic) takes no lock: it records the keys it reads and the
// prefixes it scans, and its commit fails with kvtx::ErrConflict() when a commit made after its
// snapshot wrote any of them; otherwise it moves to the newest state, under the writer lock, and
// runs its commit functions there. Any other write transaction holds the store's writer lock from its
// opening to its end, so writers run one at a time and never conflict. Snapshots cost constant
// time; a store of n keys holds at most one copy of each key per living snapshot that differs.
#pragma once

#include <memory>

#include "db/kvtx/kvtx.h"

namespace db::kvtx::inmem {

class Store final : public kvtx::Store, public AtomicCommitStore, public WriterQueueStore {
 public:
  Store();
  ~Store() override;

  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  bool SupportsAtomicCommit() const override { return true; }
  bool WritersWaiting() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace db::kvtx::inmem
