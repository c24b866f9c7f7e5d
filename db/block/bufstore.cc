#include "db/block/bufstore.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "db/block/decoded_cache.h"
#include "db/block/overlay.h"
#include "db/kvtx/kvtx.h"

namespace db::block {

namespace errors = base::errors;
namespace context = base::context;
using proto::runtime::Owned;
using RefList = std::vector<Owned<BlockRef>>;

namespace {

constexpr int64_t kDefaultMaxEntries = 4096;
constexpr int64_t kDefaultMaxBytes = 64 << 20;

// What an entry costs beyond its data; past the limit the count stops at limit + 1.
int64_t MetadataSize(const std::string& key, const BlockRef* ref,
                     std::span<const Owned<BlockRef>> refs, int64_t limit) {
  int64_t cost =
      static_cast<int64_t>(key.size()) + (ref ? static_cast<int64_t>(ref->SizeVT()) : 0) + 256;
  if (cost > limit) return limit + 1;
  for (const auto& r : refs) {
    int64_t add = (r ? static_cast<int64_t>(r->SizeVT()) : 0) + 128;
    if (cost + add > limit) return limit + 1;
    cost += add;
  }
  return cost;
}

bool Named(const BlockRef* r) { return !GetEmpty(r); }

// Every named ref of want is among have.
bool Covers(std::span<const Owned<BlockRef>> have, std::span<const Owned<BlockRef>> want) {
  for (const auto& w : want) {
    if (!Named(w.get())) continue;
    bool found = std::any_of(have.begin(), have.end(),
                             [&](const Owned<BlockRef>& h) { return EqualsRef(h.get(), w.get()); });
    if (!found) return false;
  }
  return true;
}

RefList CopyRefs(std::span<const Owned<BlockRef>> refs) {
  return RefList(refs.begin(), refs.end());
}

void WaitDelay(const Context& ctx, BufferedStore::Duration delay) {
  auto [dctx, cancel] = context::WithTimeout(ctx, delay);
  dctx.Done().Wait();
  cancel();
}

}  // namespace

std::chrono::milliseconds DrainBackoff(int64_t failures) {
  int64_t shift = std::clamp<int64_t>(failures - 1, 0, 7);
  return std::min(std::chrono::milliseconds(50 << shift), std::chrono::milliseconds(5000));
}

struct BufferedStore::Pending {
  // The buffer's own copies; while a drain batch is written, e lives in the batch (lent).
  PutBatchEntry e;
  const PutBatchEntry* lent = nullptr;
  bool queued = false;
  bool borrowed = false;
  int64_t metadata_bytes = 0;
  int64_t data_len = 0;
  const PutBatchEntry& E() const { return lent ? *lent : e; }
};

struct BufferedStore::DrainBatch {
  std::vector<std::string> keys;
  std::vector<PutBatchEntry> entries;
  std::vector<PendingPtr> pending;
  std::vector<bool> tombstone;
  // The entries were moved out of the pending entries rather than copied.
  bool lent = false;
  bool completed = false;
};

struct BufferedStore::Pin {
  BlockRef ref;
  // The inner store's release, once the block was written.
  ReleaseFunc release;
  bool released = false;
};

void PendingBatch::Complete(Error err) {
  if (complete_) complete_(std::move(err));
}

BufferedStore::BufferedStore(StorePtr inner, const BufferedStoreSettings* settings)
    : inner_(std::move(inner)), delay_(WaitDelay) {
  BufferedStoreSettings s = settings ? *settings : BufferedStoreSettings{};
  max_pending_blocks_ = s.MaxPendingEntries > 0 ? s.MaxPendingEntries : kDefaultMaxEntries;
  max_pending_bytes_ = s.MaxPendingBytes > 0 ? s.MaxPendingBytes : kDefaultMaxBytes;
  max_pending_metadata_bytes_ =
      s.MaxPendingMetadataBytes > 0 ? s.MaxPendingMetadataBytes : kDefaultMaxBytes;
  drain_batch_entries_ = std::max<int64_t>(s.DrainBatchEntries, 0);
  without_peer_wait_ = s.WithoutPeerWait;
  if (s.RecordWrites) written_ = std::make_unique<std::unordered_map<std::string, Written>>();
}

BufferedStorePtr NewBufferedStoreWithSettings(const Context&, StorePtr inner,
                                              const BufferedStoreSettings* settings) {
  return std::make_shared<BufferedStore>(std::move(inner), settings);
}

Result<ReadOperation> BufferedStore::BeginReadOperation(const Context&) {
  return ReadOperation{shared_from_this(), [] {}};
}

// --- storing ---

bool BufferedStore::putPendingLocked(std::string& key, PendingPtr entry,
                                     const util::broadcast::Locked& lk) {
  auto it = pending_.find(key);
  Pending* old = it != pending_.end() ? it->second.get() : nullptr;
  if (old && old->borrowed) return false;
  int64_t meta = pending_metadata_bytes_ + entry->metadata_bytes - (old ? old->metadata_bytes : 0);
  if (meta > max_pending_metadata_bytes_) return false;
  if (!old && static_cast<int64_t>(pending_.size()) >= max_pending_blocks_) return false;
  int64_t bytes = pending_bytes_ + entry->data_len - (old ? old->data_len : 0);
  if (bytes > max_pending_bytes_) return false;
  bool was_queued = old && old->queued;
  entry->queued = true;
  pending_metadata_bytes_ = meta;
  pending_bytes_ = bytes;
  if (!was_queued) queue_.push_back(key);
  if (old) {
    it->second = std::move(entry);
  } else {
    pending_.emplace(std::move(key), std::move(entry));
  }
  if (!was_queued) lk.Broadcast();
  return true;
}

Result<PutResult> BufferedStore::PutBlock(const Context& ctx, std::string_view data,
                                          const PutOpts* opts) {
  return putBlock(ctx, data, opts, true);
}

Result<PutResult> BufferedStore::putBlock(const Context& ctx, std::string_view data,
                                          const PutOpts* opts, bool check) {
  if (ctx.IsDone()) return errors::Fail(ctx.Err());
  if (data.empty()) return errors::Fail(ErrNilBlockData);
  PutOpts o = opts ? opts->CloneVT() : PutOpts();
  bool sync = o.sync;
  o.sync = false;
  o.hash_type = SelectHashType(&o, inner_->GetHashType());
  auto ref = BuildBlockRef(data, &o);
  if (!ref) return errors::Fail(ref.error());
  const BlockRef* forced = o.force_block_ref.get();
  if (Named(forced) && !EqualsRef(forced, &*ref)) return errors::Fail(ErrBlockRefMismatch);
  std::string key = MarshalKey(&*ref);
  return bufferBlock(ctx, std::move(key), std::move(*ref), std::string(data), std::move(o), sync,
                     check, false);
}

Result<bool> BufferedStore::PutTrusted(const Context& ctx, std::string& data, PutOpts& opts,
                                       bool wait) {
  if (ctx.IsDone()) return errors::Fail(ctx.Err());
  if (data.empty()) return errors::Fail(ErrNilBlockData);
  if (!Named(opts.force_block_ref.get())) return errors::Fail(ErrEmptyBlockRef);
  bool sync = opts.sync;
  opts.sync = false;
  opts.hash_type = opts.force_block_ref->hash->hash_type;
  std::string key = MarshalKey(opts.force_block_ref.get());
  int64_t cost =
      MetadataSize(key, opts.force_block_ref.get(), opts.refs, max_pending_metadata_bytes_);
  bool bypass =
      static_cast<int64_t>(data.size()) > max_pending_bytes_ || cost > max_pending_metadata_bytes_;
  // The common case, a new block that fits, takes one hold of the lock and copies nothing.
  auto entry = bypass ? nullptr : std::make_shared<Pending>();
  while (entry) {
    entry->metadata_bytes = cost;
    entry->data_len = static_cast<int64_t>(data.size());
    bool stored = false;
    {
      auto lk = bcast_.Lock();
      if (drain_err_) return errors::Fail(drain_err_);
      if (pending_.contains(key)) break;  // merged with what is there, below
      entry->e.Data = std::move(data);
      entry->e.Refs = std::move(opts.refs);
      entry->e.RefsKnown = opts.refs_known;
      entry->e.Ref = std::move(*opts.force_block_ref);
      stored = putPendingLocked(key, entry, lk);
      if (!stored) {
        data = std::move(entry->e.Data);
        opts.refs = std::move(entry->e.Refs);
        *opts.force_block_ref = std::move(entry->e.Ref);
      }
    }
    if (stored) {
      if (sync) {
        auto synced = Sync(ctx);
        if (!synced) return errors::Fail(synced.error());
      }
      return true;
    }
    if (!wait) {
      opts.sync = sync;
      return false;
    }
    if (Error err = drainForCapacity(ctx)) return errors::Fail(err);
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
  }
  if (!wait) {
    opts.sync = sync;
    return false;
  }
  BlockRef ref = *opts.force_block_ref;
  auto put = bufferBlock(ctx, std::move(key), std::move(ref), std::move(data), std::move(opts),
                         sync, false, false);
  if (!put) return errors::Fail(put.error());
  return true;
}

Result<PutResult> BufferedStore::bufferBlock(const Context& ctx, std::string key, BlockRef ref,
                                             std::string data, PutOpts o, bool sync, bool check,
                                             bool) {
  auto finish = [&](PutResult res) -> Result<PutResult> {
    if (sync) {
      auto synced = Sync(ctx);
      if (!synced) return errors::Fail(synced.error());
    }
    return res;
  };

  bool seen = false;
  bool covered = false;
  {
    auto lk = bcast_.Lock();
    if (drain_err_) return errors::Fail(drain_err_);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      seen = true;
      const PutBatchEntry& cur = it->second->E();
      covered = !cur.Tombstone && Covers(cur.Refs, o.refs) && (cur.RefsKnown || !o.refs_known);
    }
  }
  if (covered) return finish(PutResult{std::move(ref), true});

