// Construction, identity and lifecycle of the block volume.
#include "db/volume/common/kvtx/volume.h"

#include "db/block/gc/gcstore.h"
#include "db/block/gc/keys.h"
#include "db/block/pool.h"
#include "db/coord/inmem/inmem.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/common/kvtx/internal.h"
#include "net/crypto/crypto.h"
#include "net/keypem/keypem.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;

std::vector<ValueFamily> ValueFamilies(const store::kvkey::KVKey& key) {
  return {{"block", key.GetBlockFullPrefix()},
          {"object", key.GetObjectStoreFullPrefix()},
          {"graph", std::string(kGraphPrefix)}};
}

Result<VolumePtr> NewVolume(const Context& ctx, std::string_view id_prefix,
                            std::shared_ptr<const store::kvkey::Config> layout,
                            std::shared_ptr<KVStore> kv,
                            std::shared_ptr<const store::kvtx::Config> conf, bool no_generate_key,
                            bool no_write_key, StatsFn stats, HookFn close_fn,
                            std::vector<HookFn> delete_fns) {
  auto v = std::make_shared<Volume>(Volume::Private{});
  v->kv_ = kv;
  v->kv_key_ = std::make_shared<const store::kvkey::KVKey>(layout);
  // The volume store and its block store: references of the configured hash type, verified on
  // read unless switched off.
  v->store_ = store::kvtx::NewKVTx(conf, layout, kv);
  v->stats_fn_ = std::move(stats);
  v->close_fn_ = std::move(close_fn);
  if (!delete_fns.empty()) v->delete_fn_ = std::move(delete_fns.front());
  v->phase_start_ = std::chrono::system_clock::now();
  v->direct_read_ = std::make_shared<DirectReadStore>(v.get());

  bool disable_holds = conf && conf->disable_hold_counts;
  bool upgrade_shared = conf && conf->upgrade_shared_counts;
  if (disable_holds && upgrade_shared) {
    return errors::Fail(volume::Permanent(
        errors::New("store config sets both disable_hold_counts and upgrade_shared_counts")));
  }
  if (Error e = v->InitVolume(ctx, id_prefix, upgrade_shared, no_generate_key, no_write_key)) {
    return errors::Fail(e);
  }
  v->coord_ = coord::inmem::ForVolume(v->volume_id_);
  auto* atomic = dynamic_cast<::db::kvtx::AtomicCommitStore*>(kv.get());
  if (atomic && atomic->SupportsAtomicCommit()) {
    v->atomic_ = true;
    v->atomic_hash_get_ = !(conf && conf->disable_hash_get);
    v->gc_mark_walk_ = conf && conf->gc_mark_walk;
    v->ref_graph_ = std::make_shared<TxRefGraph>(v.get());
    v->ordered_ = dynamic_cast<::db::kvtx::OrderedCommitStore*>(kv.get());
    v->StartPublications();
  }
  if (Error e = v->OpenSharing(ctx, disable_holds)) return errors::Fail(e);
  return v;
}

Error Volume::InitVolume(const Context& ctx, std::string_view id_prefix,
                         bool upgrade_shared_counts, bool no_generate_key, bool no_write_key) {
  auto version = UpgradeFormat(ctx, *kv_, *kv_key_, upgrade_shared_counts);
  if (!version) return version.error();
  format_ = *version;
  auto stored = store_->LoadPeerPriv(ctx);
  if (!stored) return stored.error();
  net::crypto::PrivKeyPtr key = *stored;
  if (!key) {
    if (no_generate_key) return errors::New("peer private key doesn't exist");
    auto pair = net::crypto::GenerateEd25519Key(net::crypto::SystemRandom());
    if (!pair) return pair.error();
    key = pair->priv;
    if (!no_write_key) {
      auto claimed = ClaimPeerPriv(ctx, key);
      if (!claimed) return claimed.error();
      key = *claimed;
    }
  }
  auto peer = net::peer::NewPeer(key);
  if (!peer) return peer.error();
  peer_ = *peer;
  volume_id_ = volume::NewVolumeID(id_prefix, peer_->GetPeerID());
  plain_graph_ = std::make_shared<block::gc::RefGraph>(
      std::make_shared<::db::kvtx::prefixer::Prefixer>(kv_, std::string(kGraphPrefix)));
  ref_graph_ = plain_graph_;
  return nullptr;
}

Result<net::crypto::PrivKeyPtr> Volume::ClaimPeerPriv(const Context& ctx,
                                                      net::crypto::PrivKeyPtr key) {
  auto tx = kv_->NewTransaction(ctx, true);
  if (!tx) return errors::Fail(tx.error());
  auto& t = **tx;
  auto done = [&](Result<net::crypto::PrivKeyPtr> r) {
    t.Discard();
    return r;
  };
  auto cur = t.Get(ctx, kv_key_->GetPeerPrivKey());
  if (!cur) return done(errors::Fail(cur.error()));
  if (*cur && !(*cur)->empty()) return done(net::keypem::ParsePrivKeyPem(**cur));
  auto pem = net::keypem::MarshalPrivKeyPem(*key);
  if (!pem) return done(errors::Fail(pem.error()));
  if (Error e = t.Set(ctx, kv_key_->GetPeerPrivKey(), *pem)) return done(errors::Fail(e));
  if (Error e = t.Commit(ctx)) return done(errors::Fail(e));
  return done(key);
}

Result<net::peer::PeerPtr> Volume::GetPeer(const Context&, bool with_priv) {
  if (with_priv) return peer_;
  return net::peer::NewPeerWithPubKey(peer_->GetPubKey());
}

Volume::~Volume() {
  // A volume dropped without Close still stops its publication writer and health task.
  ClosePublications();
  if (health_done_) health_cancel_();
  if (health_done_) base::wait::Select({health_done_->OnClosed()});
}

Error Volume::Close() {
  bool closer = false;
  base::wait::WaitCh wait;
  close_bcast_.HoldLock([&](auto broadcast, auto get_wait) {
    if (closed_) return;
    if (closing_) {
      wait = get_wait();
      return;
    }
    closing_ = true;
    closer = true;
    broadcast();
  });
  if (!closer) {
    if (!wait.IsNull()) base::wait::Select({wait.OnClosed()});
    Error out;
    close_bcast_.HoldLock([&](auto, auto) { out = close_err_; });
    return out;
  }
  std::vector<Error> errs;
  errs.push_back(CloseRootPins());
  {
    std::unique_lock lk(direct_mu_);
    direct_closed_ = true;
  }
  ClosePublications();
  if (health_done_) {
    health_cancel_();
    base::wait::Select({health_done_->OnClosed()});
  }
  if (ref_graph_) errs.push_back(ref_graph_->Close());
  if (close_fn_) errs.push_back(close_fn_());
  Error joined = errors::Join(std::move(errs));
  close_bcast_.HoldLock([&](auto broadcast, auto) {
    close_err_ = joined;
    closed_ = true;
    broadcast();
  });
  return joined;
}

Error Volume::Delete() {
  if (Error e = Close()) return e;
  if (delete_fn_) {
    if (Error e = delete_fn_()) {
      block::InvalidateAllRemovedBlocks();
      return e;
    }
  }
  WakeStats();
  if (delete_fn_) block::InvalidateAllRemovedBlocks();
  return nullptr;
}

}  // namespace db::volume::common::kvtx
