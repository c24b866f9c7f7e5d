// Prefixer: the keys of a base store that begin with a fixed prefix, seen as a store of their
// own. Callers use short keys; the view adds the prefix on the way down and takes it off on the
// way up. It adds no storage and no locking.
#pragma once

#include <memory>
#include <string>

#include "db/kvtx/kvtx.h"

namespace db::kvtx::prefixer {

class Prefixer final : public Store, public CoordinationRefreshStore {
 public:
  // An empty prefix makes the view the whole store.
  Prefixer(std::shared_ptr<Store> base, std::string prefix)
      : base_(std::move(base)), prefix_(std::move(prefix)) {}

  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  // The base store's refresh when it has one; otherwise nothing.
  Error RefreshForCoordinationLock() override;

  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<Store> base_;
  std::string prefix_;
};

// A transaction of the view over a lower transaction. With `owned` the view owns lower and
// discards nothing else; otherwise lower must outlive the view.
TxPtr NewTx(Tx* lower, TxPtr owned, std::string prefix, bool write);

// The iterator of a view; Underlying gives the lower iterator.
class PrefixIterator final : public Iterator {
 public:
  PrefixIterator(IteratorPtr lower, std::string prefix)
      : it_(std::move(lower)), prefix_(std::move(prefix)) {}

  void Close() override { it_->Close(); }
  Error Err() const override { return it_->Err(); }
  std::string_view Key() const override;
  bool Next() override { return it_->Next(); }
  Error Seek(std::string_view key) override;
  bool Valid() const override { return it_->Valid(); }
  Result<std::string_view> Value() override { return it_->Value(); }
  Result<std::string> ValueCopy(std::string buf) override { return it_->ValueCopy(std::move(buf)); }

  Iterator& Underlying() { return *it_; }

 private:
  IteratorPtr it_;
  std::string prefix_;
  std::string seek_;
};

}  // namespace db::kvtx::prefixer