  bool existed_below = false;
  if (check && !seen) {
    auto ex = inner_->GetBlockExists(ctx, ref);
    if (!ex) return errors::Fail(ex.error());
    existed_below = *ex;
  }

  int64_t cost = MetadataSize(key, &ref, o.refs, max_pending_metadata_bytes_);
  if (static_cast<int64_t>(data.size()) > max_pending_bytes_ ||
      cost > max_pending_metadata_bytes_) {
    if (Error err = DrainAll(ctx)) return errors::Fail(err);
    auto put = inner_->PutBlock(ctx, data, &o);
    if (!put) return put;
    {
      auto lk = bcast_.Lock();
      recordWriteLocked(key, put->ref, o.refs, false);
    }
    return finish(std::move(*put));
  }

  auto entry = std::make_shared<Pending>();
  entry->e.Ref = ref;
  entry->data_len = static_cast<int64_t>(data.size());
  entry->e.Data = std::move(data);
  entry->e.Refs = std::move(o.refs);
  entry->e.RefsKnown = o.refs_known;
  entry->metadata_bytes = cost;

  while (!ctx.IsDone()) {
    bool stored = true;
    bool existed = true;
    {
      auto lk = bcast_.Lock();
      if (drain_err_) return errors::Fail(drain_err_);
      auto it = pending_.find(key);
      Pending* cur = it != pending_.end() ? it->second.get() : nullptr;
      if (!cur || cur->E().Tombstone) {
        existed = existed_below;
        stored = putPendingLocked(key, entry, lk);
      } else {
        const PutBatchEntry& c = cur->E();
        const PutBatchEntry& n = entry->e;
        if (!(Covers(c.Refs, n.Refs) && (c.RefsKnown || !n.RefsKnown))) {
          // The block is pending with fewer refs: keep its refs first, then add the new ones.
          auto merged = std::make_shared<Pending>();
          merged->e.Ref = n.Ref;
          merged->e.Data = n.Data;
          merged->data_len = entry->data_len;
          merged->e.Refs = CopyRefs(c.Refs);
          for (const auto& r : n.Refs) {
            bool have = std::any_of(c.Refs.begin(), c.Refs.end(), [&](const Owned<BlockRef>& h) {
              return EqualsRef(h.get(), r.get());
            });
            if (!have) merged->e.Refs.push_back(r);
          }
          merged->e.RefsKnown = c.RefsKnown || n.RefsKnown;
          merged->metadata_bytes =
              MetadataSize(key, &merged->e.Ref, merged->e.Refs, max_pending_metadata_bytes_);
          stored = putPendingLocked(key, std::move(merged), lk);
        }
      }
    }
    if (stored) return finish(PutResult{std::move(ref), existed});
    if (Error err = drainForCapacity(ctx)) return errors::Fail(err);
  }
  return errors::Fail(ctx.Err());
}

