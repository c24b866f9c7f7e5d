#include "db/block/store/kvtx/kvtx.h"

#include "db/kvtx/runner.h"

namespace db::block::store::kvtx {

namespace errors = base::errors;

const Error ErrReadOperationClosed = errors::New("kvtx block read operation closed");
const Error ErrReadOperationReadOnly = errors::New("kvtx block read operation is read-only");

namespace {

constexpr StoreFeature kFeatures =
    static_cast<StoreFeature>(STORE_FEATURE_NATIVE_BATCH_PUT | STORE_FEATURE_NATIVE_BATCH_EXISTS);

// A forced reference counts only with a digest and a hash type.
bool HasForcedRef(const BlockRef* ref) {
  return ref && ref->hash && ref->hash->hash_type != net::hash::HashType_UNKNOWN &&
         !ref->hash->hash.empty();
}

// The reference of data under the put's options: the forced reference's type, else the
// options' type, else the store's, else SHA-256. A forced reference must match.
Result<BlockRef> ComputeRef(std::string_view data, const PutOpts* opts, HashType store_type) {
  PutOpts scratch;
  if (opts) scratch.force_block_ref = opts->force_block_ref;
  scratch.hash_type = SelectHashType(opts, store_type);
  auto ref = BuildBlockRef(data, &scratch);
  if (!ref) return ref;
  const BlockRef* forced = opts ? opts->force_block_ref.get() : nullptr;
  if (HasForcedRef(forced) && !EqualsRef(forced, &*ref)) {
    // The computed reference goes back with the error, so the caller sees what the data is.
    return errors::Fail(ErrBlockRefMismatch);
  }
  return ref;
}

Result<db::kvtx::TxPtr> OpenWrite(db::kvtx::Store& store, const Context& ctx) {
  return store.NewTransaction(ctx, true);
}

// One shared read transaction for a run of reads.
class ReadOp final : public StoreOps {
 public:
  ReadOp(std::shared_ptr<const KVTxBlock> parent, db::kvtx::TxPtr tx)
      : parent_(std::move(parent)), tx_(std::move(tx)) {}
  ~ReadOp() override { Release(); }

  void Release() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    tx_->Discard();
  }

  Result<ReadOperation> BeginReadOperation(const Context&) override {
    return ReadOperation{shared_from_this(), nullptr};
  }
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrReadOperationClosed);
    return parent_->GetBlockTx(ctx, *tx_, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrReadOperationClosed);
    return tx_->Exists(ctx, parent_->BlockKey(ref));
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrReadOperationClosed);
    return parent_->ExistsBatchTx(ctx, *tx_, refs);
  }
  HashType GetHashType() const override { return parent_->GetHashType(); }
  StoreFeature GetSupportedFeatures() const override { return kFeatures; }
  Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
    return errors::Fail(ErrReadOperationReadOnly);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context&, std::span<const PutBatchEntry>) override {
    return errors::Fail(ErrReadOperationReadOnly);
  }
  Error RmBlock(const Context&, const BlockRef&) override { return ErrReadOperationReadOnly; }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrReadOperationClosed);
    return parent_->StatBlockTx(ctx, *tx_, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }

 private:
  std::shared_ptr<const KVTxBlock> parent_;
  db::kvtx::TxPtr tx_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

std::string KVTxBlock::BlockKey(const BlockRef& ref) const {
  return kvkey_->GetBlockKey(MarshalKey(&ref));
}

StoreFeature KVTxBlock::GetSupportedFeatures() const { return kFeatures; }

Result<std::optional<std::string>> KVTxBlock::GetBlockTx(const Context& ctx, db::kvtx::TxOps& tx,
                                                         const BlockRef& ref) const {
  if (Error e = Validate(&ref, false)) return errors::Fail(e);
  auto data = tx.Get(ctx, BlockKey(ref));
  if (!data || !*data) return data;
  if (verify_) {
    if (Error e = VerifyData(&ref, **data, true)) return errors::Fail(e);
  }
  return data;
}

Result<std::vector<bool>> KVTxBlock::ExistsBatchTx(const Context& ctx, db::kvtx::TxOps& tx,
                                                   std::span<const BlockRef> refs) const {
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const BlockRef& ref : refs) keys.push_back(BlockKey(ref));
  if (Error e = db::kvtx::Prefetch(ctx, tx, keys)) return errors::Fail(e);
  std::vector<bool> found;
  found.reserve(keys.size());
  for (const std::string& key : keys) {
    auto got = tx.Exists(ctx, key);
    if (!got) return errors::Fail(got.error());
    found.push_back(*got);
  }
  return found;
}

Result<std::optional<BlockStat>> KVTxBlock::StatBlockTx(const Context& ctx, db::kvtx::TxOps& tx,
                                                        const BlockRef& ref) const {
  std::string key = BlockKey(ref);
  auto exists = tx.Exists(ctx, key);
  if (!exists) return errors::Fail(exists.error());
  if (!*exists) return std::optional<BlockStat>();
  auto data = tx.Get(ctx, key);
  if (!data) return errors::Fail(data.error());
  if (!*data) return std::optional<BlockStat>();
  BlockStat st;
  st.Ref = ref;
  st.Size = static_cast<int64_t>((*data)->size());
  return std::optional<BlockStat>(std::move(st));
}

