// A block store over a key-value store: each block is one entry, keyed by the volume's key
// layout and the block's encoded reference, holding the block's bytes unchanged.
//
//   auto st = std::make_shared<KVTxBlock>(kvkey, kv, HashType_SHA256, /*verify=*/true);
//
// Every write is one optimistic transaction that tests the key and sets it only when absent; a
// batch is one such transaction. A block already stored is never rewritten.
#pragma once

#include <memory>
#include <mutex>

#include "db/block/block.h"
#include "db/kvtx/kvtx.h"
#include "db/store/kvkey/kvkey.h"

namespace db::block::store::kvtx {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// "kvtx block read operation closed".
extern const Error ErrReadOperationClosed;
// "kvtx block read operation is read-only".
extern const Error ErrReadOperationReadOnly;

class KVTxBlock final : public StoreOps {
 public:
  // verify checks every block read against its reference.
  KVTxBlock(std::shared_ptr<const db::store::kvkey::KVKey> kvkey,
            std::shared_ptr<db::kvtx::Store> store, HashType hash_type, bool verify)
      : kvkey_(std::move(kvkey)),
        store_(std::move(store)),
        hash_type_(hash_type),
        verify_(verify) {}

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override;
  HashType GetHashType() const override { return hash_type_; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override;
  StoreFeature GetSupportedFeatures() const override;
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const BlockRef& ref) override;
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override;
  Result<bool> Sync(const Context&) override { return true; }

  // The key of a block: prefix, block prefix, encoded reference.
  std::string BlockKey(const BlockRef& ref) const;

  // The reads, run in a given transaction.
  Result<std::optional<std::string>> GetBlockTx(const Context& ctx, db::kvtx::TxOps& tx,
                                                const BlockRef& ref) const;
  Result<std::vector<bool>> ExistsBatchTx(const Context& ctx, db::kvtx::TxOps& tx,
                                          std::span<const BlockRef> refs) const;
  Result<std::optional<BlockStat>> StatBlockTx(const Context& ctx, db::kvtx::TxOps& tx,
                                               const BlockRef& ref) const;

 private:
  std::shared_ptr<const db::store::kvkey::KVKey> kvkey_;
  std::shared_ptr<db::kvtx::Store> store_;
  HashType hash_type_;
  bool verify_;
};

}  // namespace db::block::store::kvtx