Result<std::vector<bool>> BufferedStore::PutBlockBatch(const Context& ctx,
                                                       std::span<const PutBatchEntry> entries) {
  std::vector<bool> flags(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const PutBatchEntry& e = entries[i];
    if (e.Tombstone) {
      if (Error err = RmBlock(ctx, e.Ref)) return errors::Fail(err);
      continue;
    }
    PutOpts o;
    o.force_block_ref = CloneRef(e.Ref);
    o.refs = e.Refs;
    o.refs_known = e.RefsKnown;
    auto put = putBlock(ctx, e.Data, &o, false);
    if (!put) return errors::Fail(put.error());
    flags[i] = put->existed;
  }
  return flags;
}

Error BufferedStore::RmBlock(const Context& ctx, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  int64_t cost = MetadataSize(key, &ref, {}, max_pending_metadata_bytes_);
  if (cost > max_pending_metadata_bytes_) {
    if (Error err = DrainAll(ctx)) return err;
    return inner_->RmBlock(ctx, ref);
  }
  auto tomb = std::make_shared<Pending>();
  tomb->e.Ref = CloneRef(ref);
  tomb->e.Tombstone = true;
  tomb->metadata_bytes = cost;
  while (!ctx.IsDone()) {
    bool stored = true;
    {
      auto lk = bcast_.Lock();
      if (drain_err_) return drain_err_;
      auto it = pending_.find(key);
      if (it != pending_.end() && it->second->E().Tombstone) return nullptr;
      stored = putPendingLocked(key, tomb, lk);
    }
    if (stored) return nullptr;
    if (Error err = drainForCapacity(ctx)) return err;
  }
  return ctx.Err();
}

