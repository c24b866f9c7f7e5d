// Block writes and reads of the block volume: the physical transaction, the direct atomic path,
// the direct read store, the reference checks, direct and owned puts, reads and durability.
#include <execinfo.h>

#include "db/block/gc/gcstore.h"
#include "db/block/gc/keys.h"
#include "db/block/pool.h"
#include "db/block/store/kvtx/kvtx.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/kvtx/txstore.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
using block::BlockRef;
using block::PutBatchEntry;
using block::PutOpts;
using block::PutResult;

const Error& ErrBelowReserve() {
  static const Error e = errors::New("volume is below its disk reserve");
  return e;
}
const Error& ErrDirectReadOnly() {
  static const Error e = errors::New("block mark store is read-only");
  return e;
}

// ---- the block store of one physical transaction ----------------------------------------

Error TxBlocks::PutEntries(const Context& ctx, std::span<const PutBatchEntry> entries,
                           std::vector<bool>* existed) {
  bool any_external = false;
  for (const auto& e : entries) any_external = any_external || (e.External && !e.Tombstone);
  if (!any_external) {
    auto put = inner_->PutBlockBatch(ctx, entries);
    if (!put) return put.error();
    *existed = std::move(*put);
    return nullptr;
  }
  std::vector<PutBatchEntry> own;
  std::vector<BlockRef> ext;
  for (const auto& e : entries) {
    if (e.External && !e.Tombstone) {
      ext.push_back(e.Ref);
    } else {
      own.push_back(e);
    }
  }
  auto put = inner_->PutBlockBatch(ctx, own);
  if (!put) return put.error();
  auto ex = inner_->GetBlockExistsBatch(ctx, ext);
  if (!ex) return ex.error();
  existed->assign(entries.size(), false);
  size_t oi = 0, ei = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool external = entries[i].External && !entries[i].Tombstone;
    (*existed)[i] = external ? (*ex)[ei++] : (*put)[oi++];
  }
  return nullptr;
}

Result<PutResult> TxBlocks::PutBlock(const Context& ctx, std::string_view data,
                                     const PutOpts* opts) {
  if (Error e = RequireRefKnownIn(ctx, *inner_, data, opts)) return errors::Fail(e);
  return inner_->PutBlock(ctx, data, opts);
}

Result<std::vector<bool>> TxBlocks::PutBlockBatch(const Context& ctx,
                                                  std::span<const PutBatchEntry> entries) {
  if (Error e = RequireRefsKnownIn(ctx, *inner_, entries)) return errors::Fail(e);
  {
    std::lock_guard lk(mtx_);
    for (const auto& e : entries) {
      if (e.Tombstone) removed_.push_back(e.Ref);
    }
  }
  std::vector<bool> existed;
  if (Error e = PutEntries(ctx, entries, &existed)) return errors::Fail(e);
  return existed;
}

Error TxBlocks::RmBlock(const Context& ctx, const BlockRef& ref) {
  {
    std::lock_guard lk(mtx_);
    removed_.push_back(ref);
  }
  return inner_->RmBlock(ctx, ref);
}

std::vector<BlockRef> TxBlocks::TakeRemoved() {
  std::lock_guard lk(mtx_);
  return std::exchange(removed_, {});
}

// ---- reference checks ---------------------------------------------------------------------

namespace {

Error RefsUnknown(const BlockRef& ref) {
  return errors::Wrap(block::ErrRefsUnknown, block::MarshalString(&ref));
}

Error CheckKnown(const Context& ctx, block::StoreOps& store, std::span<const BlockRef> refs) {
  if (refs.empty()) return nullptr;
  auto ex = store.GetBlockExistsBatch(ctx, refs);
  if (!ex) return ex.error();
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!(*ex)[i]) return RefsUnknown(refs[i]);
  }
  return nullptr;
}

}  // namespace

Error RequireRefKnownIn(const Context& ctx, block::StoreOps& store, std::string_view data,
                        const PutOpts* opts) {
  if ((opts && opts->refs_known) || data.empty()) return nullptr;
  BlockRef ref;
  if (opts && RefUsable(opts->force_block_ref.get())) {
    ref = *opts->force_block_ref;
  } else {
    PutOpts typed;
    typed.hash_type = block::SelectHashType(opts, store.GetHashType());
    auto built = block::BuildBlockRef(data, &typed);
    if (!built) return built.error();
    ref = std::move(*built);
  }
  return CheckKnown(ctx, store, {&ref, 1});
}

