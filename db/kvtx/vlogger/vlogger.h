// A logging layer over a key-value store, its transactions and iterators, for diagnosis.
//
// Every call is passed on to the wrapped object and its results are given back unchanged; the
// layer only adds log lines (debug level, some warnings) to the logger entry it was given. Keys
// and prefixes are shown as "len=N" and values by their lengths: their bytes never reach the
// log. Abilities of the wrapped objects beyond those offered here are hidden; Unwrap reaches the
// wrapped store.
#pragma once

#include <atomic>
#include <memory>

#include "base/log/log.h"
#include "db/kvtx/kvtx.h"

namespace db::kvtx::vlogger {

using base::log::Logger;

class VLoggerStore final : public Store, public AtomicCommitStore, public WriterQueueStore {
 public:
  VLoggerStore(Logger le, std::shared_ptr<Store> store)
      : store_(std::move(store)), le_(std::move(le)) {}

  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  // The wrapped store's answers when it has those abilities, else false.
  bool SupportsAtomicCommit() const override;
  bool WritersWaiting() const override;
  Store& Unwrap() const { return *store_; }

 private:
  std::shared_ptr<Store> store_;
  Logger le_;
  std::atomic<uint64_t> tx_inc_{0};
};

// A logging transaction over tx.
TxPtr NewTx(Logger le, TxPtr tx);
// A logging block transaction over btx.
std::unique_ptr<BlockTx> NewBlockTx(Logger le, std::unique_ptr<BlockTx> btx);
// A logging iterator over it, with the given id.
IteratorPtr NewIterator(Logger le, uint32_t id, IteratorPtr it);
BlockIteratorPtr NewBlockIterator(Logger le, uint32_t id, BlockIteratorPtr it);

}  // namespace db::kvtx::vlogger
