#include "db/store/kvtx/kvtx.h"

#include "db/block/store/kvtx/kvtx.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/kvtx/runner.h"
#include "net/keypem/keypem.h"
#include "util/scrub/scrub.h"

namespace db::store::kvtx {

namespace errors = base::errors;
using ::db::kvtx::Tx;

net::hash::HashType ResolveHashType(const Config* conf) {
  if (!conf || conf->hash_type == net::hash::HashType_UNKNOWN) return net::hash::HashType_SHA256;
  return conf->hash_type;
}

std::shared_ptr<KVTx> NewKVTx(std::shared_ptr<const Config> conf,
                              std::shared_ptr<const kvkey::Config> layout,
                              std::shared_ptr<KVStore> kv) {
  bool verify = !conf || !conf->disable_hash_get;
  auto blk = std::make_shared<block::store::kvtx::KVTxBlock>(
      std::make_shared<const kvkey::KVKey>(layout), kv, ResolveHashType(conf.get()), verify);
  return std::make_shared<KVTx>(std::move(conf), kvkey::KVKey(std::move(layout)), std::move(kv),
                                std::move(blk));
}

// --- object stores --------------------------------------------------------------------------

Result<object::store::Access> KVTx::AccessObjectStore(const Context&, std::string_view id,
                                                      std::function<void()>) {
  return object::store::Access{
      std::make_shared<::db::kvtx::prefixer::Prefixer>(store_, kvkey_.GetObjectStorePrefixByID(id)),
      [] {}};
}

Error KVTx::DeleteObjectStore(const Context& ctx, std::string_view id) {
  auto obj = AccessObjectStore(ctx, id, nullptr);
  if (!obj) return obj.error();
  auto tx = obj->store->NewTransaction(ctx, true);
  if (!tx) return tx.error();
  auto& t = **tx;
  Error err = t.ScanPrefixKeys(ctx, "", [&](std::string_view key) { return t.Delete(ctx, key); });
  if (!err) err = t.Commit(ctx);
  t.Discard();
  return err;
}

// --- bucket configurations ------------------------------------------------------------------

namespace {

// The configuration stored at key, or none.
Result<std::optional<bucket::Config>> LoadBucketConfig(const Context& ctx, Tx& tx,
                                                       std::string_view key) {
  auto v = tx.Get(ctx, key);
  if (!v) return errors::Fail(v.error());
  if (!*v) return std::optional<bucket::Config>();
  bucket::Config conf;
  if (Error e = conf.UnmarshalVT(**v)) return errors::Fail(e);
  return std::optional<bucket::Config>(std::move(conf));
}

bucket::BucketInfo MakeInfo(bucket::Config conf) {
  bucket::BucketInfo info;
  info.config.emplace() = std::move(conf);
  return info;
}

}  // namespace

Result<bucket::store::AppliedConfig> KVTx::ApplyBucketConfig(const Context& ctx,
                                                             const bucket::Config& conf) {
  if (Error e = bucket::Validate(&conf)) return errors::Fail(e);
  std::string encoded = conf.MarshalVT();
  std::string key = kvkey_.GetBucketConfigKey(conf.id);
  bucket::store::AppliedConfig out;
  Error err =
      ::db::kvtx::RunTransaction(ctx, *store_, true, [&](const Context& c, Tx& tx) -> Error {
        // An attempt may repeat: start from nothing.
        out = {};
        auto stored = LoadBucketConfig(c, tx, key);
        if (!stored) return stored.error();
        if (*stored && (*stored)->rev >= conf.rev) {
          out.previous = *stored;
          out.current = std::move(*stored);
          return nullptr;
        }
        if (Error e = tx.Set(c, key, encoded)) return e;
        out.updated = true;
        out.previous = std::move(*stored);
        out.current = conf;
        return nullptr;
      });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::optional<bucket::Config>> KVTx::GetBucketConfig(const Context& ctx,
                                                            std::string_view id) {
  std::optional<bucket::Config> out;
  Error err =
      ::db::kvtx::RunTransaction(ctx, *store_, false, [&](const Context& c, Tx& tx) -> Error {
        auto stored = LoadBucketConfig(c, tx, kvkey_.GetBucketConfigKey(id));
        if (!stored) return stored.error();
        out = std::move(*stored);
        return nullptr;
      });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::optional<bucket::BucketInfo>> KVTx::GetBucketInfo(const Context& ctx,
                                                              std::string_view id) {
  auto conf = GetBucketConfig(ctx, id);
  if (!conf) return errors::Fail(conf.error());
  if (!*conf) return std::optional<bucket::BucketInfo>();
  return std::optional<bucket::BucketInfo>(MakeInfo(std::move(**conf)));
}

Result<std::vector<bucket::BucketInfo>> KVTx::ListBucketInfo(const Context& ctx,
                                                             const re2::RE2* re) {
  std::vector<bucket::BucketInfo> out;
  Error err =
      ::db::kvtx::RunTransaction(ctx, *store_, false, [&](const Context& c, Tx& tx) -> Error {
        out.clear();
        return tx.ScanPrefix(c, kvkey_.GetBucketConfigFullPrefix(),
                             [&](std::string_view, std::string_view value) -> Error {
                               bucket::Config conf;
                               if (Error e = conf.UnmarshalVT(value)) return e;
                               if (re && !re2::RE2::PartialMatch(conf.id, *re)) return nullptr;
                               out.push_back(MakeInfo(std::move(conf)));
                               return nullptr;
                             });
      });
  if (err) return errors::Fail(err);
  return out;
}

// --- peer key -------------------------------------------------------------------------------

Result<net::crypto::PrivKeyPtr> KVTx::LoadPeerPriv(const Context& ctx) {
  auto tx = store_->NewTransaction(ctx, false);
  if (!tx) return errors::Fail(tx.error());
  auto v = (*tx)->Get(ctx, kvkey_.GetPeerPrivKey());
  (*tx)->Discard();
  if (!v) return errors::Fail(v.error());
  if (!*v || (*v)->empty()) return net::crypto::PrivKeyPtr();
  auto key = net::keypem::ParsePrivKeyPem(**v);
  util::scrub::Scrub(**v);
  return key;
}

Error KVTx::StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) {
  auto pem = net::keypem::MarshalPrivKeyPem(key);
  if (!pem) return pem.error();
  auto tx = store_->NewTransaction(ctx, true);
  Error err;
  if (!tx) {
    err = tx.error();
  } else {
    err = (*tx)->Set(ctx, kvkey_.GetPeerPrivKey(), *pem);
    if (!err) err = (*tx)->Commit(ctx);
    (*tx)->Discard();
  }
  util::scrub::Scrub(*pem);
  return err;
}

Error KVTx::Execute(const Context&) { return nullptr; }

// --- blocks ---------------------------------------------------------------------------------

Result<block::ReadOperation> KVTx::BeginReadOperation(const Context& ctx) {
  auto op = blk_->BeginReadOperation(ctx);
  if (!op) return errors::Fail(op.error());
  return block::ReadOperation{std::make_shared<KVTx>(conf_, kvkey_, store_, std::move(op->store)),
                              std::move(op->release)};
}

Result<std::optional<std::string>> KVTx::GetBlock(const Context& ctx, const block::BlockRef& ref) {
  return blk_->GetBlock(ctx, ref);
}

Result<bool> KVTx::GetBlockExists(const Context& ctx, const block::BlockRef& ref) {
  return blk_->GetBlockExists(ctx, ref);
}

Result<std::vector<bool>> KVTx::GetBlockExistsBatch(const Context& ctx,
                                                    std::span<const block::BlockRef> refs) {
  return blk_->GetBlockExistsBatch(ctx, refs);
}

block::HashType KVTx::GetHashType() const { return blk_->GetHashType(); }

Result<std::optional<block::StoredBlock>> KVTx::GetStoredBlock(const Context& ctx,
                                                               const block::BlockRef& ref) {
  return blk_->GetStoredBlock(ctx, ref);
}

block::StoreFeature KVTx::GetSupportedFeatures() const { return blk_->GetSupportedFeatures(); }

Result<block::PutResult> KVTx::PutBlock(const Context& ctx, std::string_view data,
                                        const block::PutOpts* opts) {
  return blk_->PutBlock(ctx, data, opts);
}

Result<std::vector<bool>> KVTx::PutBlockBatch(const Context& ctx,
                                              std::span<const block::PutBatchEntry> entries) {
  return blk_->PutBlockBatch(ctx, entries);
}

Error KVTx::RmBlock(const Context& ctx, const block::BlockRef& ref) {
  return blk_->RmBlock(ctx, ref);
}

Result<std::optional<block::BlockStat>> KVTx::StatBlock(const Context& ctx,
                                                        const block::BlockRef& ref) {
  return blk_->StatBlock(ctx, ref);
}

Result<bool> KVTx::Sync(const Context& ctx) { return blk_->Sync(ctx); }

void KVTx::BeginDeferFlush() {
  if (auto* d = dynamic_cast<block::DeferFlusher*>(blk_.get())) d->BeginDeferFlush();
}

Error KVTx::EndDeferFlush(const Context& ctx) {
  if (auto* d = dynamic_cast<block::DeferFlusher*>(blk_.get())) return d->EndDeferFlush(ctx);
  return nullptr;
}

}  // namespace db::store::kvtx