Error RequireRefsKnownIn(const Context& ctx, block::StoreOps& store,
                         std::span<const PutBatchEntry> entries) {
  std::vector<BlockRef> refs;
  for (const auto& e : entries) {
    if (e.Tombstone || e.RefsKnown || e.Data.empty()) continue;
    if (RefUsable(&e.Ref)) {
      refs.push_back(e.Ref);
      continue;
    }
    PutOpts typed;
    typed.hash_type = block::SelectHashType(nullptr, store.GetHashType());
    auto built = block::BuildBlockRef(e.Data, &typed);
    if (!built) return built.error();
    refs.push_back(std::move(*built));
  }
  return CheckKnown(ctx, store, refs);
}

Error Volume::RequireRefKnown(const Context& ctx, block::StoreOps& store, std::string_view data,
                              const PutOpts* opts) {
  return RequireRefKnownIn(ctx, store, data, opts);
}

Error Volume::RequireRefsKnown(const Context& ctx, block::StoreOps& store,
                               std::span<const PutBatchEntry> entries) {
  return RequireRefsKnownIn(ctx, store, entries);
}

// ---- physical transactions ------------------------------------------------------------------

Volume::PhysicalTx::~PhysicalTx() {
  if (tx) tx->Discard();
  if (blocks) {
    for (const auto& r : blocks->TakeRemoved()) block::InvalidateRemovedBlock(r);
  }
}

Result<std::unique_ptr<Volume::PhysicalTx>> Volume::OpenPhysical(const Context& ctx) {
  auto tx = kv_->NewTransaction(ctx, true);
  if (!tx) return errors::Fail(tx.error());
  auto p = std::make_unique<PhysicalTx>();
  p->tx = std::move(*tx);
  std::shared_ptr<::db::kvtx::TxOps> ops(p->tx.get(), [](::db::kvtx::TxOps*) {});
  p->store = std::make_shared<::db::kvtx::TxStore>(std::move(ops));
  p->rg = std::make_shared<block::gc::RefGraph>(
      std::make_shared<::db::kvtx::prefixer::Prefixer>(p->store, std::string(kGraphPrefix)));
  auto inner = std::make_shared<block::store::kvtx::KVTxBlock>(kv_key_, p->store, GetHashType(),
                                                               atomic_hash_get_);
  p->blocks = std::make_shared<TxBlocks>(std::move(inner));
  if (hold_counts_) {
    p->rg->CountOwnerEdges();
    p->rg->SetHolderSource(std::make_shared<TxHolders>(p->blocks.get()));
  }
  return p;
}

Error Volume::WithDirectTx(const Context& ctx, const std::function<Error(PhysicalTx&)>& body,
                           bool deferred_alone) {
  std::shared_lock lk(direct_mu_);
  if (direct_closed_) return block::ErrPublicationWriterClosed;
  if (Error e = ctx.Err()) return e;
  auto opened = OpenPhysical(ctx);
  if (!opened) return opened.error();
  auto& p = **opened;
  Error err = body(p);
  // Released pins and stages and pending root proofs ride along with every transaction that
  // writes; a failed transaction leaves them pending for a later one.
  Deferred deferred;
  if (!err && (deferred_alone || p.store->Wrote())) {
    err = ApplyDeferred(ctx, *p.blocks, *p.rg, &deferred);
  }
  if (!err && hold_counts_) err = p.rg->SettleOwnerCounts(ctx);
  bool committed = false;
  if (!err && p.store->Wrote()) {
    err = ordered_ ? ::db::kvtx::CommitOrdered(ctx, *p.tx) : p.tx->Commit(ctx);
    committed = !err;
  }
  opened->reset();
  SettleDeferred(deferred, !err);
  if (committed) WakeStats();
  return err;
}

Error Volume::WithDirectAtomic(const Context& ctx, const Body& body) {
  return WithDirectTx(ctx, [&](PhysicalTx& p) -> Error {
    return body ? body(*p.blocks, *p.rg) : nullptr;
  });
}

bool Volume::WritersWaiting() const {
  auto* q = dynamic_cast<const ::db::kvtx::WriterQueueStore*>(kv_.get());
  return q && q->WritersWaiting();
}

// ---- the direct read store ------------------------------------------------------------------

namespace {

class DirectReadTx final : public ::db::kvtx::Tx {
 public:
  DirectReadTx(::db::kvtx::TxPtr tx, std::function<void()> release)
      : tx_(std::move(tx)), release_(std::move(release)) {}
  ~DirectReadTx() override { Discard(); }

