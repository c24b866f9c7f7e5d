// KVTx: the volume store kept in one key-value store, at the keys a KVKey lays out.
//
// Blocks go to a block store over the same key-value store (every block operation is passed to
// it unchanged); object stores are prefixed views of the key-value store; bucket configurations
// are stored in their binary encoding; the peer private key is stored as PEM text. Every
// operation works in transactions of its own, so KVTx holds no state that two operations share
// and any number of calls may run at once.
//
//   auto layout = std::make_shared<kvkey::Config>(kvkey::DefaultConfig());
//   auto vol = NewKVTx(conf, layout, kv);   // conf may be null
//   vol->ApplyBucketConfig(ctx, bucket_conf);
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/block/block.h"
#include "db/kvtx/kvtx.h"
#include "db/store/kvkey/kvkey.h"
#include "db/store/kvtx/config.pb.h"
#include "db/store/store.h"
#include "net/crypto/crypto.h"

namespace db::store::kvtx {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using KVStore = ::db::kvtx::Store;

// The hash type of new block references: SHA-256 for an absent configuration or type 0.
net::hash::HashType ResolveHashType(const Config* conf);

class KVTx final : public Store, public block::DeferFlusher {
 public:
  // conf may be null. blk is the block store over the same key-value store and layout.
  KVTx(std::shared_ptr<const Config> conf, kvkey::KVKey kvkey, std::shared_ptr<KVStore> store,
       block::StorePtr blk)
      : conf_(std::move(conf)),
        kvkey_(std::move(kvkey)),
        store_(std::move(store)),
        blk_(std::move(blk)) {}

  // The object store of id, a view of its own key range, which holds no other id's keys (the
  // layout encodes "/" in ids); it needs no creation, opens no transaction and never fails.
  // released is never called by this store, and the release function does nothing.
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override;
  // Removes every key of the object store in one transaction.
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override;

  // Stores conf unless the stored configuration of its bucket has an equal or higher revision.
  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override;
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override;
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override;
  // Every stored configuration whose id re matches anywhere (all of them without re).
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override;

  // The stored peer private key, or null when none (or an empty value) is stored.
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) override;
  // Stores key as the peer private key, replacing any stored one.
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) override;

  // The key-value stores of this system have no run loop: returns at once.
  Error Execute(const Context& ctx) override;

  // A volume store over the block store's read view, with the block store's release function.
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override;
  block::HashType GetHashType() const override;
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override;
  block::StoreFeature GetSupportedFeatures() const override;
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;

  // Passed to the block store when it defers its flushing; nothing otherwise.
  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;

  const kvkey::KVKey& kvkey() const { return kvkey_; }
  const block::StorePtr& block_store() const { return blk_; }

 private:
  std::shared_ptr<const Config> conf_;
  kvkey::KVKey kvkey_;
  std::shared_ptr<KVStore> store_;
  block::StorePtr blk_;
};

// A KVTx over kv with the key layout (null: every part empty) and a key-value block store of
// the same layout, which makes references of ResolveHashType(conf) and checks every block read
// against its reference unless conf sets disable_hash_get.
std::shared_ptr<KVTx> NewKVTx(std::shared_ptr<const Config> conf,
                              std::shared_ptr<const kvkey::Config> layout,
                              std::shared_ptr<KVStore> kv);

}  // namespace db::store::kvtx