Result<PutResult> KVTxBlock::PutBlock(const Context& ctx, std::string_view data,
                                      const PutOpts* opts) {
  auto ref = ComputeRef(data, opts, hash_type_);
  if (!ref) return errors::Fail(ref.error());
  std::string key = BlockKey(*ref);
  bool existed = false;
  Error err = db::kvtx::RunOptimisticTransaction(
      ctx, [this](const Context& c) { return OpenWrite(*store_, c); },
      [&](const Context& c, db::kvtx::Tx& tx) -> Error {
        auto got = tx.Exists(c, key);
        if (!got) return got.error();
        existed = *got;
        if (existed) return nullptr;
        if (data.empty()) return ErrNilBlockData;
        return tx.Set(c, key, data);
      },
      db::kvtx::RetryInvalidSnapshot);
  if (err) return errors::Fail(err);
  return PutResult{std::move(*ref), existed};
}

Result<std::vector<bool>> KVTxBlock::PutBlockBatch(const Context& ctx,
                                                   std::span<const PutBatchEntry> entries) {
  struct Op {
    std::string key;
    std::string_view data;
    bool tombstone = false;
  };
  std::vector<Op> ops;
  ops.reserve(entries.size());
  std::vector<std::string> put_keys;
  for (const PutBatchEntry& e : entries) {
    if (e.Tombstone) {
      ops.push_back({BlockKey(e.Ref), {}, true});
      continue;
    }
    PutOpts opts;
    if (e.Ref.hash) opts.force_block_ref = e.Ref;
    auto ref = ComputeRef(e.Data, &opts, hash_type_);
    if (!ref) return errors::Fail(ref.error());
    if (e.Data.empty()) return errors::Fail(ErrNilBlockData);
    ops.push_back({BlockKey(*ref), e.Data, false});
    put_keys.push_back(ops.back().key);
  }
  std::vector<bool> existed;
  if (ops.empty()) return existed;
  Error err = db::kvtx::RunOptimisticTransaction(
      ctx, [this](const Context& c) { return OpenWrite(*store_, c); },
      [&](const Context& c, db::kvtx::Tx& tx) -> Error {
        if (Error e = db::kvtx::Prefetch(c, tx, put_keys)) return e;
        existed.clear();
        for (const Op& op : ops) {
          if (op.tombstone) {
            if (Error e = tx.Delete(c, op.key)) return e;
            existed.push_back(false);
            continue;
          }
          auto got = tx.Exists(c, op.key);
          if (!got) return got.error();
          existed.push_back(*got);
          if (*got) continue;
          if (Error e = tx.Set(c, op.key, op.data)) return e;
        }
        return nullptr;
      },
      db::kvtx::RetryInvalidSnapshot);
  if (err) return errors::Fail(err);
  return existed;
}

Result<std::optional<std::string>> KVTxBlock::GetBlock(const Context& ctx, const BlockRef& ref) {
  std::optional<std::string> out;
  Error err = db::kvtx::RunTransaction(ctx, *store_, false,
                                       [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                         auto got = GetBlockTx(c, tx, ref);
                                         if (!got) return got.error();
                                         out = std::move(*got);
                                         return nullptr;
                                       });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::optional<StoredBlock>> KVTxBlock::GetStoredBlock(const Context& ctx,
                                                             const BlockRef& ref) {
  return GetBlockWithoutRefs(ctx, *this, ref);
}

Result<bool> KVTxBlock::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  bool found = false;
  std::string key = BlockKey(ref);
  Error err = db::kvtx::RunTransaction(ctx, *store_, false,
                                       [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                         auto got = tx.Exists(c, key);
                                         if (!got) return got.error();
                                         found = *got;
                                         return nullptr;
                                       });
  if (err) return errors::Fail(err);
  return found;
}

Result<std::vector<bool>> KVTxBlock::GetBlockExistsBatch(const Context& ctx,
                                                         std::span<const BlockRef> refs) {
  std::vector<bool> found;
  if (refs.empty()) return found;
  Error err = db::kvtx::RunTransaction(ctx, *store_, false,
                                       [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                         auto got = ExistsBatchTx(c, tx, refs);
                                         if (!got) return got.error();
                                         found = std::move(*got);
                                         return nullptr;
                                       });
  if (err) return errors::Fail(err);
  return found;
}

Result<std::optional<BlockStat>> KVTxBlock::StatBlock(const Context& ctx, const BlockRef& ref) {
  std::optional<BlockStat> out;
  Error err = db::kvtx::RunTransaction(ctx, *store_, false,
                                       [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                         auto got = StatBlockTx(c, tx, ref);
                                         if (!got) return got.error();
                                         out = std::move(*got);
                                         return nullptr;
                                       });
  if (err) return errors::Fail(err);
  return out;
}

Error KVTxBlock::RmBlock(const Context& ctx, const BlockRef& ref) {
  std::string key = BlockKey(ref);
  return db::kvtx::RunTransaction(
      ctx, *store_, true, [&](const Context& c, db::kvtx::Tx& tx) { return tx.Delete(c, key); });
}

Result<ReadOperation> KVTxBlock::BeginReadOperation(const Context& ctx) {
  auto tx = store_->NewTransaction(ctx, false);
  if (!tx) return errors::Fail(tx.error());
  auto self = std::static_pointer_cast<const KVTxBlock>(shared_from_this());
  auto op = std::make_shared<ReadOp>(std::move(self), std::move(*tx));
  std::weak_ptr<ReadOp> weak = op;
  return ReadOperation{op, [weak] {
                         if (auto o = weak.lock()) o->Release();
                       }};
}

}  // namespace db::block::store::kvtx
