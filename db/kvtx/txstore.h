// TxStore: a Store over one already-open set of transaction operations, typically those of a
// transaction that somebody else owns and will commit.
//
// Every transaction opened from it is a thin handle that forwards to the same operations;
// committing or discarding a handle only closes the handle. The store remembers whether anything
// was written through any of its handles. Handles take no lock against each other.
#pragma once

#include <atomic>
#include <memory>

#include "db/kvtx/kvtx.h"

namespace db::kvtx {

class TxStore final : public Store {
 public:
  // ops may be null; every NewTransaction then fails.
  explicit TxStore(std::shared_ptr<TxOps> ops) : ops_(std::move(ops)) {}

  // A handle over the operations; with write set and operations that take write batches, the
  // handle takes them too. A handle opened for reading may still write.
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;

  // True once any handle began a write (Set, Delete, AtCommit or ApplyWriteBatch).
  bool Wrote() const { return wrote_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<TxOps> ops_;
  std::shared_ptr<std::atomic<bool>> wrote_ = std::make_shared<std::atomic<bool>>(false);
};

// What a TxStore handle offers besides Tx.
class TxStoreHandle {
 public:
  virtual ~TxStoreHandle() = default;
  // The operations served.
  virtual TxOps& GetTxOps() = 0;
};

}  // namespace db::kvtx