  Error Commit(const Context& ctx) override {
    Error e = tx_->Commit(ctx);
    Release();
    return e;
  }
  void Discard() override {
    tx_->Discard();
    Release();
  }
  Error Delete(const Context& ctx, std::string_view key) override { return tx_->Delete(ctx, key); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    return tx_->Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return tx_->Get(ctx, key);
  }
  ::db::kvtx::IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                                  bool reverse) override {
    return tx_->Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix,
                   const ::db::kvtx::ScanFn& fn) override {
    return tx_->ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const ::db::kvtx::ScanKeysFn& fn) override {
    return tx_->ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return tx_->Set(ctx, key, value);
  }
  Result<uint64_t> Size(const Context& ctx) override { return tx_->Size(ctx); }

 private:
  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  ::db::kvtx::TxPtr tx_;
  std::function<void()> release_;
};

}  // namespace

Result<::db::kvtx::TxPtr> DirectReadStore::NewTransaction(const Context& ctx, bool write) {
  if (write) return errors::Fail(ErrDirectReadOnly());
  Volume* v = v_;
  v->direct_mu_.lock_shared();
  if (v->direct_closed_) {
    v->direct_mu_.unlock_shared();
    return errors::Fail(block::ErrPublicationWriterClosed);
  }
  auto tx = v->kv_->NewTransaction(ctx, false);
  if (!tx) {
    v->direct_mu_.unlock_shared();
    return errors::Fail(tx.error());
  }
  return ::db::kvtx::TxPtr(
      new DirectReadTx(std::move(*tx), [v] { v->direct_mu_.unlock_shared(); }));
}

// ---- puts -------------------------------------------------------------------------------------

void Volume::LogCaller(PutPath path) {
  if (!le_) return;
  if (puts_[path].caller_logged.exchange(true)) return;
  void* frames[26];
  int n = backtrace(frames, 26);
  std::string caller;
  if (char** syms = backtrace_symbols(frames, n)) {
    // Skip this function and the put operation itself.
    for (int i = 2; i < n; ++i) {
      if (!caller.empty()) caller += " < ";
      caller += syms[i];
    }
    free(syms);
  }
  le_->WithField("path", kPutPathNames[path])
      .WithField("caller", caller)
      .Warn("block put without references");
}

void Volume::CountPut(PutPath path, std::span<const PutBatchEntry> entries,
                      const std::vector<bool>& existed) {
  auto& c = puts_[path];
  for (size_t i = 0; i < entries.size() && i < existed.size(); ++i) {
    if (entries[i].Tombstone) continue;
    if (existed[i]) {
      ++c.existing;
    } else {
      ++c.blocks;
      c.bytes += entries[i].Data.size();
    }
  }
}

namespace {
bool NeedsRefLog(std::span<const PutBatchEntry> entries) {
  for (const auto& e : entries) {
    if (!e.Tombstone && !e.RefsKnown && !e.Data.empty()) return true;
  }
  return false;
}
}  // namespace

Result<PutResult> Volume::PutBlock(const Context& ctx, std::string_view data,
                                   const PutOpts* opts) {
  if (Error e = CheckReserve(ctx, data.size())) return errors::Fail(e);
  PutOpts scratch;
  auto [plain, sync] = block::PutOptsWithoutSync(opts, scratch);
  if (!data.empty() && (!plain || !plain->refs_known)) LogCaller(kPathDirect);
  if (Error e = RequireRefKnown(ctx, *store_, data, plain)) {
    if (errors::Is(e, block::ErrRefsUnknown)) ++puts_[kPathDirect].refused;
    return errors::Fail(e);
  }
  auto put = store_->PutBlock(ctx, data, plain);
  if (!put) return put;
  if (put->existed) {
    ++puts_[kPathDirect].existing;
  } else {
    ++puts_[kPathDirect].blocks;
    puts_[kPathDirect].bytes += data.size();
    WakeStats();
  }
  if (sync) {
    if (auto s = Sync(ctx); !s) return errors::Fail(s.error());
  }
  return put;
}

Result<std::vector<bool>> Volume::PutBlockBatch(const Context& ctx,
                                                std::span<const PutBatchEntry> entries) {
  bool any_put = false;
  uint64_t total = 0;
  for (const auto& e : entries) {
    any_put = any_put || !e.Tombstone;
    total += e.Data.size();
  }
  if (any_put) {
    if (Error e = CheckReserve(ctx, total)) return errors::Fail(e);
  }
  if (NeedsRefLog(entries)) LogCaller(kPathDirect);
  if (Error e = RequireRefsKnown(ctx, *store_, entries)) {
    if (errors::Is(e, block::ErrRefsUnknown)) ++puts_[kPathDirect].refused;
    return errors::Fail(e);
  }
  auto put = store_->PutBlockBatch(ctx, entries);
  if (!put) return put;
  block::InvalidateRemovedTombstones(entries);
  CountPut(kPathDirect, entries, *put);
  if (!entries.empty()) WakeStats();
  return put;
}

