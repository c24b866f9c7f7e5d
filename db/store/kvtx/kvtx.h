// KVTx: the volume store kept in one key-value store, at the keys a KVKey lays out.
//
// Object stores are prefixed views of the key-value store; bucket configurations are stored in
// their binary encoding; the peer private key is stored as PEM text. Every operation works in
// transactions of its own, so KVTx holds no state that two operations share and any number of
// calls may run at once.
//
// Bucket configurations are any record type Conf with the fields `id` (text) and `rev`
// (unsigned 32-bit), the binary codec and a Validate(const Conf*) found beside it; Info is the
// record holding one configuration in its field `config`. BucketKVTx is the volume store over the
// bucket records themselves, as the bucket store of its volume.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/kvtx/kvtx.h"
#include "db/bucket/store/store.h"
#include "db/kvtx/runner.h"
#include "db/object/store/store.h"
#include "db/store/kvkey/kvkey.h"
#include "db/store/kvtx/config.pb.h"
#include "net/crypto/crypto.h"

namespace db::store::kvtx {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using KVStore = ::db::kvtx::Store;

// The hash type of new block references: SHA-256 for an absent configuration or type 0.
net::hash::HashType ResolveHashType(const Config* conf);

// "object store id cannot contain \"/\"": such an id would share the key range of another.
const Error& ErrObjectStoreID();

// The parts of KVTx that do not depend on the bucket configuration record.
class KVTxBase : public object::store::Store {
 public:
  KVTxBase(std::shared_ptr<const Config> conf, kvkey::KVKey kvkey, std::shared_ptr<KVStore> store)
      : conf_(std::move(conf)), kvkey_(std::move(kvkey)), store_(std::move(store)) {}

  // The object store of id, a view of its own key range; it needs no creation. released is
  // never called by this store, and the release function does nothing. Ids holding "/" are
  // refused.
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override;
  // Removes every key of the object store in one transaction.
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override;

  // The stored peer private key, or null when none (or an empty value) is stored.
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx);
  // Stores key as the peer private key, replacing any stored one.
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key);

  // The key-value store has no run loop of its own here: returns at once.
  Error Execute(const Context& ctx);

  net::hash::HashType GetHashType() const { return ResolveHashType(conf_.get()); }
  const kvkey::KVKey& kvkey() const { return kvkey_; }
  KVStore& store() const { return *store_; }

 protected:
  std::shared_ptr<const Config> conf_;
  kvkey::KVKey kvkey_;
  std::shared_ptr<KVStore> store_;
};

template <class Conf, class Info>
class KVTx : public KVTxBase {
 public:
  using KVTxBase::KVTxBase;

  struct Applied {
    bool updated = false;
    std::optional<Conf> previous;  // what was stored before
    std::optional<Conf> current;   // what is stored now
  };

  // Stores conf unless the stored configuration of its bucket has an equal or higher revision.
  Result<Applied> ApplyBucketConfig(const Context& ctx, const Conf& conf) {
    if (Error e = Validate(&conf)) return base::errors::Fail(e);
    std::string encoded = conf.MarshalVT();
    std::string key = kvkey_.GetBucketConfigKey(conf.id);
    Applied out;
    Error err = ::db::kvtx::RunTransaction(ctx, *store_, true,
                                           [&](const Context& c, ::db::kvtx::Tx& tx) -> Error {
                                             out = Applied{};
                                             auto stored = Load(c, tx, key);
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
    if (err) return base::errors::Fail(err);
    return out;
  }

  // The stored configuration of the bucket, or none.
  Result<std::optional<Conf>> GetBucketConfig(const Context& ctx, std::string_view id) {
    std::optional<Conf> out;
    Error err = ::db::kvtx::RunTransaction(
        ctx, *store_, false, [&](const Context& c, ::db::kvtx::Tx& tx) -> Error {
          auto stored = Load(c, tx, kvkey_.GetBucketConfigKey(id));
          if (!stored) return stored.error();
          out = std::move(*stored);
          return nullptr;
        });
    if (err) return base::errors::Fail(err);
    return out;
  }

  Result<std::optional<Info>> GetBucketInfo(const Context& ctx, std::string_view id) {
    auto conf = GetBucketConfig(ctx, id);
    if (!conf) return base::errors::Fail(conf.error());
    if (!*conf) return std::optional<Info>();
    return std::optional<Info>(MakeInfo(std::move(**conf)));
  }

  // Every stored configuration whose id the expression matches anywhere (all without one).
  Result<std::vector<Info>> ListBucketInfo(const Context& ctx, const re2::RE2* re) {
    std::vector<Info> out;
    Error err = ::db::kvtx::RunTransaction(
        ctx, *store_, false, [&](const Context& c, ::db::kvtx::Tx& tx) -> Error {
          out.clear();
          return tx.ScanPrefix(c, kvkey_.GetBucketConfigFullPrefix(),
                               [&](std::string_view, std::string_view value) -> Error {
                                 Conf conf;
                                 if (Error e = conf.UnmarshalVT(value)) return e;
                                 if (re && !re2::RE2::PartialMatch(conf.id, *re)) return nullptr;
                                 out.push_back(MakeInfo(std::move(conf)));
                                 return nullptr;
                               });
        });
    if (err) return base::errors::Fail(err);
    return out;
  }

 private:
  static Info MakeInfo(Conf conf) {
    Info info;
    info.config.emplace() = std::move(conf);
    return info;
  }

  // The configuration stored at key, or none.
  static Result<std::optional<Conf>> Load(const Context& ctx, ::db::kvtx::Tx& tx,
                                          std::string_view key) {
    auto v = tx.Get(ctx, key);
    if (!v) return base::errors::Fail(v.error());
    if (!*v) return std::optional<Conf>();
    Conf conf;
    if (Error e = conf.UnmarshalVT(**v)) return base::errors::Fail(e);
    return std::optional<Conf>(std::move(conf));
  }
};

// The volume store as the bucket store of its volume.
class BucketKVTx final : public KVTx<bucket::Config, bucket::BucketInfo>,
                         public bucket::store::Store {
 public:
  using KVTx::KVTx;

  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override {
    auto got = KVTx::ApplyBucketConfig(ctx, conf);
    if (!got) return base::errors::Fail(got.error());
    return bucket::store::AppliedConfig{got->updated, std::move(got->previous),
                                        std::move(got->current)};
  }
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override {
    return KVTx::GetBucketConfig(ctx, id);
  }
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override {
    return KVTx::GetBucketInfo(ctx, id);
  }
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override {
    return KVTx::ListBucketInfo(ctx, re);
  }
};

}  // namespace db::store::kvtx