// --- reads ---

BufferedStore::PendingPtr BufferedStore::lookupLocked(const std::string& key, bool* staged) {
  auto it = pending_.find(key);
  if (it != pending_.end()) return it->second;
  if (staged && written_) *staged = written_->contains(key);
  return nullptr;
}

Context BufferedStore::innerReadContext(const Context& ctx) const {
  return without_peer_wait_ ? WithPeerWait(ctx, std::make_shared<PeerWait>()) : ctx;
}

Result<std::optional<std::string>> BufferedStore::GetBlock(const Context& ctx,
                                                           const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::optional<std::string> data;
  bool tombstone = false;
  bool staged = false;
  {
    auto lk = bcast_.Lock();
    if (PendingPtr p = lookupLocked(key, &staged)) {
      if (p->E().Tombstone) {
        tombstone = true;
      } else {
        data = p->E().Data;
      }
    }
  }
  if (tombstone) return std::optional<std::string>();
  // Blocks from unpublished writes stay out of the shared decoded-block pool.
  if (data || staged) MarkStagedRead(ctx);
  if (data) return data;
  return inner_->GetBlock(innerReadContext(ctx), ref);
}

Result<std::optional<StoredBlock>> BufferedStore::GetStoredBlock(const Context& ctx,
                                                                 const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  std::optional<StoredBlock> out;
  bool tombstone = false;
  bool staged = false;
  {
    auto lk = bcast_.Lock();
    if (PendingPtr p = lookupLocked(key, &staged)) {
      const PutBatchEntry& e = p->E();
      if (e.Tombstone) {
        tombstone = true;
      } else {
        out = StoredBlock{e.Data, CopyRefs(e.Refs), true};
      }
    }
  }
  if (tombstone) return std::optional<StoredBlock>();
  if (out || staged) MarkStagedRead(ctx);
  if (out) return out;
  return inner_->GetStoredBlock(innerReadContext(ctx), ref);
}

Result<bool> BufferedStore::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  {
    auto lk = bcast_.Lock();
    if (PendingPtr p = lookupLocked(key, nullptr)) return !p->E().Tombstone;
  }
  return inner_->GetBlockExists(ctx, ref);
}

