#include "db/block/readstats.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace db::block {

namespace ctxns = base::context;

namespace {

const ctxns::Key<AccessLogger> kAccessLoggerKey("db/block.access-logger");
const ctxns::Key<ReadCounter> kReadCounterKey("db/block.read-counter");
const ctxns::Key<RefHold> kRefHoldKey("db/block.ref-hold");

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

// --- access log -----------------------------------------------------------------------------

void AccessLogger::Record(const BlockRef& ref, int64_t size) {
  std::string key = MarshalKey(&ref);
  if (key.empty()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count() /
                 1000;
  std::lock_guard lock(mtx_);
  if (!seen_.insert(std::move(key)).second) return;
  Access a;
  a.ref = CloneRef(ref);
  a.size = static_cast<uint32_t>(std::min<uint64_t>(NonNegative(size), UINT32_MAX));
  a.elapsed_us = NonNegative(elapsed);
  accesses_.push_back(std::move(a));
}

std::vector<Access> AccessLogger::Accesses() const {
  std::lock_guard lock(mtx_);
  return accesses_;
}

Context WithAccessLogger(const Context& ctx, std::shared_ptr<AccessLogger> logger) {
  if (!logger) return ctx;
  return ctxns::WithValueRaw(ctx, &kAccessLoggerKey, std::move(logger));
}

AccessLogger* GetAccessLogger(const Context& ctx) {
  return const_cast<AccessLogger*>(ctx.Value(kAccessLoggerKey));
}

void RecordAccessLog(const Context& ctx, const BlockRef& ref, int64_t size) {
  if (AccessLogger* l = GetAccessLogger(ctx)) l->Record(ref, size);
}

// --- read and write counters ----------------------------------------------------------------

ReadCounterSnapshot ReadCounter::Snapshot() const {
  ReadCounterSnapshot s;
  s.BlockReadCount = count_.load();
  s.BlockReadBytes = bytes_.load();
  s.BlockReadMissCount = misses_.load();
  s.BlockReadTime = std::chrono::nanoseconds(nanos_.load());
  s.BackendReadCount = backend_reads_.load();
  s.BackendReadTime = std::chrono::nanoseconds(backend_nanos_.load());
  s.ResourceGetBlockCount = resource_get_block_count_.load();
  s.ResourceGetBlockRefCount = resource_get_block_refs_.load();
  s.ResourceGetBlockBytes = resource_get_block_bytes_.load();
  s.ResourceGetBlockMissCount = resource_get_block_misses_.load();
  s.DecodedBlockUnmarshalCount = unmarshal_count_.load();
  s.DecodedBlockUnmarshalBytes = unmarshal_bytes_.load();
  s.DecodedBlockCacheAttemptCount = cache_attempts_.load();
  s.DecodedBlockCacheHitCount = cache_hits_.load();
  s.DecodedBlockCacheMissCount = cache_misses_.load();
  s.DecodedBlockCloneCount = clones_.load();
  s.DecodedBlockUncloneableCount = uncloneable_.load();
  s.DecodedBlockUncacheableCount = uncacheable_.load();
  s.DecodedBlockStoreAttemptCount = store_attempts_.load();
  s.DecodedBlockStoreAcceptedCount = store_accepted_.load();
  s.DecodedBlockStoreRejectedCount = store_rejected_.load();
  s.DecodedBlockStoreCost = store_cost_.load();
  return s;
}

void ReadCounter::RecordRead(std::chrono::nanoseconds elapsed, bool found, int64_t size) const {
  count_.fetch_add(1, kRelaxed);
  nanos_.fetch_add(elapsed.count(), kRelaxed);
  if (found) {
    bytes_.fetch_add(NonNegative(size), kRelaxed);
  } else {
    misses_.fetch_add(1, kRelaxed);
  }
}

std::pair<Context, std::shared_ptr<const ReadCounter>> WithReadCounter(const Context& ctx) {
  auto c = std::make_shared<const ReadCounter>();
  return {ctxns::WithValueRaw(ctx, &kReadCounterKey, c), c};
}

const ReadCounter* ContextReadCounter(const Context& ctx) { return ctx.Value(kReadCounterKey); }

void RecordDecodedBlockUnmarshal(const Context& ctx, int64_t size) {
  if (auto* c = ContextReadCounter(ctx)) {
    c->unmarshal_count_.fetch_add(1, kRelaxed);
    c->unmarshal_bytes_.fetch_add(size < 1 ? 0 : static_cast<uint64_t>(size), kRelaxed);
  }
}

void RecordDecodedBlockCacheMiss(const Context& ctx) {
  if (auto* c = ContextReadCounter(ctx)) {
    c->cache_attempts_.fetch_add(1, kRelaxed);
    c->cache_misses_.fetch_add(1, kRelaxed);
  }
}

void RecordDecodedBlockCacheHit(const Context& ctx, bool cloned) {
  if (auto* c = ContextReadCounter(ctx)) {
    c->cache_attempts_.fetch_add(1, kRelaxed);
    c->cache_hits_.fetch_add(1, kRelaxed);
    if (cloned) c->clones_.fetch_add(1, kRelaxed);
  }
}

void RecordDecodedBlockUncloneable(const Context& ctx) {
  if (auto* c = ContextReadCounter(ctx)) c->uncloneable_.fetch_add(1, kRelaxed);
}

void RecordDecodedBlockUncacheable(const Context& ctx) {
  if (auto* c = ContextReadCounter(ctx)) c->uncacheable_.fetch_add(1, kRelaxed);
}

void RecordDecodedBlockCacheStore(const Context& ctx, bool accepted, int64_t cost) {
  if (auto* c = ContextReadCounter(ctx)) {
    c->store_attempts_.fetch_add(1, kRelaxed);
    if (accepted) c->store_accepted_.fetch_add(1, kRelaxed);
    if (cost > 0) c->store_cost_.fetch_add(static_cast<uint64_t>(cost), kRelaxed);
  }
}

void RecordDecodedBlockCacheRejected(const Context& ctx) {
  if (auto* c = ContextReadCounter(ctx)) c->store_rejected_.fetch_add(1, kRelaxed);
}

// --- read-cache budget ----------------------------------------------------------------------

std::function<void()> ReadCacheBudget::Join(ReadCacheClass cls, ReadCacheMember* member) {
  auto join = std::make_shared<Join_>(Join_{member});
  {
    std::unique_lock lock(mtx_);
    members_[cls].push_back(join);
  }
  std::weak_ptr<Join_> weak = join;
  return [this, cls, weak] {
    auto j = weak.lock();
    if (!j) return;
    std::unique_lock lock(mtx_);
    auto& list = members_[cls];
    auto it = std::find(list.begin(), list.end(), j);
    if (it != list.end()) list.erase(it);
  };
}

void ReadCacheBudget::SetLimit(int64_t limit) {
  limit_.store(limit);
  Reclaim();
}

int64_t ReadCacheBudget::Floor(ReadCacheClass cls) const {
  int64_t limit = std::max<int64_t>(limit_.load(), 0);
  return cls == kReadCacheDecodedBlocks ? limit >> 2 : limit >> 3;
}

int64_t ReadCacheBudget::Used(ReadCacheClass cls) const {
  std::shared_lock lock(mtx_);
  int64_t sum = 0;
  for (const auto& j : members_[cls]) sum += j->member->ReadCacheUsed();
  return sum;
}

bool ReadCacheBudget::overage(int64_t* excess) const {
  int64_t limit = limit_.load();
  if (limit <= 0) return false;
  int64_t over = Total() - limit;
  if (over <= 0) return false;
  *excess = over;
  return true;
}

void ReadCacheBudget::Reclaim() {
  for (;;) {
    int64_t excess = 0;
    if (!overage(&excess)) return;
    bool expected = false;
    if (!reclaiming_.compare_exchange_strong(expected, true)) return;
    int64_t seen = reclaimLocked();
    reclaiming_.store(false);
    if (Total() <= seen) return;
  }
}

int64_t ReadCacheBudget::reclaimLocked() {
  std::array<bool, 2> exhausted{false, false};
  for (;;) {
    int64_t excess = 0;
    if (!overage(&excess)) return Total();
    int pick = -1;
    int64_t best = 0;
    for (int cls = 0; cls < 2; cls++) {
      if (exhausted[cls]) continue;
      int64_t surplus = Used(cls) - Floor(cls);
      if (surplus > best) {
        best = surplus;
        pick = cls;
      }
    }
    if (pick < 0) return Total();
    int64_t got = evict(pick, std::min(best, excess));
    if (got > 0) {
      evicted_[pick].fetch_add(got);
    } else {
      exhausted[pick] = true;
    }
  }
}

int64_t ReadCacheBudget::evict(ReadCacheClass cls, int64_t target) {
  std::vector<std::shared_ptr<Join_>> joins;
  {
    std::shared_lock lock(mtx_);
    joins = members_[cls];
  }
  int64_t done = 0;
  for (const auto& j : joins) {
    if (done >= target) break;
    done += j->member->ReadCacheEvict(target - done);
  }
  return done;
}

ReadCacheBudget& SharedReadCacheBudget() {
  static ReadCacheBudget* budget = new ReadCacheBudget(kSharedReadCacheLimit);
  return *budget;
}

// --- reference holds ------------------------------------------------------------------------

namespace {

std::atomic<bool> ref_holds_enabled{false};

using RefKey = std::array<uint8_t, 16>;

struct RefKeyHash {
  size_t operator()(const RefKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return a ^ (b * 0x9E3779B97F4A7C15ull);
  }
};

struct RefShard {
  std::mutex mtx;
  std::unordered_map<RefKey, uint32_t, RefKeyHash> slot_of;
  std::vector<RefKey> keys;
  std::vector<int32_t> counts;
  std::vector<uint64_t> holders;
  std::vector<uint32_t> free;
};

constexpr int kRefShards = 64;

std::array<RefShard, kRefShards>& RefShards() {
  static auto* shards = new std::array<RefShard, kRefShards>();
  return *shards;
}

RefKey NewRefKey(std::string_view digest) {
  RefKey k{};
  std::memcpy(k.data(), digest.data(), std::min<size_t>(digest.size(), k.size()));
  return k;
}

}  // namespace

void EnableRefHolds() { ref_holds_enabled.store(true); }
bool RefHoldsEnabled() { return ref_holds_enabled.load(std::memory_order_relaxed); }

Context WithRefHold(const Context& ctx, std::shared_ptr<RefHold> hold) {
  if (!hold) return ctx;
  return ctxns::WithValueRaw(ctx, &kRefHoldKey, std::move(hold));
}

RefHold* RefHoldFromContext(const Context& ctx) {
  if (!RefHoldsEnabled()) return nullptr;
  return const_cast<RefHold*>(ctx.Value(kRefHoldKey));
}

void HoldRead(const Context& ctx, const BlockRef& ref) {
  if (RefHold* h = RefHoldFromContext(ctx)) h->Add(ref);
}

void RefHold::Add(const BlockRef& ref) {
  if (!ref.hash || ref.hash->hash.empty()) return;
  RefKey key = NewRefKey(ref.hash->hash);
  uint32_t shard_no = key[0] % kRefShards;
  std::lock_guard lock(mtx_);
  if (released_) return;
  RefShard& shard = RefShards()[shard_no];
  bool counted = false;
  uint32_t slot = 0;
  {
    std::lock_guard slock(shard.mtx);
    auto it = shard.slot_of.find(key);
    if (it == shard.slot_of.end()) {
      if (!shard.free.empty()) {
        slot = shard.free.back();
        shard.free.pop_back();
        shard.keys[slot] = key;
      } else {
        slot = static_cast<uint32_t>(shard.keys.size());
        shard.keys.push_back(key);
        shard.counts.push_back(0);
        shard.holders.push_back(0);
      }
      shard.slot_of.emplace(key, slot);
    } else {
      slot = it->second;
    }
    if (shard.holders[slot] != id_) {
      shard.holders[slot] = id_;
      shard.counts[slot]++;
      counted = true;
    }
  }
  if (counted) slots_.push_back(slot << 6 | shard_no);
}

int32_t RefHoldCount(const BlockRef& ref) {
  if (!ref.hash || ref.hash->hash.empty()) return 0;
  RefKey key = NewRefKey(ref.hash->hash);
  RefShard& shard = RefShards()[key[0] % kRefShards];
  std::lock_guard lock(shard.mtx);
  auto it = shard.slot_of.find(key);
  return it == shard.slot_of.end() ? 0 : shard.counts[it->second];
}

}  // namespace db::block
