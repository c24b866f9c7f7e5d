#include "db/block/decoded_cache.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace db::block {

namespace ctxns = base::context;
namespace errors = base::errors;

// --- keys ------------------------------------------------------------------------------------

std::string DecodedBlockCacheRefKey(const BlockRef* ref) {
  if (!ref || !ref->hash || ref->hash->hash.empty() || ref->hash->hash_type == 0) return {};
  return MarshalKey(ref);
}

std::string DecodedBlockCacheTransformKey(const Transformer* xfrm) {
  if (!xfrm) return std::string(kTransformNone);
  if (auto* t = As<const DecodedBlockCacheTransformer>(xfrm)) {
    return t->DecodedBlockCacheTransformKey();
  }
  return {};
}

std::optional<DecodedBlockCacheKey> DecodedBlockCacheKeyFor(const BlockRef* ref, const Object* obj,
                                                            const Transformer* xfrm) {
  auto* c = As<const DecodedBlockCacheable>(obj);
  if (!c) return std::nullopt;
  DecodedBlockCacheKey k;
  k.ref = DecodedBlockCacheRefKey(ref);
  if (k.ref.empty()) return std::nullopt;
  k.blockType = std::string(c->DecodedBlockCacheTypeKey());
  if (k.blockType.empty()) return std::nullopt;
  k.transform = DecodedBlockCacheTransformKey(xfrm);
  if (k.transform.empty()) return std::nullopt;
  k.trust = std::string(kTrustVerified);
  return k;
}

// --- context keys ------------------------------------------------------------------

namespace {

const ctxns::Key<BlockReadMark> kReadMarkKey("db/block.read-mark");
const ctxns::Key<DecodedBlockCache> kDecodedBlockCacheKey("db/block.decoded-block-cache");

}  // namespace

DecodedBlockFrontCache* DecodedBlockFrontCacheFromContext(const Context& ctx) {
  const ReadOperationContext* cur = ReadOperationFromContext(ctx);
  return cur ? cur->decodedBlocks.get() : nullptr;
}

// --- read marks ------------------------------------------------------------------------------

std::pair<uint64_t, bool> BlockReadMark::admission() const {
  std::lock_guard lock(mtx_);
  return {gen_, durable_ && !staged_};
}

KeepFunc BlockReadMark::takeKeep() {
  std::lock_guard lock(mtx_);
  return std::exchange(keep_, nullptr);
}

Context WithBlockReadMark(const Context& ctx, std::shared_ptr<BlockReadMark> mark) {
  if (!mark) return ctx;
  return ctxns::WithValueRaw(ctx, &kReadMarkKey, std::move(mark));
}

namespace {
BlockReadMark* MarkOf(const Context& ctx) {
  return const_cast<BlockReadMark*>(ctx.Value(kReadMarkKey));
}
}  // namespace

void MarkDurableRead(const Context& ctx, const BlockRef& ref, uint64_t gen) {
  BlockReadMark* m = MarkOf(ctx);
  if (!m || !EqualsRef(m->ref_, &ref)) return;
  std::lock_guard lock(m->mtx_);
  if (!m->durable_ || gen < m->gen_) m->gen_ = gen;
  m->durable_ = true;
}

void MarkStagedRead(const Context& ctx) {
  BlockReadMark* m = MarkOf(ctx);
  if (!m) return;
  std::lock_guard lock(m->mtx_);
  m->staged_ = true;
}

void SetReadMarkKeep(const Context& ctx, KeepFunc keep) {
  BlockReadMark* m = MarkOf(ctx);
  if (!m) return;
  std::lock_guard lock(m->mtx_);
  m->keep_ = std::move(keep);
}

// --- the cache scope -------------------------------------------------------------------------

namespace {

std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

size_t DecimalLen(size_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

void AppendPart(std::string& out, std::string_view part) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), part.size());
  out.append(buf, end);
  out.push_back(':');
  out.append(part);
}

// Cuts one length-prefixed part off the front of s.
bool CutPart(std::string_view& s, std::string_view* part) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + colon, n);
  if (ec != std::errc() || p != s.data() + colon) return false;
  std::string_view rest = s.substr(colon + 1);
  if (n > rest.size()) return false;
  *part = rest.substr(0, n);
  s = rest.substr(n);
  return true;
}

}  // namespace

DecodedBlockCache::DecodedBlockCache(DecodedBlockPool* pool, bool owns_pool)
    : pool_(pool),
      owns_pool_(owns_pool),
      ref_epochs_(new std::atomic<uint64_t>[kDecodedBlockRefStripes]()) {
  if (pool_) {
    id_ = pool_->NextScope();
    scope_ = Base36(id_) + "/";
  }
}

DecodedBlockCachePtr NewDecodedBlockCache() {
  return std::make_shared<DecodedBlockCache>(&SharedDecodedBlockPool(), false);
}

