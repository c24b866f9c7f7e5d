#include "db/volume/testing/testing.h"

#include <cstdlib>

#include "db/block/gc/refgraph.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/kvtx/runner.h"
#include "db/store/kvkey/kvkey.h"

namespace db::volume::testing {

namespace errors = base::errors;

namespace {

constexpr std::string_view kObjectPrefix = "objs/";
constexpr std::string_view kGraphPrefix = "gc/";

// The key layout of the volume store: no id's range holds another's.
std::string ObjectStorePrefix(std::string_view id) {
  std::string prefix(kObjectPrefix);
  prefix += ::db::store::kvkey::EncodeObjectStoreID(id);
  prefix += '/';
  return prefix;
}

net::crypto::PrivKeyPtr KeyOrNew(net::crypto::PrivKeyPtr priv) {
  if (priv) return priv;
  auto pair = net::crypto::GenerateEd25519Key(net::crypto::SystemRandom());
  if (!pair) std::abort();
  return pair->priv;
}

}  // namespace

MemVolume::MemVolume(MemVolumeOptions opts)
    : hash_type_(opts.hash_type),
      blocks_(std::make_shared<block::MemStore>(opts.hash_type)),
      kv_(std::make_shared<kvtx::inmem::Store>()),
      coord_(opts.coordinator ? std::move(opts.coordinator)
                              : std::make_shared<coord::UnsupportedCoordinator>()),
      priv_(KeyOrNew(std::move(opts.priv))) {
  if (opts.ref_graph) {
    graph_ = std::make_shared<block::gc::RefGraph>(
        std::make_shared<kvtx::prefixer::Prefixer>(kv_, std::string(kGraphPrefix)));
  }
  auto id = net::peer::IDFromPrivateKey(*priv_);
  if (!id) std::abort();
  peer_id_ = *id;
  id_ = NewVolumeID(opts.id_prefix, peer_id_);
}

std::shared_ptr<MemVolume> NewMemVolume(MemVolumeOptions opts) {
  return std::make_shared<MemVolume>(std::move(opts));
}

Result<std::optional<std::string>> MemVolume::GetBlock(const Context& ctx,
                                                       const block::BlockRef& ref) {
  return blocks_->GetBlock(ctx, ref);
}
Result<bool> MemVolume::GetBlockExists(const Context& ctx, const block::BlockRef& ref) {
  return blocks_->GetBlockExists(ctx, ref);
}
Result<std::optional<block::StoredBlock>> MemVolume::GetStoredBlock(const Context& ctx,
                                                                    const block::BlockRef& ref) {
  return blocks_->GetStoredBlock(ctx, ref);
}
Result<block::PutResult> MemVolume::PutBlock(const Context& ctx, std::string_view data,
                                             const block::PutOpts* opts) {
  return blocks_->PutBlock(ctx, data, opts);
}
Result<std::vector<bool>> MemVolume::PutBlockBatch(const Context& ctx,
                                                   std::span<const block::PutBatchEntry> entries) {
  return blocks_->PutBlockBatch(ctx, entries);
}
Error MemVolume::RmBlock(const Context& ctx, const block::BlockRef& ref) {
  return blocks_->RmBlock(ctx, ref);
}
Result<std::optional<block::BlockStat>> MemVolume::StatBlock(const Context& ctx,
                                                             const block::BlockRef& ref) {
  return blocks_->StatBlock(ctx, ref);
}
Result<bool> MemVolume::Sync(const Context&) {
  if (sync_err) return errors::Fail(sync_err);
  return sync_durable;
}

Result<object::store::Access> MemVolume::AccessObjectStore(const Context&, std::string_view id,
                                                           std::function<void()>) {
  std::string prefix = ObjectStorePrefix(id);
  return object::store::Access{std::make_shared<kvtx::prefixer::Prefixer>(kv_, std::move(prefix)),
                               [] {}};
}

Error MemVolume::DeleteObjectStore(const Context& ctx, std::string_view id) {
  std::string prefix = ObjectStorePrefix(id);
  return kvtx::RunTransaction(ctx, *kv_, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    std::vector<std::string> keys;
    if (Error e = tx.ScanPrefixKeys(c, prefix, [&](std::string_view k) -> Error {
          keys.emplace_back(k);
          return nullptr;
        })) {
      return e;
    }
    for (const auto& k : keys) {
      if (Error e = tx.Delete(c, k)) return e;
    }
    return nullptr;
  });
}

Result<bucket::store::AppliedConfig> MemVolume::ApplyBucketConfig(const Context&,
                                                                  const bucket::Config& conf) {
  if (Error e = bucket::Validate(&conf)) return errors::Fail(e);
  std::lock_guard lk(mu_);
  bucket::store::AppliedConfig out;
  auto it = buckets_.find(conf.id);
  if (it != buckets_.end() && it->second.rev >= conf.rev) {
    out.previous = it->second;
    out.current = it->second;
    return out;
  }
  if (it != buckets_.end()) out.previous = it->second;
  buckets_[conf.id] = conf;
  out.updated = true;
  out.current = conf;
  return out;
}

Result<std::optional<bucket::Config>> MemVolume::GetBucketConfig(const Context&,
                                                                 std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = buckets_.find(id);
  if (it == buckets_.end()) return std::optional<bucket::Config>();
  return std::optional<bucket::Config>(it->second);
}

Result<std::optional<bucket::BucketInfo>> MemVolume::GetBucketInfo(const Context& ctx,
                                                                   std::string_view id) {
  auto conf = GetBucketConfig(ctx, id);
  if (!conf) return errors::Fail(conf.error());
  if (!*conf) return std::optional<bucket::BucketInfo>();
  return bucket::NewBucketInfo(&**conf);
}

Result<std::vector<bucket::BucketInfo>> MemVolume::ListBucketInfo(const Context&,
                                                                  const re2::RE2* re) {
  std::lock_guard lk(mu_);
  std::vector<bucket::BucketInfo> out;
  for (const auto& [id, conf] : buckets_) {
    if (re && !re2::RE2::PartialMatch(id, *re)) continue;
    out.push_back(*bucket::NewBucketInfo(&conf));
  }
  return out;
}

Result<net::crypto::PrivKeyPtr> MemVolume::LoadPeerPriv(const Context&) {
  std::lock_guard lk(mu_);
  return stored_;
}

Error MemVolume::StorePeerPriv(const Context&, const net::crypto::PrivKey& key) {
  auto bytes = net::crypto::MarshalPrivateKey(key);
  if (!bytes) return bytes.error();
  auto copy = net::crypto::UnmarshalPrivateKey(*bytes);
  if (!copy) return copy.error();
  std::lock_guard lk(mu_);
  stored_ = std::move(*copy);
  return nullptr;
}

Error MemVolume::Execute(const Context& ctx) {
  auto got = execute_result.Recv(ctx);
  if (!got) return got.error();
  return got->value_or(Error());
}

Error MemVolume::Close() {
  ++closes;
  return nullptr;
}

Result<net::peer::PeerPtr> MemVolume::GetPeer(const Context&, bool with_priv) {
  ++get_peer_calls;
  if (with_priv) return net::peer::NewPeer(priv_);
  return net::peer::NewPeerWithPubKey(priv_->GetPublic());
}

Result<StorageStats> MemVolume::GetStorageStats(const Context&) { return StorageStats(); }

}  // namespace db::volume::testing