Result<std::vector<bool>> BufferedStore::GetBlockExistsBatch(const Context& ctx,
                                                             std::span<const BlockRef> refs) {
  std::vector<bool> flags(refs.size(), false);
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const BlockRef& r : refs) keys.push_back(MarshalKey(&r));
  std::vector<BlockRef> ask;
  std::vector<size_t> at;
  {
    auto lk = bcast_.Lock();
    for (size_t i = 0; i < refs.size(); ++i) {
      if (PendingPtr p = lookupLocked(keys[i], nullptr)) {
        flags[i] = !p->E().Tombstone;
        continue;
      }
      at.push_back(i);
    }
  }
  if (at.empty()) return flags;
  ask.reserve(at.size());
  for (size_t i : at) ask.push_back(CloneRef(refs[i]));
  auto inner = inner_->GetBlockExistsBatch(ctx, ask);
  if (!inner) return inner;
  for (size_t i = 0; i < inner->size() && i < at.size(); ++i) flags[at[i]] = (*inner)[i];
  return flags;
}

Result<std::optional<BlockStat>> BufferedStore::StatBlock(const Context& ctx, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  {
    auto lk = bcast_.Lock();
    if (PendingPtr p = lookupLocked(key, nullptr)) {
      if (p->E().Tombstone) return std::optional<BlockStat>();
      return std::optional<BlockStat>(BlockStat{CloneRef(p->E().Ref), p->data_len});
    }
  }
  return inner_->StatBlock(ctx, ref);
}

// --- draining ---

std::shared_ptr<BufferedStore::DrainBatch> BufferedStore::takeDrainBatchLocked(int64_t limit,
                                                                               bool lend) {
  if (queue_.empty()) return nullptr;
  size_t n = queue_.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  // Drains reuse one batch, so its lists are not made afresh for every step.
  std::shared_ptr<DrainBatch> b =
      lend && spare_batch_ ? std::move(spare_batch_) : std::make_shared<DrainBatch>();
  b->lent = lend;
  b->keys.reserve(n);
  b->entries.reserve(n);  // lent entries are pointed at: no reallocation below
  b->pending.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string key = std::move(queue_.front());
    queue_.pop_front();
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    Pending& p = *it->second;
    if (!p.queued || p.borrowed) continue;
    p.queued = false;
    p.borrowed = true;
    b->tombstone.push_back(p.e.Tombstone);
    if (lend) {
      b->entries.push_back(std::move(p.e));
      p.lent = &b->entries.back();
    } else {
      b->entries.push_back(p.e);
    }
    b->pending.push_back(it->second);
    b->keys.push_back(std::move(key));
  }
  if (b->pending.empty()) {
    if (lend) spare_batch_ = std::move(b);
    return nullptr;
  }
  ++in_flight_;
  return b;
}

void BufferedStore::completeBatchLocked(DrainBatch& batch, const Error& outcome) {
  --in_flight_;
  std::vector<std::string*> requeue;
  for (size_t i = 0; i < batch.pending.size(); ++i) {
    Pending& p = *batch.pending[i];
    p.borrowed = false;
    const PutBatchEntry& e = batch.lent ? batch.entries[i] : p.e;
    if (!outcome) recordWriteLocked(batch.keys[i], e.Ref, e.Refs, e.Tombstone);
    if (batch.lent) {
      if (outcome) p.e = std::move(batch.entries[i]);
      p.lent = nullptr;
    }
    auto it = pending_.find(batch.keys[i]);
    if (it == pending_.end() || it->second != batch.pending[i]) continue;
    if (outcome) {
      p.queued = true;
      requeue.push_back(&batch.keys[i]);
    } else {
      pending_bytes_ -= p.data_len;
      pending_metadata_bytes_ -= p.metadata_bytes;
      pending_.erase(it);
    }
  }
  // Failed writes go first next time.
  for (auto r = requeue.rbegin(); r != requeue.rend(); ++r) queue_.push_front(**r);
}

