// The decoded-block pool and removal generations.
//
// The pool keeps decoded block objects under flat string keys, in shards that each hold a fixed
// share of its cost budget. Each shard evicts with two queues: new entries enter probation; an
// entry used before eviction reaches it moves to main, where every further use earns another pass
// (S3-FIFO, with use counts capped at 3). The shared pool is a member of the shared read-cache
// budget in class 0 and evicts on its demand.
//
// Removal generations: durable stores announce removed blocks by raising the generation of the
// block's digest stripe (or of everything); a cached decode whose bytes were read before such a
// removal is stale in every cache scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/block/block.h"
#include "db/block/readstats.h"

namespace db::block {

// --- hashes and removal generations ----------------------------------------------------------

// 64-bit FNV-1a.
uint64_t DecodedBlockRefHash(std::string_view data);
// The encoded hash inside a ref key (the ref key itself when it has no such field).
std::string_view BlockRefDigestKey(std::string_view ref_key);
uint16_t BlockRemovalStripeForDigest(std::string_view digest_key);

uint64_t DurableReadGeneration();
void InvalidateRemovedBlock(const BlockRef& ref);
void InvalidateRemovedBlockDigest(std::string_view digest_key);
void InvalidateRemovedBlockStripe(uint16_t stripe);
void InvalidateRemovedTombstones(std::span<const PutBatchEntry> entries);
void InvalidateAllRemovedBlocks();
// A block read at gen was removed since (by its stripe or by a removal of everything).
bool RemovedSince(std::string_view ref_key, uint64_t gen);
// The same for a block whose removal stripe is known.
bool RemovedSinceStripe(uint16_t stripe, uint64_t gen);

// --- read slots ------------------------------------------------------------------------------

struct DecodedBlockReadData;

// A place for read data; empty until attached and again after retirement.
struct DecodedBlockReadSlot {
  std::atomic<std::shared_ptr<DecodedBlockReadData>> data;
  std::atomic<bool> recent{false};
};
using ReadSlotPtr = std::shared_ptr<DecodedBlockReadSlot>;

// A cached link from a parent's read data to a child's read slot.
struct DecodedBlockReadLink {
  RefPtr ref;
  std::atomic<ReadSlotPtr> slot;
};
using ReadLinkPtr = std::shared_ptr<DecodedBlockReadLink>;

// A cached object with the links to its children's read slots. Never changed once attached.
struct DecodedBlockReadData {
  ObjectPtr block;
  uint64_t cache_id = 0;  // the scope it belongs to
  std::string ref_key;
  uint64_t ref_epoch = 0;
  uint64_t clear_epoch = 0;
  uint64_t durable_gen = 0;
  // The ref key's stripes, so that a check of the data hashes nothing.
  uint32_t ref_stripe = 0;
  uint16_t removal_stripe = 0;
  int64_t cost = 0;
  // By the parent's field id, ascending.
  std::vector<std::pair<uint32_t, ReadLinkPtr>> links;

  const DecodedBlockReadLink* Link(uint32_t id) const;
};
using ReadDataPtr = std::shared_ptr<DecodedBlockReadData>;

// --- the pool --------------------------------------------------------------------------------

struct DecodedBlockCacheOptions {
  int64_t max_cost = 0;  // 0: 256 MiB
  bool disabled = false;
  void normalize();
};

inline constexpr int64_t kDecodedBlockShardCost = 4194304;   // 4 MiB
inline constexpr int64_t kDecodedBlockPoolCost = 268435456;  // 256 MiB
inline constexpr size_t kDecodedBlockMaxShards = 64;

// One cached decode as the pool hands it out.
struct DecodedBlockCacheEntry {
  ObjectPtr block;
  ReadSlotPtr read;
  uint64_t ref_epoch = 0;
  uint64_t clear_epoch = 0;
  uint64_t durable_gen = 0;
  uint64_t version = 0;
};

struct DecodedBlockResidentCopy {
  std::string key;
  uint64_t ref_epoch = 0;
  uint64_t clear_epoch = 0;
  uint64_t durable_gen = 0;
  int64_t cost = 0;
};

struct DecodedBlockPoolStats {
  uint64_t hits = 0, misses = 0, stores = 0, rejections = 0, evictions = 0;
  int64_t cost_added = 0, cost_evicted = 0, retained = 0, count = 0, read_cost = 0, read_slots = 0;
};

class DecodedBlockPool final : public ReadCacheMember {
 public:
  explicit DecodedBlockPool(DecodedBlockCacheOptions opts);
  ~DecodedBlockPool() override;
  DecodedBlockPool(const DecodedBlockPool&) = delete;
  DecodedBlockPool& operator=(const DecodedBlockPool&) = delete;

  // Joins budget in class 0; the pool then calls its Reclaim after it grows.
  void JoinBudget(ReadCacheBudget* budget);

  bool Usable() const { return !shards_.empty() && !off_.load(std::memory_order_relaxed); }
  size_t ShardCount() const { return shards_.size(); }
  int64_t MaxCost() const { return max_cost_.load(std::memory_order_relaxed); }
  int64_t ShardBudget() const;
  uint64_t NextScope() { return next_scope_.fetch_add(1) + 1; }

  std::optional<DecodedBlockCacheEntry> Get(std::string_view key);
  // Refused when the cost is above a shard's share or the bytes were read before a removal.
  bool Put(std::string_view key, std::string_view ref_key, int64_t cost, ObjectPtr value,
           ReadSlotPtr slot, uint64_t ref_epoch, uint64_t clear_epoch, uint64_t gen);
  // Deletes the key's entry only when it is still the given version.
  void DelIfCurrent(std::string_view key, uint64_t version);
  void Clear();
  // Attaches data to slot when the key's entry still holds that slot and the shard has room.
  bool AttachReadData(std::string_view key, const ReadSlotPtr& slot, ReadDataPtr data);
  void CopyScope(std::string_view prefix, std::vector<DecodedBlockResidentCopy>& out) const;
  DecodedBlockPoolStats Stats() const;

  int64_t ReadCacheEvict(int64_t target) override;
  int64_t ReadCacheUsed() override { return Stats().retained; }

 private:
  struct Shard;
  struct Entry;
  struct Queue;
  Shard& shardOf(std::string_view key) const;
  void reclaim();

  std::vector<std::unique_ptr<Shard>> shards_;
  uint64_t seed_ = 0;
  std::atomic<int64_t> max_cost_{0};
  std::atomic<uint64_t> next_scope_{0};
  std::atomic<bool> off_{false};
  ReadCacheBudget* budget_ = nullptr;
  std::function<void()> leave_;
  std::atomic<uint64_t> next_evict_{0};
};

// The process's pool (256 MiB, 64 shards), a member of the shared read-cache budget.
DecodedBlockPool& SharedDecodedBlockPool();

}  // namespace db::block