// The batch entry of a single put, for the hold counts: its reference and declared children.
block::PutBatchEntry OwnedEntry(const BlockRef& ref, const PutOpts* opts) {
  block::PutBatchEntry e;
  e.Ref = ref;
  if (opts) {
    for (const auto& r : opts->refs) e.Refs.push_back(r);
  }
  return e;
}

Error Volume::PrepareOwned(const Context& ctx, const std::string& owner, uint64_t bytes,
                           const OwnedBody& body, const ClaimFn& claim) {
  if (!atomic_) return block::ErrAtomicPublicationUnsupported;
  if (Error e = CheckReserve(ctx, bytes)) return e;
  return WithDirectAtomic(ctx, [&](block::StoreOps& blocks, block::gc::RefGraph& rg) -> Error {
    OwnedPut put;
    if (owner.empty()) return body(blocks, put);
    if (claim) {
      if (Error e = claim(rg)) return e;
    } else if (Error e = rg.AddRef(ctx, std::string(block::gc::kGCRoot), owner)) {
      return e;
    }
    // The graph of this transaction, shared without ownership for the wrapper's life.
    block::gc::RefGraphPtr graph(&rg, [](block::gc::RefGraphOps*) {});
    block::StorePtr inner(&blocks, [](block::StoreOps*) {});
    auto gcs = std::make_shared<block::gc::GCStoreOps>(
        inner, graph, owner, "mirel/block-gc/store/flush-pending/bucket");
    if (Error e = body(*gcs, put)) return e;
    if (Error e = AddExistedHolds(ctx, blocks, rg, put.entries, put.existed)) return e;
    return gcs->FlushPending(ctx);
  });
}

Result<PutResult> Volume::PrepareOwnedBlock(const Context& ctx, const std::string& bucket_id,
                                            std::string_view data, const PutOpts* opts) {
  PutOpts scratch;
  auto plain = block::PutOptsWithoutSync(opts, scratch).first;
  PutPath path = plain && plain->cache_fill ? kPathFill : kPathOwned;
  if (!data.empty() && (!plain || !plain->refs_known)) LogCaller(path);
  std::string owner = bucket_id.empty() ? std::string() : "bucket:" + bucket_id;
  if (path == kPathFill) return PrepareCacheFill(ctx, owner, data, *plain);
  return PrepareOwnedSingle(ctx, owner, data, plain, path, nullptr);
}

Result<std::vector<bool>> Volume::PrepareOwnedBlockBatch(const Context& ctx,
                                                         const std::string& bucket_id,
                                                         std::span<const PutBatchEntry> entries) {
  if (entries.empty() && atomic_) return std::vector<bool>();
  if (NeedsRefLog(entries)) LogCaller(kPathOwned);
  uint64_t total = 0;
  for (const auto& e : entries) total += e.Data.size();
  std::string owner = bucket_id.empty() ? std::string() : "bucket:" + bucket_id;
  return PrepareOwnedMany(ctx, owner, total, entries, kPathOwned, nullptr);
}

Result<PutResult> Volume::PrepareOwnedSingle(const Context& ctx, const std::string& owner,
                                             std::string_view data, const PutOpts* plain,
                                             PutPath path, const ClaimFn& claim) {
  PutResult out;
  Error err = PrepareOwned(
      ctx, owner, data.size(),
      [&](block::StoreOps& blocks, OwnedPut& done) -> Error {
        auto put = blocks.PutBlock(ctx, data, plain);
        if (!put) return put.error();
        out = std::move(*put);
        done.single.push_back(OwnedEntry(out.ref, plain));
        done.entries = done.single;
        done.existed = {out.existed};
        return nullptr;
      },
      claim);
  if (err) {
    if (errors::Is(err, block::ErrRefsUnknown)) ++puts_[path].refused;
    return errors::Fail(err);
  }
  if (out.existed) {
    ++puts_[path].existing;
  } else {
    ++puts_[path].blocks;
    puts_[path].bytes += data.size();
  }
  return out;
}