std::pair<bool, Error> BufferedStore::drainNextBatch(const Context& ctx) {
  if (ctx.IsDone()) return {false, ctx.Err()};
  std::shared_ptr<DrainBatch> b;
  base::wait::WaitCh ch;
  {
    auto lk = bcast_.Lock();
    if (Error err = ctx.Err()) return {false, err};
    if (drain_err_) return {false, drain_err_};
    b = takeDrainBatchLocked(drain_batch_entries_, true);
    if (!b) {
      if (in_flight_ == 0) return {false, nullptr};
      ch = lk.WaitCh();
    }
  }
  if (!b) {
    // A taken pending batch is out: its completion wakes us.
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return {false, ctx.Err()};
    return {true, nullptr};
  }

  Error outcome;
  if (!b->entries.empty()) {
    auto put = inner_->PutBlockBatch(ctx, b->entries);
    if (!put) outcome = put.error();
  }
  Duration delay{0};
  std::vector<PinPtr> pins;
  {
    auto lk = bcast_.Lock();
    completeBatchLocked(*b, outcome);
    if (!outcome) {
      write_failures_ = 0;
      pins = takeWrittenPinsLocked(*b);
    } else if (!ctx.IsDone()) {
      ++write_failures_;
      ++write_failures_total_;
      if (!errors::Is(outcome, kvtx::ErrReadOnly())) delay = DrainBackoff(write_failures_);
    }
    lk.Broadcast();
  }
  if (delay.count() > 0) delay_(ctx, delay);
  if (!outcome && !pins.empty()) {
    if (Error err = acquirePins(ctx, pins)) {
      auto lk = bcast_.Lock();
      drain_err_ = err;
      lk.Broadcast();
      outcome = err;
    }
  }
  b->keys.clear();
  b->entries.clear();
  b->pending.clear();
  b->tombstone.clear();
  spare_batch_ = std::move(b);
  if (outcome) return {true, ctx.IsDone() ? ctx.Err() : outcome};
  return {true, nullptr};
}

Result<util::csync::Release> BufferedStore::lockDrain(const Context& ctx) {
  auto rel = drain_mu_.Lock(ctx);
  if (!rel) return errors::Fail(ctx.IsDone() ? ctx.Err() : rel.error());
  return rel;
}

Error BufferedStore::drainAllLocked(const Context& ctx) {
  for (;;) {
    auto [progress, err] = drainNextBatch(ctx);
    if (err) return err;
    if (!progress) return nullptr;
  }
}

Error BufferedStore::DrainAll(const Context& ctx) {
  auto rel = lockDrain(ctx);
  if (!rel) return rel.error();
  return drainAllLocked(ctx);
}

Error BufferedStore::drainForCapacity(const Context& ctx) {
  auto rel = lockDrain(ctx);
  if (!rel) return rel.error();
  return drainNextBatch(ctx).second;
}

Result<bool> BufferedStore::Sync(const Context& ctx) {
  if (Error err = DrainAll(ctx)) return errors::Fail(err);
  return inner_->Sync(ctx);
}

Error BufferedStore::Flush(const Context& ctx) {
  if (Error err = DrainAll(ctx)) return err;
  if (auto* below = As<BufferedStore>(inner_.get())) return below->Flush(ctx);
  return nullptr;
}

void BufferedStore::BeginDeferFlush() {
  if (auto* d = As<DeferFlusher>(inner_.get())) d->BeginDeferFlush();
}

Error BufferedStore::EndDeferFlush(const Context& ctx) {
  auto* d = As<DeferFlusher>(inner_.get());
  return d ? d->EndDeferFlush(ctx) : nullptr;
}

Result<PendingBatch> BufferedStore::TakePending(const Context& ctx) {
  auto rel = lockDrain(ctx);
  if (!rel) return errors::Fail(rel.error());
  bool pinned = false;
  {
    auto lk = bcast_.Lock();
    pinned = !pins_.empty();
  }
  if (pinned) {
    if (Error err = drainAllLocked(ctx)) return errors::Fail(err);
  }
  std::shared_ptr<DrainBatch> b;
  {
    auto lk = bcast_.Lock();
    if (Error err = ctx.Err()) return errors::Fail(err);
    if (drain_err_) return errors::Fail(drain_err_);
    b = takeDrainBatchLocked(0, false);
  }
  PendingBatch out;
  if (!b) return out;
  out.Entries = std::move(b->entries);
  auto self = std::static_pointer_cast<BufferedStore>(shared_from_this());
  out.complete_ = [self, b](Error err) {
    auto lk = self->bcast_.Lock();
    if (b->completed) return;
    b->completed = true;
    self->completeBatchLocked(*b, err);
    lk.Broadcast();
  };
  return out;
}

