// The decoded-block cache: decoded block objects kept so that a later read of the same block,
// through the same cache scope, skips the store, the hash check and the decoding.
//
// Two levels: a front cache per read operation (an unbounded map carried in the read-operation
// context) and the shared decoded-block pool, of which a DecodedBlockCache is one scope: its keys
// start with the scope's own prefix and it keeps its own invalidation epochs (4,096 ref stripes
// and one clear epoch). A decode enters the pool only when the store that served it marked the
// read durable and no layer marked it as served from staged writes, and only for bytes that the
// reader checked against the ref.
//
//   auto cache = db::block::NewDecodedBlockCache();
//   tx->SetDecodedBlockCache(cache);          // reads at the transaction's cursors use it
//   cache->InvalidateRef(ctx, ref);           // one atomic increment; stale entries miss
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/block/block.h"
#include "db/block/frontcache.h"
#include "db/block/overlay.h"
#include "db/block/pool.h"

namespace db::block {

// --- capabilities ----------------------------------------------------------------------------

// A block type cacheable under a type key ("<package path>.<type name>").
class DecodedBlockCacheable {
 public:
  virtual ~DecodedBlockCacheable() = default;
  virtual std::string_view DecodedBlockCacheTypeKey() const = 0;
};

// A block's own estimate of its decoded size.
class DecodedBlockHeapSizer {
 public:
  virtual ~DecodedBlockHeapSizer() = default;
  virtual int64_t DecodedHeapSize() const = 0;
};

// The cached object may be handed to every reader without a copy.
class DecodedBlockShareable {
 public:
  virtual ~DecodedBlockShareable() = default;
  virtual void SharesDecodedBlock() const {}
};

// The cached object may be handed without a copy to readers of read-only transactions.
class DecodedBlockReadShareable {
 public:
  virtual ~DecodedBlockReadShareable() = default;
  virtual void SharesDecodedBlockWithReaders() const {}
};

// Decodes fetched bytes in place of UnmarshalVT.
class DecodedBlockUnmarshaler {
 public:
  virtual ~DecodedBlockUnmarshaler() = default;
  virtual Error UnmarshalDecodedBlock(std::string_view data) = 0;
};

// Checked after decoding; an error fails the read.
class DecodedBlockValidator {
 public:
  virtual ~DecodedBlockValidator() = default;
  virtual Error ValidateDecodedBlock() const = 0;
};

// --- keys ------------------------------------------------------------------------------------

inline constexpr std::string_view kTransformNone = "transform:none";
inline constexpr std::string_view kTrustVerified = "trust:verified-block-ref";

// The binary form of a ref with a digest and a hash type, else empty.
std::string DecodedBlockCacheRefKey(const BlockRef* ref);
// "transform:none" without a transformer; the transformer's key, or empty when it has none.
std::string DecodedBlockCacheTransformKey(const Transformer* xfrm);
// The key of ref decoded into obj's type through xfrm, or none when it is not cacheable.
std::optional<DecodedBlockCacheKey> DecodedBlockCacheKeyFor(const BlockRef* ref, const Object* obj,
                                                            const Transformer* xfrm);

// The front cache of the context's read operation, or null.
DecodedBlockFrontCache* DecodedBlockFrontCacheFromContext(const Context& ctx);

// --- read marks ------------------------------------------------------------------------------

using KeepFunc = std::function<void(const Context&, const std::vector<const BlockRef*>&)>;

// Made for one fetch: the serving stores report whether the bytes came from durable storage, and
// at which removal generation, or from staged writes.
class BlockReadMark {
 public:
  explicit BlockReadMark(const BlockRef* ref) : ref_(ref) {}
  // (generation, admitted): durable and not staged.
  std::pair<uint64_t, bool> admission() const;
  KeepFunc takeKeep();

 private:
  friend void MarkDurableRead(const Context&, const BlockRef&, uint64_t);
  friend void MarkStagedRead(const Context&);
  friend void SetReadMarkKeep(const Context&, KeepFunc);
  const BlockRef* ref_;
  mutable std::mutex mtx_;
  bool durable_ = false;
  uint64_t gen_ = 0;
  bool staged_ = false;
  KeepFunc keep_;
};

Context WithBlockReadMark(const Context& ctx, std::shared_ptr<BlockReadMark> mark);
// When the context's read mark is for ref: durable, at the lowest generation reported.
void MarkDurableRead(const Context& ctx, const BlockRef& ref, uint64_t gen);
void MarkStagedRead(const Context& ctx);
// Attaches a keep callback to the context's read mark.
void SetReadMarkKeep(const Context& ctx, KeepFunc keep);

// --- the cache scope -------------------------------------------------------------------------

struct DecodedBlockCacheSnapshot {
  int64_t MaxCost = 0, RemainingCost = 0, RetainedCost = 0, Entries = 0, ReadCost = 0,
          ReadSlots = 0;
  uint64_t Hits = 0, Misses = 0, Stores = 0, Rejections = 0, Evictions = 0;
  int64_t CostAdded = 0, CostEvicted = 0;
};

struct DecodedBlockResident {
  std::string RefKey;
  std::string TypeKey;
  int64_t Cost = 0;
};

struct DecodedBlockCacheTypeCount {
  std::string TypeKey;
  int64_t Entries = 0;
  int64_t Cost = 0;
};

class DecodedBlockCache;
using DecodedBlockCachePtr = std::shared_ptr<DecodedBlockCache>;

struct DecodedBlockCacheStoreToken {
  const DecodedBlockCache* cache = nullptr;
  uint64_t ref_epoch = 0;
  uint64_t clear_epoch = 0;
  bool ok = false;
};

struct DecodedBlockStoreRequest {
  const DecodedBlockCacheKey* key = nullptr;
  ObjectPtr block;
  uint64_t gen = 0;
  bool shared = false;
};

inline constexpr size_t kDecodedBlockRefStripes = 4096;

class DecodedBlockCache : public std::enable_shared_from_this<DecodedBlockCache> {
 public:
  // A scope on pool; owns_pool makes Close empty the pool.
  DecodedBlockCache(DecodedBlockPool* pool, bool owns_pool);

