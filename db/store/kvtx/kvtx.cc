#include "db/store/kvtx/kvtx.h"

#include "db/kvtx/prefixer/prefixer.h"
#include "net/keypem/keypem.h"
#include "util/scrub/scrub.h"

namespace db::store::kvtx {

namespace errors = base::errors;

net::hash::HashType ResolveHashType(const Config* conf) {
  if (!conf || conf->hash_type == net::hash::HashType_UNKNOWN) return net::hash::HashType_SHA256;
  return conf->hash_type;
}

const Error& ErrObjectStoreID() {
  static const Error e = errors::New("object store id cannot contain \"/\"");
  return e;
}

Result<object::store::Access> KVTxBase::AccessObjectStore(const Context&, std::string_view id,
                                                          std::function<void()>) {
  if (id.find('/') != std::string_view::npos) return errors::Fail(ErrObjectStoreID());
  return object::store::Access{
      std::make_shared<::db::kvtx::prefixer::Prefixer>(store_, kvkey_.GetObjectStorePrefixByID(id)),
      [] {}};
}

Error KVTxBase::DeleteObjectStore(const Context& ctx, std::string_view id) {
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

Result<net::crypto::PrivKeyPtr> KVTxBase::LoadPeerPriv(const Context& ctx) {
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

Error KVTxBase::StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) {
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

Error KVTxBase::Execute(const Context&) { return nullptr; }

}  // namespace db::store::kvtx