uint64_t BufferedStore::DrainWriteFailures() {
  auto lk = bcast_.Lock();
  return write_failures_total_;
}

BufferedStore::Shape BufferedStore::PendingShape() {
  auto lk = bcast_.Lock();
  return Shape{static_cast<int64_t>(pending_.size()), static_cast<int64_t>(queue_.size()),
               pending_bytes_};
}

// --- roots ---

void BufferedStore::recordWriteLocked(const std::string& key, const BlockRef& ref,
                                      std::span<const Owned<BlockRef>> refs, bool tombstone) {
  if (!written_) return;
  if (tombstone) {
    written_->erase(key);
    return;
  }
  (*written_)[key] = Written{CloneRef(ref), CopyRefs(refs)};
}

std::vector<BufferedStore::PinPtr> BufferedStore::takeWrittenPinsLocked(const DrainBatch& batch) {
  std::vector<PinPtr> out;
  if (pins_.empty()) return out;
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    auto it = pins_.find(batch.keys[i]);
    if (it == pins_.end()) continue;
    std::vector<PinPtr> list = std::move(it->second);
    pins_.erase(it);
    for (PinPtr& pin : list) {
      if (batch.tombstone[i]) {
        // The block is gone, so nothing is pinned below it.
        pin->release = [] {};
      } else {
        out.push_back(std::move(pin));
      }
    }
  }
  return out;
}

Error BufferedStore::acquirePins(const Context& ctx, const std::vector<PinPtr>& pins) {
  for (const PinPtr& pin : pins) {
    auto rel = block::PinRoot(ctx, inner_.get(), &pin->ref);
    if (!rel) return rel.error();
    bool released = false;
    {
      auto lk = bcast_.Lock();
      released = pin->released;
      if (!released) pin->release = *rel;
    }
    if (released && *rel) (*rel)();
  }
  return nullptr;
}

void BufferedStore::unpin(const std::string& key, const PinPtr& pin) {
  ReleaseFunc run;
  {
    auto lk = bcast_.Lock();
    if (pin->release) {
      run = pin->release;
    } else {
      pin->released = true;
      auto it = pins_.find(key);
      if (it != pins_.end()) {
        std::erase(it->second, pin);
        if (it->second.empty()) pins_.erase(it);
      }
    }
  }
  if (run) run();
}

Result<ReleaseFunc> BufferedStore::PinRoot(const Context& ctx, const BlockRef& ref) {
  std::string key = MarshalKey(&ref);
  auto pin = std::make_shared<Pin>();
  pin->ref = CloneRef(ref);
  bool appended = false;
  {
    auto lk = bcast_.Lock();
    if (pending_.contains(key)) {
      pins_[key].push_back(pin);
      appended = true;
    }
  }
  if (!appended) return block::PinRoot(ctx, inner_.get(), &ref);
  auto self = std::static_pointer_cast<BufferedStore>(shared_from_this());
  auto once = std::make_shared<std::once_flag>();
  return ReleaseFunc([self, key = std::move(key), pin, once] {
    std::call_once(*once, [&] { self->unpin(key, pin); });
  });
}

bool BufferedStore::SupportsRootRetention() { return SupportedRetainer(inner_.get()) != nullptr; }
bool BufferedStore::KeepsHoldCounts() { return block::KeepsHoldCounts(inner_.get()); }

Error BufferedStore::SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                                      std::span<const NamedRoot> roots) {
  auto synced = Sync(ctx);
  if (!synced) return synced.error();
  return block::SetRetainedRoots(ctx, inner_.get(), entries, roots);
}

Error BufferedStore::ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) {
  auto synced = Sync(ctx);
  if (!synced) return synced.error();
  return block::ReleaseRoots(ctx, inner_.get(), refs);
}

Error BufferedStore::MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) {
  return block::MarkRootsComplete(ctx, inner_.get(), refs);
}

