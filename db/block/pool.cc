#include "db/block/pool.h"

#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "util/fnv/fnv.h"

namespace db::block {

// --- hashes and removal generations ----------------------------------------------------------

uint64_t DecodedBlockRefHash(std::string_view data) { return util::fnv::Hash64(data); }

std::string_view BlockRefDigestKey(std::string_view ref_key) {
  if (ref_key.empty() || static_cast<uint8_t>(ref_key[0]) != 0x0A) return ref_key;
  uint64_t len = 0;
  size_t i = 1;
  for (int shift = 0; shift < 70; shift += 7, i++) {
    if (i >= ref_key.size()) return ref_key;
    uint8_t b = static_cast<uint8_t>(ref_key[i]);
    if (i == 10 && b > 1) return ref_key;
    len |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      i++;
      if (ref_key.size() - i < len) return ref_key;
      return ref_key.substr(i, len);
    }
  }
  return ref_key;
}

uint16_t BlockRemovalStripeForDigest(std::string_view digest_key) {
  if (digest_key.size() > 16) digest_key = digest_key.substr(digest_key.size() - 16);
  return static_cast<uint16_t>(DecodedBlockRefHash(digest_key));
}

namespace {

constexpr size_t kRemovalStripes = 65536;
using RemovalTable = std::atomic<uint64_t>[kRemovalStripes];

std::atomic<uint64_t> removal_generation{0};
std::atomic<uint64_t> all_removed_generation{0};
std::atomic<std::atomic<uint64_t>*> removal_table{nullptr};

std::atomic<uint64_t>* RemovalStripes() {
  std::atomic<uint64_t>* t = removal_table.load(std::memory_order_acquire);
  if (t) return t;
  auto* fresh = new std::atomic<uint64_t>[kRemovalStripes]();
  if (removal_table.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return fresh;
  delete[] fresh;
  return t;
}

void RaiseRemovalGeneration(std::atomic<uint64_t>& g, uint64_t to) {
  uint64_t cur = g.load();
  while (cur < to && !g.compare_exchange_weak(cur, to)) {
  }
}

// The generation of the ref key's stripe; 0 before any removal made the table.
uint64_t StripeGeneration(std::string_view ref_key) {
  std::atomic<uint64_t>* t = removal_table.load(std::memory_order_acquire);
  if (!t) return 0;
  return t[BlockRemovalStripeForDigest(BlockRefDigestKey(ref_key))].load();
}

}  // namespace

uint64_t DurableReadGeneration() { return removal_generation.load(); }

void InvalidateRemovedBlock(const BlockRef& ref) {
  if (!ref.hash || ref.hash->hash.empty() || ref.hash->hash_type == 0) return;
  InvalidateRemovedBlockDigest(ref.hash->MarshalVT());
}

void InvalidateRemovedBlockDigest(std::string_view digest_key) {
  InvalidateRemovedBlockStripe(BlockRemovalStripeForDigest(digest_key));
}

void InvalidateRemovedBlockStripe(uint16_t stripe) {
  std::atomic<uint64_t>* t = RemovalStripes();
  uint64_t gen = removal_generation.fetch_add(1) + 1;
  RaiseRemovalGeneration(t[stripe], gen);
}

void InvalidateRemovedTombstones(std::span<const PutBatchEntry> entries) {
  for (const auto& e : entries) {
    if (e.Tombstone) InvalidateRemovedBlock(e.Ref);
  }
}

void InvalidateAllRemovedBlocks() {
  uint64_t gen = removal_generation.fetch_add(1) + 1;
  RaiseRemovalGeneration(all_removed_generation, gen);
}

bool RemovedSince(std::string_view ref_key, uint64_t gen) {
  if (gen < all_removed_generation.load()) return true;
  return gen < StripeGeneration(ref_key);
}

bool RemovedSinceStripe(uint16_t stripe, uint64_t gen) {
  if (gen < all_removed_generation.load()) return true;
  std::atomic<uint64_t>* t = removal_table.load(std::memory_order_acquire);
  return t && gen < t[stripe].load();
}

const DecodedBlockReadLink* DecodedBlockReadData::Link(uint32_t id) const {
  auto it = std::lower_bound(links.begin(), links.end(), id,
                             [](const auto& l, uint32_t v) { return l.first < v; });
  return it != links.end() && it->first == id ? it->second.get() : nullptr;
}

// --- the pool --------------------------------------------------------------------------------

void DecodedBlockCacheOptions::normalize() {
  if (max_cost == 0) max_cost = kDecodedBlockPoolCost;
}

struct DecodedBlockPool::Queue {
  Entry* head = nullptr;
  Entry* tail = nullptr;
  int64_t cost = 0;
  void push(Entry* e);
  void remove(Entry* e);
  Entry* oldestExcept(const Entry* e) const;
};

struct DecodedBlockPool::Entry {
  std::string key;
  DecodedBlockCacheEntry value;
  int64_t cost = 0;
  std::atomic<int32_t> freq{0};
  Queue* queue = nullptr;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

void DecodedBlockPool::Queue::push(Entry* e) {
  e->queue = this;
  e->prev = tail;
  e->next = nullptr;
  if (tail) {
    tail->next = e;
  } else {
    head = e;
  }
  tail = e;
  cost += e->cost;
}

void DecodedBlockPool::Queue::remove(Entry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail = e->prev;
  }
  e->queue = nullptr;
  e->prev = e->next = nullptr;
  cost -= e->cost;
}

DecodedBlockPool::Entry* DecodedBlockPool::Queue::oldestExcept(const Entry* e) const {
  if (head && head == e) return head->next;
  return head;
}

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

struct alignas(64) DecodedBlockPool::Shard {
  mutable std::shared_mutex mtx;
  mutable std::atomic<uint64_t> hits{0}, misses{0};
  std::unordered_map<std::string, std::unique_ptr<Entry>, KeyHash, std::equal_to<>> entries;
  uint64_t version = 0;
  Queue probation, main;
  std::atomic<uint64_t> stores{0}, rejections{0}, evictions{0};
  std::atomic<int64_t> cost_added{0}, cost_evicted{0}, retained{0}, count{0}, read_cost{0},
      read_slots{0};
  char spacer[128];