  bool enabled() const {
    return pool_ && pool_->Usable() && !closed_.load(std::memory_order_relaxed);
  }
  uint64_t id() const { return id_; }
  const std::string& scope() const { return scope_; }
  DecodedBlockPool* pool() const { return pool_; }
  int64_t MaxCost() const { return pool_ ? pool_->MaxCost() : 0; }

  void Close();
  void InvalidateRef(const Context& ctx, const BlockRef* ref);
  void InvalidateAll(const Context& ctx);

  DecodedBlockCacheSnapshot Snapshot() const;
  // The scope's valid entries; the consumer returns false to stop.
  void Resident(const std::function<bool(const DecodedBlockResident&)>& consumer) const;
  std::vector<DecodedBlockCacheTypeCount> CountByType() const;

  // The cached object (itself when shared, else a clone) and true, or a miss.
  Result<std::pair<ObjectPtr, bool>> Lookup(const Context& ctx, DecodedBlockFrontCache* front,
                                            bool shared, const DecodedBlockCacheKey& key);
  // As Lookup, for a scope that may be absent (the front cache alone then serves).
  static Result<std::pair<ObjectPtr, bool>> LookupIn(DecodedBlockCache* self, const Context& ctx,
                                                     DecodedBlockFrontCache* front, bool shared,
                                                     const DecodedBlockCacheKey& key);
  // self is the admitting scope, or null when the read was not admitted.
  static Error Store(DecodedBlockCache* self, const Context& ctx, DecodedBlockFrontCache* front,
                     const DecodedBlockCacheStoreToken& token, int64_t encoded_size,
                     const DecodedBlockStoreRequest& req);
  // The read slot of key's pool entry, with its read data made on first use.
  ReadSlotPtr readSlot(const DecodedBlockCacheKey& key);

  uint64_t refEpoch(std::string_view ref_key) const;
  uint64_t refEpochAt(size_t stripe) const { return ref_epochs_[stripe].load(); }
  uint64_t clearEpoch() const { return clear_epoch_.load(); }
  DecodedBlockCacheStoreToken storeToken(std::string_view ref_key) const;
  std::string cacheKey(const DecodedBlockCacheKey& key) const;

 private:
  bool current(std::string_view ref_key, uint64_t ref_epoch, uint64_t clear_epoch,
               uint64_t gen) const;
  std::vector<DecodedBlockResidentCopy> validCopies() const;

  DecodedBlockPool* pool_;
  bool owns_pool_;
  uint64_t id_ = 0;
  std::string scope_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> clear_epoch_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> ref_epochs_;
};

// A new scope on the shared pool.
DecodedBlockCachePtr NewDecodedBlockCache();
// The ref stripe of a ref key: the low 12 bits of its FNV-1a hash.
inline size_t DecodedBlockRefStripe(std::string_view ref_key) {
  return DecodedBlockRefHash(ref_key) & (kDecodedBlockRefStripes - 1);
}

Context WithDecodedBlockCache(const Context& ctx, DecodedBlockCachePtr cache);
DecodedBlockCache* DecodedBlockCacheFromContext(const Context& ctx);

// The one process-wide observer of cache hits (null removes it).
void SetDecodedBlockHitObserver(std::function<void(const BlockRef&)> observer);
void ObserveDecodedBlockHit(const Context& ctx, const BlockRef& ref);

// The steps of a cursor read.
Result<std::pair<ObjectPtr, bool>> LookupDecodedBlock(const Context& ctx, const BlockRef& ref,
                                                      bool shared, const DecodedBlockCacheKey& key);
DecodedBlockCacheStoreToken DecodedBlockCacheStoreTokenFromContext(const Context& ctx,
                                                                   std::string_view ref_key);
Error StoreDecodedBlock(const Context& ctx, const DecodedBlockCacheStoreToken& token,
                        ObjectPtr block, int64_t encoded_size, const DecodedBlockCacheKey& key,
                        bool shared, const BlockReadMark* mark);

// The pool cost of obj under pool key length key_len, or -1 when it is not cacheable.
int64_t DecodedBlockCacheCost(size_t key_len, const Object* obj, int64_t encoded_size);

}  // namespace db::block