Result<std::vector<bool>> BufferedStore::RootsComplete(const Context& ctx,
                                                       std::span<const BlockRef> refs) {
  return block::RootsComplete(ctx, inner_.get(), refs);
}

Result<std::vector<bool>> BufferedStore::HoldCompleteRoots(const Context& ctx,
                                                           std::span<const BlockRef> refs) {
  return block::HoldCompleteRoots(ctx, inner_.get(), refs);
}

Result<Stage> BufferedStore::OpenStage(const Context& ctx) {
  auto stage = block::OpenStage(ctx, inner_);
  if (!stage) return stage;
  StorePtr self = shared_from_this();
  StorePtr write = stage->view ? stage->view : self;
  return Stage{std::make_shared<StoreRW>(self, std::move(write), false), std::move(stage->release)};
}

Error BufferedStore::keepReachable(const Context& ctx, std::span<const BlockRef> roots) {
  auto rel = lockDrain(ctx);
  if (!rel) return rel.error();
  auto lk = bcast_.Lock();
  // A ref to follow, or (ref null) the marker that queues key once everything below it is.
  struct Item {
    const BlockRef* ref;
    std::string key;
  };
  std::vector<Item> stack;
  stack.reserve(roots.size() + pins_.size());
  for (const BlockRef& r : roots) stack.push_back({&r, {}});
  for (const auto& [key, list] : pins_) stack.push_back({&list.front()->ref, {}});
  std::unordered_set<std::string> visited;
  std::deque<std::string> queue;
  while (!stack.empty()) {
    if (ctx.IsDone()) return ctx.Err();
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!item.ref) {
      queue.push_back(std::move(item.key));
      continue;
    }
    if (GetEmpty(item.ref)) continue;
    std::string key = MarshalKey(item.ref);
    if (!visited.insert(key).second) continue;
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      const PutBatchEntry& e = it->second->E();
      if (e.Tombstone) {
        Error nf = NotFoundError(item.ref);
        return errors::WithCause("pending tombstone under the committed root: " + nf.Message(), nf);
      }
      stack.push_back({nullptr, key});
      for (const auto& r : e.Refs) stack.push_back({r.get(), {}});
      continue;
    }
    if (written_) {
      auto w = written_->find(key);
      if (w != written_->end()) {
        for (const auto& r : w->second.refs) stack.push_back({r.get(), {}});
      }
    }
  }
  queue_ = std::move(queue);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (visited.contains(it->first)) {
      ++it;
      continue;
    }
    pending_bytes_ -= it->second->data_len;
    pending_metadata_bytes_ -= it->second->metadata_bytes;
    it = pending_.erase(it);
  }
  lk.Broadcast();
  return nullptr;
}

Error BufferedStore::DrainReachable(const Context& ctx, std::span<const BlockRef> roots) {
  if (Error err = keepReachable(ctx, roots)) return err;
  return DrainAll(ctx);
}

Result<bool> BufferedStore::SyncReachable(const Context& ctx, std::span<const BlockRef> roots) {
  if (Error err = keepReachable(ctx, roots)) return errors::Fail(err);
  return Sync(ctx);
}

Error BufferedStore::ReleaseUnreached(const Context& ctx, std::span<const BlockRef> roots) {
  std::unique_ptr<std::unordered_map<std::string, Written>> taken;
  {
    auto rel = lockDrain(ctx);
    if (!rel) return rel.error();
    auto lk = bcast_.Lock();
    if (written_) {
      taken = std::move(written_);
      written_ = std::make_unique<std::unordered_map<std::string, Written>>();
    }
  }
  if (!taken || taken->empty()) return nullptr;
  std::vector<BlockRef> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    BlockRef ref = std::move(stack.back());
    stack.pop_back();
    if (GetEmpty(&ref)) continue;
    auto it = taken->find(MarshalKey(&ref));
    if (it == taken->end()) continue;
    for (const auto& r : it->second.refs) {
      if (r) stack.push_back(*r);
    }
    taken->erase(it);
  }
  std::vector<BlockRef> unreached;
  unreached.reserve(taken->size());
  for (auto& [key, w] : *taken) unreached.push_back(std::move(w.ref));
  return block::ReleaseRoots(ctx, inner_.get(), unreached);
}

}  // namespace db::block
