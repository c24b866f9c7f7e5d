// Stores of the collector's tests.
//
// FlakyStore: a key-value store over another one whose write commits fail, when asked, with the
// invalid-snapshot error after the work ran, so that the runners retry the attempt. It counts
// the commits that went through.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "db/block/memstore.h"
#include "db/kvtx/kvtx.h"
#include "db/kvtx/kvtxtest/forward.h"

namespace db::block::gc::testing {

class FlakyStore final : public kvtx::Store {
 public:
  explicit FlakyStore(std::shared_ptr<kvtx::Store> inner) : inner_(std::move(inner)) {}

  // Asked before every write commit; true fails that commit.
  std::function<bool()> fail_commit;
  std::atomic<int> commits{0};
  std::atomic<int> failed{0};

  base::errors::Result<kvtx::TxPtr> NewTransaction(const kvtx::Context& ctx, bool write) override {
    auto tx = inner_->NewTransaction(ctx, write);
    if (!tx) return tx;
    return std::make_unique<Tx>(this, std::move(*tx), write);
  }

 private:
  class Tx final : public kvtx::kvtxtest::Forward,
                   public kvtx::AtCommitTxOps,
                   public kvtx::PrefetchTxOps {
   public:
    Tx(FlakyStore* s, kvtx::TxPtr inner, bool write)
        : Forward(*inner), s_(s), owned_(std::move(inner)), write_(write) {}
    kvtx::Error Commit(const kvtx::Context& ctx) override {
      if (write_ && s_->fail_commit && s_->fail_commit()) {
        owned_->Discard();
        ++s_->failed;
        return kvtx::ErrSnapshotInvalid();
      }
      kvtx::Error e = owned_->Commit(ctx);
      if (!e && write_) ++s_->commits;
      return e;
    }
    kvtx::Error AtCommit(const kvtx::Context& ctx, kvtx::AtCommitFn fn) override {
      return kvtx::AtCommit(ctx, *owned_, std::move(fn));
    }
    kvtx::Error Prefetch(const kvtx::Context& ctx, std::span<const std::string> keys) override {
      return kvtx::Prefetch(ctx, *owned_, keys);
    }

   private:
    FlakyStore* s_;
    kvtx::TxPtr owned_;
    bool write_;
  };

  std::shared_ptr<kvtx::Store> inner_;
};

// OverMem: a block store over a memory store, for stores with abilities of their own.
class OverMem : public StoreOps {
 public:
  MemStore mem;
  Result<std::optional<std::string>> GetBlock(const Context& c, const BlockRef& r) override {
    return mem.GetBlock(c, r);
  }
  Result<bool> GetBlockExists(const Context& c, const BlockRef& r) override {
    return mem.GetBlockExists(c, r);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<PutResult> PutBlock(const Context& c, std::string_view d, const PutOpts* o) override {
    return mem.PutBlock(c, d, o);
  }
  Error RmBlock(const Context& c, const BlockRef& r) override { return mem.RmBlock(c, r); }
  Result<std::optional<BlockStat>> StatBlock(const Context& c, const BlockRef& r) override {
    return mem.StatBlock(c, r);
  }
  Result<bool> Sync(const Context&) override { return true; }
};

}  // namespace db::block::gc::testing
