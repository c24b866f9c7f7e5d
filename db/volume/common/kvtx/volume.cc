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
  // A volume dropped without Close still stops its health task.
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

// ---- atomic publication ---------------------------------------------------------------------

Error Volume::PublishAtomic(const Context& ctx, block::AtomicPublication pub) {
  return block::PublishBySubmit(ctx, *this, std::move(pub));
}

// A publication is written at once, in one physical transaction: its entries under the bucket's
// claim, its bucket roots with the new root's pin and proof, and its head records; the receipt
// comes back resolved.
Result<block::ReceiptPtr> Volume::SubmitAtomic(const Context& ctx, block::AtomicPublication pub) {
  if (!atomic_) return errors::Fail(block::ErrAtomicPublicationUnsupported);
  auto receipt = std::make_shared<block::PublicationReceipt>();
  if (pub.After) {
    if (Error e = pub.After->Wait(ctx)) {
      receipt->Resolve(block::NewPublicationDependencyError(e));
      return receipt;
    }
  }
  if (!pub.Ready.IsNull()) {
    if (base::wait::Select({pub.Ready.OnClosed(), ctx.OnDone()}) == 1) {
      return errors::Fail(ctx.Err());
    }
  }
  uint64_t total = 0;
  for (const auto& e : pub.Entries) total += e.Data.size();
  if (Error e = CheckReserve(ctx, total)) return errors::Fail(e);
  std::string owner =
      pub.TrackGC && !pub.BucketID.empty() ? "bucket:" + pub.BucketID : std::string();
  // A reader of the new root holds it from submission on; the pin's edges are written with the
  // publication and the receipt's release ends the pin.
  std::string pin_owner;
  block::ReleaseFunc unpin;
  bool root_valid = RefUsable(pub.Root.get());
  if (!owner.empty() && !pub.RootName.empty() && root_valid) {
    auto pinned = PinRoot(ctx, *pub.Root, true);
    if (!pinned) return errors::Fail(pinned.error());
    pin_owner = std::move(pinned->first);
    unpin = std::move(pinned->second);
  }
  receipt = std::make_shared<block::PublicationReceipt>(unpin);
  std::vector<bool> existed;
  Error err = WithDirectTx(ctx, [&](PhysicalTx& p) -> Error {
    block::StoreOps& blocks = *p.blocks;
    if (pub.Validate) {
      if (Error e = pub.Validate(ctx, blocks)) return e;
    }
    block::StorePtr inner = p.blocks;
    block::StorePtr target = inner;
    std::shared_ptr<block::gc::GCStoreOps> gcs;
    if (!owner.empty()) {
      if (Error e = p.rg->AddRef(ctx, std::string(block::gc::kGCRoot), owner)) return e;
      gcs = std::make_shared<block::gc::GCStoreOps>(inner, p.rg, owner,
                                                    "mirel/block-gc/store/flush-pending/bucket");
      target = gcs;
    }
    if (!pub.Entries.empty()) {
      auto put = target->PutBlockBatch(ctx, pub.Entries);
      if (!put) return put.error();
      existed = std::move(*put);
      if (gcs) {
        if (Error e = AddExistedHolds(ctx, blocks, *p.rg, pub.Entries, existed)) return e;
      }
    }
    if (gcs) {
      if (Error e = gcs->FlushPending(ctx)) return e;
      if (!pub.RootName.empty()) {
        if (Error e = SetBucketRoot(ctx, blocks, *p.rg, pub.BucketID, pub.Root.get(),
                                    pub.RootName)) {
          return e;
        }
        std::vector<block::gc::RefEdge> adds;
        if (root_valid) {
          std::string iri = block::gc::BlockIRI(pub.Root.get());
          if (!pin_owner.empty()) {
            adds.push_back({std::string(block::gc::kGCRoot), pin_owner, false});
            adds.push_back({pin_owner, iri, false});
          }
          adds.push_back({iri, std::string(kCompleteNode), false});
        }
        if (!adds.empty()) {
          if (Error e = p.rg->ApplyRefBatch(ctx, adds, {})) return e;
        }
      }
      for (const auto& r : pub.Roots) {
        if (Error e = SetBucketRoot(ctx, blocks, *p.rg, pub.BucketID, &r.Ref, r.Name)) return e;
      }
    }
    if (pub.Heads.empty()) return nullptr;
    // Head records live in their object store's key range, in the same transaction.
    auto htx = p.store->NewTransaction(ctx, true);
    if (!htx) return htx.error();
    for (const auto& h : pub.Heads) {
      std::string key = kv_key_->GetObjectStorePrefixByID(h.ObjectStoreID) + h.Key;
      auto cur = (*htx)->Get(ctx, key);
      if (!cur) return cur.error();
      auto next = h.Replace(ctx, *cur ? &**cur : nullptr, cur->has_value());
      if (!next) return next.error();
      if (Error e = (*htx)->Set(ctx, key, *next)) return e;
    }
    return (*htx)->Commit(ctx);
  });
  if (!err) {
    CountPut(kPathPublication, pub.Entries, existed);
  }
  receipt->ResolveExisted(err, std::move(existed), false);
  return receipt;
}

}  // namespace db::volume::common::kvtx