Result<std::vector<bool>> Volume::PrepareOwnedMany(const Context& ctx, const std::string& owner,
                                                   uint64_t bytes,
                                                   std::span<const PutBatchEntry> entries,
                                                   PutPath path, const ClaimFn& claim) {
  std::vector<bool> out;
  Error err = PrepareOwned(
      ctx, owner, bytes,
      [&](block::StoreOps& blocks, OwnedPut& done) -> Error {
        auto put = blocks.PutBlockBatch(ctx, entries);
        if (!put) return put.error();
        out = std::move(*put);
        done.entries = entries;
        done.existed = out;
        return nullptr;
      },
      claim);
  if (err) {
    if (errors::Is(err, block::ErrRefsUnknown)) ++puts_[path].refused;
    return errors::Fail(err);
  }
  CountPut(path, entries, out);
  return out;
}

// ---- reads, removal, durability ---------------------------------------------------------------

Result<block::ReadOperation> Volume::BeginReadOperation(const Context&) {
  return block::ReadOperation{shared_from_this(), [] {}};
}
// Reads answer from the newest queued publication that carries the block before the store.
Result<std::optional<std::string>> Volume::GetBlock(const Context& ctx, const BlockRef& ref) {
  PutBatchEntry e;
  if (FindPending(ref, &e)) {
    if (e.Tombstone) return std::optional<std::string>();
    return std::optional<std::string>(std::move(e.Data));
  }
  return store_->GetBlock(ctx, ref);
}
Result<std::optional<block::StoredBlock>> Volume::GetStoredBlock(const Context& ctx,
                                                                 const BlockRef& ref) {
  PutBatchEntry e;
  if (FindPending(ref, &e)) {
    if (e.Tombstone) return std::optional<block::StoredBlock>();
    block::StoredBlock sb;
    sb.Data = std::move(e.Data);
    sb.Refs = std::move(e.Refs);
    sb.RefsKnown = e.RefsKnown;
    return std::optional<block::StoredBlock>(std::move(sb));
  }
  return store_->GetStoredBlock(ctx, ref);
}
Result<bool> Volume::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  PutBatchEntry e;
  if (FindPending(ref, &e)) return !e.Tombstone;
  return store_->GetBlockExists(ctx, ref);
}
Result<std::vector<bool>> ExistsOverLocal(std::span<const BlockRef> refs, const LocalExists& local,
                                          const BatchExists& inner) {
  std::vector<bool> out(refs.size(), false);
  std::vector<BlockRef> ask;
  std::vector<size_t> where;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (auto known = local(refs[i])) {
      out[i] = *known;
    } else {
      ask.push_back(refs[i]);
      where.push_back(i);
    }
  }
  if (ask.empty()) return out;
  auto got = inner(ask);
  if (!got) return got;
  for (size_t j = 0; j < where.size(); ++j) out[where[j]] = (*got)[j];
  return out;
}

Result<std::vector<bool>> Volume::GetBlockExistsBatch(const Context& ctx,
                                                      std::span<const BlockRef> refs) {
  return ExistsOverLocal(
      refs,
      [&](const BlockRef& ref) -> std::optional<bool> {
        PutBatchEntry e;
        if (!FindPending(ref, &e)) return std::nullopt;
        return !e.Tombstone;
      },
      [&](std::span<const BlockRef> ask) { return store_->GetBlockExistsBatch(ctx, ask); });
}
Result<std::optional<block::BlockStat>> Volume::StatBlock(const Context& ctx,
                                                          const BlockRef& ref) {
  PutBatchEntry e;
  if (FindPending(ref, &e)) {
    if (e.Tombstone) return std::optional<block::BlockStat>();
    return std::optional<block::BlockStat>(
        block::BlockStat{e.Ref, static_cast<int64_t>(e.Data.size())});
  }
  return store_->StatBlock(ctx, ref);
}

Error Volume::RmBlock(const Context& ctx, const BlockRef& ref) {
  Error e = store_->RmBlock(ctx, ref);
  block::InvalidateRemovedBlock(ref);
  if (!e) WakeStats();
  return e;
}

Result<bool> Volume::Sync(const Context& ctx) {
  if (Error e = FencePublications(ctx)) return errors::Fail(e);
  auto synced = store_->Sync(ctx);
  if (!synced) return synced;
  if (ordered_) {
    if (Error e = ordered_->Sync(ctx)) return errors::Fail(e);
  }
  WakeStats();
  return synced;
}

Error Volume::WaitDurable(const Context& ctx) {
  return ordered_ ? ordered_->WaitDurable(ctx) : nullptr;
}

void Volume::BeginDeferFlush() { store_->BeginDeferFlush(); }

Error Volume::EndDeferFlush(const Context& ctx) {
  Error e = store_->EndDeferFlush(ctx);
  WakeStats();
  return e;
}

}  // namespace db::volume::common::kvtx