uint64_t DecodedBlockCache::refEpoch(std::string_view ref_key) const {
  return ref_epochs_[DecodedBlockRefStripe(ref_key)].load();
}

DecodedBlockCacheStoreToken DecodedBlockCache::storeToken(std::string_view ref_key) const {
  if (ref_key.empty()) return {};
  return {this, refEpoch(ref_key), clearEpoch(), true};
}

std::string DecodedBlockCache::cacheKey(const DecodedBlockCacheKey& key) const {
  std::string out;
  out.reserve(scope_.size() + key.ref.size() + DecimalLen(key.ref.size()) + 1 +
              key.blockType.size() + DecimalLen(key.blockType.size()) + 1 + key.transform.size() +
              DecimalLen(key.transform.size()) + 1 + key.trust.size() +
              DecimalLen(key.trust.size()) + 1);
  out.append(scope_);
  AppendPart(out, key.ref);
  AppendPart(out, key.blockType);
  AppendPart(out, key.transform);
  AppendPart(out, key.trust);
  return out;
}

bool DecodedBlockCache::current(std::string_view ref_key, uint64_t ref_epoch, uint64_t clear_epoch,
                                uint64_t gen) const {
  return ref_epoch == refEpoch(ref_key) && clear_epoch == clearEpoch() &&
         !RemovedSince(ref_key, gen);
}

void DecodedBlockCache::Close() {
  if (closed_.exchange(true)) return;
  clear_epoch_.fetch_add(1);
  if (owns_pool_ && pool_ && pool_->ShardCount() > 0) pool_->Clear();
}

void DecodedBlockCache::InvalidateRef(const Context& ctx, const BlockRef* ref) {
  std::string ref_key = DecodedBlockCacheRefKey(ref);
  if (ref_key.empty()) return;
  if (auto* front = DecodedBlockFrontCacheFromContext(ctx)) front->InvalidateRef(ref_key);
  ref_epochs_[DecodedBlockRefStripe(ref_key)].fetch_add(1);
}

void DecodedBlockCache::InvalidateAll(const Context& ctx) {
  if (auto* front = DecodedBlockFrontCacheFromContext(ctx)) front->Clear();
  clear_epoch_.fetch_add(1);
}

DecodedBlockCacheSnapshot DecodedBlockCache::Snapshot() const {
  DecodedBlockCacheSnapshot s;
  if (!pool_) return s;
  auto st = pool_->Stats();
  s.MaxCost = pool_->MaxCost();
  s.RetainedCost = st.retained;
  s.RemainingCost = s.MaxCost - st.retained;
  s.Entries = st.count;
  s.ReadCost = st.read_cost;
  s.ReadSlots = st.read_slots;
  s.Hits = st.hits;
  s.Misses = st.misses;
  s.Stores = st.stores;
  s.Rejections = st.rejections;
  s.Evictions = st.evictions;
  s.CostAdded = st.cost_added;
  s.CostEvicted = st.cost_evicted;
  return s;
}

std::vector<DecodedBlockResidentCopy> DecodedBlockCache::validCopies() const {
  std::vector<DecodedBlockResidentCopy> copies;
  if (!enabled()) return copies;
  pool_->CopyScope(scope_, copies);
  return copies;
}

void DecodedBlockCache::Resident(
    const std::function<bool(const DecodedBlockResident&)>& consumer) const {
  for (const auto& c : validCopies()) {
    std::string_view rest = std::string_view(c.key).substr(scope_.size());
    std::string_view ref, type;
    if (!CutPart(rest, &ref) || !CutPart(rest, &type)) continue;
    if (!current(ref, c.ref_epoch, c.clear_epoch, c.durable_gen)) continue;
    if (!consumer(DecodedBlockResident{std::string(ref), std::string(type), c.cost})) return;
  }
}

std::vector<DecodedBlockCacheTypeCount> DecodedBlockCache::CountByType() const {
  std::map<std::string, DecodedBlockCacheTypeCount> by_type;
  Resident([&](const DecodedBlockResident& r) {
    auto& t = by_type[r.TypeKey];
    t.TypeKey = r.TypeKey;
    t.Entries++;
    t.Cost += r.Cost;
    return true;
  });
  std::vector<DecodedBlockCacheTypeCount> out;
  for (auto& [k, v] : by_type) out.push_back(std::move(v));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Cost > b.Cost; });
  return out;
}