  void retire(const ReadSlotPtr& slot) {
    if (!slot) return;
    if (ReadDataPtr d = slot->data.exchange(nullptr)) {
      read_cost.fetch_sub(d->cost, std::memory_order_relaxed);
      read_slots.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Picks and removes one victim (S3-FIFO). Lock held exclusive.
  std::unique_ptr<Entry> evictOne(int64_t capacity, const Entry* prot) {
    size_t limit = 4 * (entries.size() + 1);
    size_t rotations = 0;
    for (;;) {
      Entry* cand = main.oldestExcept(prot);
      bool from_probation = false;
      if (probation.cost > capacity / 10 || !cand) {
        if (Entry* p = probation.oldestExcept(prot)) {
          cand = p;
          from_probation = true;
        }
      }
      if (!cand) return nullptr;
      cand->queue->remove(cand);
      int32_t uses = std::min(cand->freq.load(std::memory_order_relaxed), 3);
      if (cand->value.read && cand->value.read->recent.exchange(false) && uses == 0) uses = 1;
      if (uses > 0 && ++rotations < limit) {
        cand->freq.store(from_probation ? 0 : uses - 1, std::memory_order_relaxed);
        main.push(cand);
        continue;
      }
      auto it = entries.find(std::string_view(cand->key));
      std::unique_ptr<Entry> victim = std::move(it->second);
      entries.erase(it);
      count.fetch_sub(1, std::memory_order_relaxed);
      retire(victim->value.read);
      return victim;
    }
  }

  // Evicts while over capacity; the victims go to out so that they die outside the lock.
  void trim(int64_t capacity, const Entry* prot, std::vector<std::unique_ptr<Entry>>& out) {
    while (probation.cost + main.cost > capacity) {
      auto v = evictOne(capacity, prot);
      if (!v) break;
      out.push_back(std::move(v));
    }
  }

  void account(const std::vector<std::unique_ptr<Entry>>& victims) {
    if (victims.empty()) return;
    int64_t cost = 0;
    for (const auto& v : victims) cost += v->cost;
    retained.fetch_sub(cost, std::memory_order_relaxed);
    evictions.fetch_add(victims.size(), std::memory_order_relaxed);
    cost_evicted.fetch_add(cost, std::memory_order_relaxed);
  }
};

DecodedBlockPool::DecodedBlockPool(DecodedBlockCacheOptions opts) {
  opts.normalize();
  max_cost_.store(opts.max_cost);
  if (opts.disabled) return;
  int64_t n = std::clamp<int64_t>(opts.max_cost / kDecodedBlockShardCost, 1,
                                  static_cast<int64_t>(kDecodedBlockMaxShards));
  for (int64_t i = 0; i < n; i++) shards_.push_back(std::make_unique<Shard>());
  std::random_device rd;
  while (seed_ == 0) seed_ = (static_cast<uint64_t>(rd()) << 32) | rd();
}

DecodedBlockPool::~DecodedBlockPool() {
  if (leave_) leave_();
}

void DecodedBlockPool::JoinBudget(ReadCacheBudget* budget) {
  if (!budget || shards_.empty()) return;
  budget_ = budget;
  leave_ = budget->Join(kReadCacheDecodedBlocks, this);
}

int64_t DecodedBlockPool::ShardBudget() const {
  return shards_.empty() ? 0 : MaxCost() / static_cast<int64_t>(shards_.size());
}

DecodedBlockPool::Shard& DecodedBlockPool::shardOf(std::string_view key) const {
  return *shards_[XXH3_64bits_withSeed(key.data(), key.size(), seed_) % shards_.size()];
}

void DecodedBlockPool::reclaim() {
  if (budget_) budget_->Reclaim();
}

std::optional<DecodedBlockCacheEntry> DecodedBlockPool::Get(std::string_view key) {
  if (!Usable()) return std::nullopt;
  Shard& s = shardOf(key);
  std::optional<DecodedBlockCacheEntry> out;
  {
    std::shared_lock lock(s.mtx);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) {
      Entry& e = *it->second;
      if (e.freq.load(std::memory_order_relaxed) < 3)
        e.freq.fetch_add(1, std::memory_order_relaxed);
      out = e.value;
    }
  }
  (out ? s.hits : s.misses).fetch_add(1, std::memory_order_relaxed);
  return out;
}

bool DecodedBlockPool::Put(std::string_view key, std::string_view ref_key, int64_t cost,
                           ObjectPtr value, ReadSlotPtr slot, uint64_t ref_epoch,
                           uint64_t clear_epoch, uint64_t gen) {
  if (!Usable()) return false;
  Shard& s = shardOf(key);
  int64_t capacity = ShardBudget();
  if (cost > capacity) {
    s.rejections.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::atomic<uint64_t>* stripe = nullptr;
  if (!ref_key.empty()) {
    std::atomic<uint64_t>* t = RemovalStripes();
    stripe = &t[BlockRemovalStripeForDigest(BlockRefDigestKey(ref_key))];
  }
  auto removed = [&] {
    return stripe && (gen < all_removed_generation.load() || gen < stripe->load());
  };
  std::vector<std::unique_ptr<Entry>> victims;
  ReadSlotPtr old_slot;
  {
    std::unique_lock lock(s.mtx);
    if (removed()) {
      lock.unlock();
      s.rejections.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    auto it = s.entries.find(key);
    std::unique_ptr<Entry> fresh;
    Entry* e = nullptr;
    int64_t d = 0;
    if (it != s.entries.end()) {
      e = it->second.get();
      d = cost - e->cost;
      e->queue->cost += d;
    } else {
      fresh = std::make_unique<Entry>();
      e = fresh.get();
      e->key = std::string(key);
      e->cost = cost;
      s.probation.push(e);
      d = cost;
    }
    if (removed()) {
      if (fresh) {
        s.probation.remove(e);
      } else {
        e->queue->cost -= d;
      }
      lock.unlock();
      s.rejections.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (fresh) {
      s.entries.emplace(e->key, std::move(fresh));
      s.count.fetch_add(1, std::memory_order_relaxed);
    } else {
      old_slot = e->value.read;
      s.retire(old_slot);
    }
    s.version++;
    e->value = DecodedBlockCacheEntry{
        std::move(value), std::move(slot), ref_epoch, clear_epoch, gen, s.version};
    e->cost = cost;
    s.retained.fetch_add(d, std::memory_order_relaxed);
    s.trim(capacity, e, victims);
  }
  s.stores.fetch_add(1, std::memory_order_relaxed);
  s.cost_added.fetch_add(cost, std::memory_order_relaxed);
  s.account(victims);
  victims.clear();
  reclaim();
  return true;
}

void DecodedBlockPool::DelIfCurrent(std::string_view key, uint64_t version) {
  if (shards_.empty()) return;
  Shard& s = shardOf(key);
  std::unique_ptr<Entry> gone;
  std::unique_lock lock(s.mtx);
  auto it = s.entries.find(key);
  if (it == s.entries.end() || it->second->value.version != version) return;
  gone = std::move(it->second);
  s.entries.erase(it);
  s.count.fetch_sub(1, std::memory_order_relaxed);
  s.retire(gone->value.read);
  gone->queue->remove(gone.get());
  s.retained.fetch_sub(gone->cost, std::memory_order_relaxed);
  lock.unlock();
}

void DecodedBlockPool::Clear() {
  for (auto& sp : shards_) {
    Shard& s = *sp;
    decltype(s.entries) old;
    {
      std::unique_lock lock(s.mtx);
      s.retained.fetch_sub(s.probation.cost + s.main.cost, std::memory_order_relaxed);
      for (auto& [k, e] : s.entries) s.retire(e->value.read);
      old.swap(s.entries);
      s.count.store(0, std::memory_order_relaxed);
      s.probation = Queue();
      s.main = Queue();
    }
  }
}

bool DecodedBlockPool::AttachReadData(std::string_view key, const ReadSlotPtr& slot,
                                      ReadDataPtr data) {
  if (!Usable() || !slot || !data) return false;
  Shard& s = shardOf(key);
  int64_t capacity = ShardBudget();
  std::vector<std::unique_ptr<Entry>> victims;
  {
    std::unique_lock lock(s.mtx);
    auto it = s.entries.find(key);
    if (it == s.entries.end() || it->second->value.read != slot) return false;
    if (slot->data.load()) return true;
    Entry* e = it->second.get();
    int64_t c = data->cost;
    if (e->cost + c > capacity) return false;
    e->cost += c;
    e->queue->cost += c;
    s.retained.fetch_add(c, std::memory_order_relaxed);
    s.cost_added.fetch_add(c, std::memory_order_relaxed);
    s.read_cost.fetch_add(c, std::memory_order_relaxed);
    s.read_slots.fetch_add(1, std::memory_order_relaxed);
    slot->data.store(std::move(data));
    s.trim(capacity, e, victims);
  }
  s.account(victims);
  victims.clear();
  reclaim();
  return true;
}

void DecodedBlockPool::CopyScope(std::string_view prefix,
                                 std::vector<DecodedBlockResidentCopy>& out) const {
  for (const auto& sp : shards_) {
    std::shared_lock lock(sp->mtx);
    for (const auto& [k, e] : sp->entries) {
      if (!k.starts_with(prefix)) continue;
      out.push_back({k, e->value.ref_epoch, e->value.clear_epoch, e->value.durable_gen, e->cost});
    }
  }
}

DecodedBlockPoolStats DecodedBlockPool::Stats() const {
  DecodedBlockPoolStats st;
  for (const auto& sp : shards_) {
    const Shard& s = *sp;
    st.hits += s.hits.load(std::memory_order_relaxed);
    st.misses += s.misses.load(std::memory_order_relaxed);
    st.stores += s.stores.load(std::memory_order_relaxed);
    st.rejections += s.rejections.load(std::memory_order_relaxed);
    st.evictions += s.evictions.load(std::memory_order_relaxed);
    st.cost_added += s.cost_added.load(std::memory_order_relaxed);
    st.cost_evicted += s.cost_evicted.load(std::memory_order_relaxed);
    st.retained += s.retained.load(std::memory_order_relaxed);
    st.count += s.count.load(std::memory_order_relaxed);
    st.read_cost += s.read_cost.load(std::memory_order_relaxed);
    st.read_slots += s.read_slots.load(std::memory_order_relaxed);
  }
  return st;
}

int64_t DecodedBlockPool::ReadCacheEvict(int64_t target) {
  if (shards_.empty()) return 0;
  size_t n = shards_.size();
  size_t start = (next_evict_.fetch_add(1) + 1) % n;
  int64_t capacity = ShardBudget();
  int64_t done = 0;
  for (size_t i = 0; i < n && done < target; i++) {
    Shard& s = *shards_[(start + i) % n];
    std::vector<std::unique_ptr<Entry>> victims;
    {
      std::unique_lock lock(s.mtx);
      while (done < target) {
        auto v = s.evictOne(capacity, nullptr);
        if (!v) break;
        done += v->cost;
        victims.push_back(std::move(v));
      }
    }
    s.account(victims);
  }
  return done;
}

DecodedBlockPool& SharedDecodedBlockPool() {
  static DecodedBlockPool* pool = [] {
    auto* p = new DecodedBlockPool(DecodedBlockCacheOptions{kDecodedBlockPoolCost, false});
    p->JoinBudget(&SharedReadCacheBudget());
    return p;
  }();
  return *pool;
}

}  // namespace db::block