namespace {

// A clone of a cached object, or null when the object cannot be cloned.
Result<ObjectPtr> CloneDecodedBlock(const Object* obj) {
  auto c = CloneBlock(obj);
  if (!c) {
    if (errors::Is(c.error(), ErrNotClonable) || errors::Is(c.error(), ErrUnexpectedType)) {
      return ObjectPtr();
    }
    return errors::Fail(c.error());
  }
  return ObjectPtr(std::move(*c));
}

Result<std::pair<ObjectPtr, bool>> DecodedBlockHit(const Context& ctx, ObjectPtr obj, bool shared) {
  if (shared) {
    RecordDecodedBlockCacheHit(ctx, false);
    return std::pair{std::move(obj), true};
  }
  auto c = CloneDecodedBlock(obj.get());
  if (!c) return errors::Fail(c.error());
  if (!*c) {
    RecordDecodedBlockUncloneable(ctx);
    return std::pair{ObjectPtr(), false};
  }
  RecordDecodedBlockCacheHit(ctx, true);
  return std::pair{std::move(*c), true};
}

}  // namespace

Result<std::pair<ObjectPtr, bool>> DecodedBlockCache::Lookup(const Context& ctx,
                                                             DecodedBlockFrontCache* front,
                                                             bool shared,
                                                             const DecodedBlockCacheKey& key) {
  return LookupIn(this, ctx, front, shared, key);
}

Result<std::pair<ObjectPtr, bool>> DecodedBlockCache::LookupIn(DecodedBlockCache* self,
                                                               const Context& ctx,
                                                               DecodedBlockFrontCache* front,
                                                               bool shared,
                                                               const DecodedBlockCacheKey& key) {
  if (front) {
    if (ObjectPtr obj = front->Lookup(key)) return DecodedBlockHit(ctx, std::move(obj), shared);
  }
  if (self && self->enabled()) {
    std::string pk = self->cacheKey(key);
    if (auto e = self->pool_->Get(pk)) {
      if (self->current(key.ref, e->ref_epoch, e->clear_epoch, e->durable_gen)) {
        if (front) front->Store(key, e->block);
        return DecodedBlockHit(ctx, std::move(e->block), shared);
      }
      self->pool_->DelIfCurrent(pk, e->version);
    }
    RecordDecodedBlockCacheMiss(ctx);
    return std::pair{ObjectPtr(), false};
  }
  if (front) RecordDecodedBlockCacheMiss(ctx);
  return std::pair{ObjectPtr(), false};
}

int64_t DecodedBlockCacheCost(size_t key_len, const Object* obj, int64_t encoded_size) {
  auto klen = static_cast<int64_t>(key_len);
  if (auto* h = As<const DecodedBlockHeapSizer>(obj)) {
    int64_t hs = h->DecodedHeapSize();
    if (hs > 0) return klen + hs + 256;
  }
  if (encoded_size <= 0) return -1;
  int64_t s = 0;
  if (auto* sz = As<const BlockWithSize>(obj)) s = static_cast<int64_t>(sz->SizeVT());
  if (s <= 0) {
    auto* b = As<const Block>(obj);
    if (!b) return -1;
    auto enc = b->MarshalVT();
    if (!enc) return -1;
    s = static_cast<int64_t>(enc->size());
  }
  if (s <= 0) return -1;
  return klen + encoded_size + s + 256;
}

Error DecodedBlockCache::Store(DecodedBlockCache* self, const Context& ctx,
                               DecodedBlockFrontCache* front,
                               const DecodedBlockCacheStoreToken& token, int64_t encoded_size,
                               const DecodedBlockStoreRequest& req) {
  if (!req.block || !req.key) return nullptr;
  if (!self && !front) {
    RecordDecodedBlockUncacheable(ctx);
    return nullptr;
  }
  ObjectPtr value = req.block;
  if (!req.shared) {
    auto c = CloneDecodedBlock(req.block.get());
    if (!c) return c.error();
    if (!*c) {
      RecordDecodedBlockUncloneable(ctx);
      return nullptr;
    }
    value = std::move(*c);
  }
  const DecodedBlockCacheKey& key = *req.key;
  uint64_t ref_epoch = 0, clear_epoch = 0;
  if (self) {
    ref_epoch = self->refEpoch(key.ref);
    clear_epoch = self->clearEpoch();
    // The scope was invalidated while the block was being read.
    if (token.ok &&
        (token.cache != self || token.ref_epoch != ref_epoch || token.clear_epoch != clear_epoch)) {
      return nullptr;
    }
  }
  if (front) front->Store(key, value);
  if (!self || !self->enabled()) return nullptr;
  std::string pk = self->cacheKey(key);
  int64_t cost = DecodedBlockCacheCost(pk.size(), req.block.get(), encoded_size);
  if (cost < 0) {
    RecordDecodedBlockUncacheable(ctx);
    return nullptr;
  }
  ReadSlotPtr slot;
  if (As<const DecodedBlockShareable>(value.get()) ||
      As<const DecodedBlockReadShareable>(value.get())) {
    slot = std::make_shared<DecodedBlockReadSlot>();
  }
  bool ok = self->pool_->Put(pk, key.ref, cost, std::move(value), std::move(slot), ref_epoch,
                             clear_epoch, req.gen);
  RecordDecodedBlockCacheStore(ctx, ok, cost);
  if (!ok) RecordDecodedBlockCacheRejected(ctx);
  return nullptr;
}

ReadSlotPtr DecodedBlockCache::readSlot(const DecodedBlockCacheKey& key) {
  if (!enabled()) return nullptr;
  std::string pk = cacheKey(key);
  auto e = pool_->Get(pk);
  if (!e || !e->read || !current(key.ref, e->ref_epoch, e->clear_epoch, e->durable_gen)) {
    return nullptr;
  }
  if (e->read->data.load()) return e->read;
  auto data = std::make_shared<DecodedBlockReadData>();
  data->block = e->block;
  data->cache_id = id_;
  data->ref_key = key.ref;
  data->ref_epoch = e->ref_epoch;
  data->clear_epoch = e->clear_epoch;
  data->durable_gen = e->durable_gen;
  data->ref_stripe = static_cast<uint32_t>(DecodedBlockRefStripe(key.ref));
  data->removal_stripe = BlockRemovalStripeForDigest(BlockRefDigestKey(key.ref));
  int64_t cost = static_cast<int64_t>(key.ref.size()) + 128;
  if (auto* wr = As<BlockWithRefs>(e->block.get())) {
    auto refs = wr->GetBlockRefs();
    if (!refs) return nullptr;
    for (const auto& [id, r] : *refs) {
      if (!r || !r->hash || r->hash->hash.empty() || r->hash->hash_type == 0) continue;
      if (!wr->GetBlockRefCtor(id)) continue;
      auto link = std::make_shared<DecodedBlockReadLink>();
      link->ref = Clone(r);
      cost += 2 * static_cast<int64_t>(r->SizeVT()) + 256;
      data->links.emplace_back(id, std::move(link));
    }
  }
  data->cost = cost;
  if (!pool_->AttachReadData(pk, e->read, std::move(data))) return nullptr;
  return e->read;
}

Context WithDecodedBlockCache(const Context& ctx, DecodedBlockCachePtr cache) {
  if (!cache) return ctx;
  return ctxns::WithValueRaw(ctx, &kDecodedBlockCacheKey, std::move(cache));
}

DecodedBlockCache* DecodedBlockCacheFromContext(const Context& ctx) {
  return const_cast<DecodedBlockCache*>(ctx.Value(kDecodedBlockCacheKey));
}

namespace {
using HitObserver = std::function<void(const BlockRef&)>;
std::atomic<const HitObserver*> hit_observer{nullptr};
}  // namespace

void SetDecodedBlockHitObserver(std::function<void(const BlockRef&)> observer) {
  // Installed at most a few times in a process's life; a replaced observer is kept alive, since
  // a task may still be calling it.
  const HitObserver* next = observer ? new HitObserver(std::move(observer)) : nullptr;
  hit_observer.store(next, std::memory_order_release);
}

void ObserveDecodedBlockHit(const Context& ctx, const BlockRef& ref) {
  if (const HitObserver* o = hit_observer.load(std::memory_order_acquire)) (*o)(ref);
  HoldRead(ctx, ref);
}

Result<std::pair<ObjectPtr, bool>> LookupDecodedBlock(const Context& ctx, const BlockRef& ref,
                                                      bool shared,
                                                      const DecodedBlockCacheKey& key) {
  DecodedBlockCache* cache = DecodedBlockCacheFromContext(ctx);
  DecodedBlockFrontCache* front = DecodedBlockFrontCacheFromContext(ctx);
  if (!cache && !front) return std::pair<ObjectPtr, bool>{nullptr, false};
  auto got = DecodedBlockCache::LookupIn(cache, ctx, front, shared, key);
  if (got && got->second) ObserveDecodedBlockHit(ctx, ref);
  return got;
}

DecodedBlockCacheStoreToken DecodedBlockCacheStoreTokenFromContext(const Context& ctx,
                                                                   std::string_view ref_key) {
  DecodedBlockCache* cache = DecodedBlockCacheFromContext(ctx);
  if (!cache) return {};
  return cache->storeToken(ref_key);
}

Error StoreDecodedBlock(const Context& ctx, const DecodedBlockCacheStoreToken& token,
                        ObjectPtr block, int64_t encoded_size, const DecodedBlockCacheKey& key,
                        bool shared, const BlockReadMark* mark) {
  auto [gen, admitted] = mark ? mark->admission() : std::pair<uint64_t, bool>{0, false};
  DecodedBlockCache* self = admitted ? DecodedBlockCacheFromContext(ctx) : nullptr;
  DecodedBlockStoreRequest req{&key, std::move(block), gen, shared};
  return DecodedBlockCache::Store(self, ctx, DecodedBlockFrontCacheFromContext(ctx), token,
                                  encoded_size, req);
}

}  // namespace db::block
