// Volume: the block volume over one key-value store. The store holds everything of the volume:
// blocks, bucket configurations, object stores, the collector's reference graph (under the
// one-byte prefix 0x02), the peer private key and the store format version.
//
//   auto vol = NewVolume(ctx, "mirel/volume/q9db", layout, db, conf, false, false,
//                        stats, close_hook, {delete_hook});
//   auto put = (*vol)->PrepareOwnedBlock(ctx, "my-bucket", data, &opts);
//
// On a store with atomic commits every write of the volume's own bookkeeping runs in one
// physical transaction together with the blocks it concerns: owned puts write a block and the
// edges that attach it to its bucket in one commit, and sweeps remove graph records and blocks in
// one commit. Direct puts go straight to the block store and are accepted only when their
// references are declared known or the block is already stored.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/wait/wait.h"
#include "db/block/block.h"
#include "db/block/gc/collector.h"
#include "db/block/gc/mark.h"
#include "db/block/gc/nodeset.h"
#include "db/block/replacement.h"
#include "db/block/gc/refgraph.h"
#include "db/block/publish.h"
#include "db/coord/coord.h"
#include "db/kvtx/kvtx.h"
#include "db/store/kvkey/kvkey.h"
#include "db/store/kvtx/kvtx.h"
#include "db/volume/capability.h"
#include "db/volume/volume.h"
#include "net/peer/peer.h"
#include "util/broadcast/broadcast.h"
#include "util/csync/mutex.h"

namespace db::volume::common::kvtx {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using KVStore = ::db::kvtx::Store;

// One family of values whose keys share a prefix.
struct ValueFamily {
  std::string Name;
  std::string Prefix;
};

// "block" (prefix + block prefix), "object" (prefix + object-store prefix), "graph" (0x02).
std::vector<ValueFamily> ValueFamilies(const store::kvkey::KVKey& key);

// The prefix of the reference graph's records.
inline constexpr std::string_view kGraphPrefix = "\x02";
// The current store format version.
inline constexpr uint64_t kFormatVersion = 6;

// The marker node that root proof edges point at.
inline constexpr std::string_view kCompleteNode = "world:complete";
// The owner node of one named root of a bucket: "head:" + B(bucket id) + "/" + B(name), B being
// URL-safe base64 without padding, so that the only "/" is the separator.
std::string RootOwnerIRI(std::string_view bucket_id, std::string_view name);
struct RootOwner {
  std::string BucketID, Name;
};
std::optional<RootOwner> ParseRootOwnerIRI(std::string_view iri);

// "volume is below its disk reserve"
const Error& ErrBelowReserve();
// "block mark store is read-only"
const Error& ErrDirectReadOnly();

using StatsFn = std::function<Result<StorageStats>(const Context&)>;
using HookFn = std::function<Error()>;

// One measurement of the volume's file and disk.
struct HealthSizes {
  uint64_t FileBytes = 0;
  uint64_t LiveValueBytes = 0;
  uint64_t FreeDiskBytes = 0;
  uint64_t ReserveBytes = 0;  // 0: no reserve
};
using HealthSizesFn = std::function<Result<HealthSizes>(const Context&)>;

// The put paths, in the order the flows list them.
enum PutPath { kPathDirect, kPathPublication, kPathOwned, kPathFill, kPathStaged, kPathRoots };
inline constexpr std::array<std::string_view, 6> kPutPathNames = {
    "direct", "publication", "owned", "fill", "staged", "roots"};

struct PutFlow {
  std::string Path;
  uint64_t Blocks = 0, Bytes = 0, Existing = 0, Refused = 0;
};
struct ValueFlow {
  std::string Family;
  uint64_t Written = 0, Freed = 0;
};
// The volume's write figures; a disk volume adds its value families.
struct VolumeFlows {
  std::string VolumeID;
  uint64_t DeadlistsChecked = 0, DeadlistLivePages = 0, DeadlistLeakedPages = 0,
           DeadlistCountUnderflows = 0, RevivedPuts = 0;
  std::vector<PutFlow> Puts;
  std::vector<ValueFlow> Values;
  std::chrono::nanoseconds BuildWait{0};
};
using StorageFlowsFn = std::function<void(VolumeFlows&)>;

// Store format versions (see format.cc).
Result<uint64_t> ReadFormatVersion(const Context& ctx, KVStore& store,
                                   const store::kvkey::KVKey& key);
// Brings an older store to the current layout and returns the version after the upgrade. The
// caller makes sure no other writer touches the store meanwhile.
Result<uint64_t> UpgradeFormat(const Context& ctx, KVStore& store, const store::kvkey::KVKey& key,
                               bool upgrade_shared_counts);
// Whether a store at this version is migrated when a volume opens it.
bool NeedsMigration(uint64_t version, bool upgrade_shared_counts);

// Figures of the publication writer, taken under its lock.
struct PublicationStats {
  uint64_t Accepted = 0, Completed = 0, PhysicalCommits = 0, Rejected = 0;
  int64_t Pending = 0, PendingBytes = 0, PendingEntries = 0;
};

class Volume;
using VolumePtr = std::shared_ptr<Volume>;
class PublicationWriter;

class Volume final : public volume::Volume,
                     public block::AtomicBlockPreparer,
                     public block::AtomicPublisher,
                     public block::DeferFlusher,
                     public block::gc::AtomicSweepStore,
                     public block::gc::YoungSweepStore,
                     public StorageMaintainer,
                     public HealthWatcher,
                     public BucketRootVolume,
                     public RootPinReaper {
 public:
  struct Private {};
  Volume(Private) {}
  ~Volume() override;

  // --- identity and lifecycle
  std::string GetID() const override { return volume_id_; }
  net::peer::ID GetPeerID() const override { return peer_->GetPeerID(); }
  Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) override;
  const store::kvkey::KVKey& GetKvKey() const { return *kv_key_; }
  const std::shared_ptr<KVStore>& GetKvtxStore() const { return kv_; }
  block::gc::RefGraphPtr GetRefGraph() override { return ref_graph_; }
  // Closes once; later and concurrent calls return the first call's result.
  Error Close() override;
  Error Delete() override;
  void SetLogger(base::log::Logger le) { le_ = std::move(le); }
  // Replaces the write-lease coordinator; called before the volume is shared.
  void SetCoordinator(std::shared_ptr<coord::Coordinator> c) { coord_ = std::move(c); }
  const std::shared_ptr<coord::Coordinator>& GetCoordinator() const { return coord_; }
  bool KeepsHoldCounts() override { return atomic_ && hold_counts_; }
  uint64_t FormatVersion() const { return format_; }

  // --- the volume store
  Result<object::store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                                  std::function<void()> released) override {
    return store_->AccessObjectStore(ctx, id, std::move(released));
  }
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override {
    return store_->DeleteObjectStore(ctx, id);
  }
  Result<bucket::store::AppliedConfig> ApplyBucketConfig(const Context& ctx,
                                                         const bucket::Config& conf) override {
    return store_->ApplyBucketConfig(ctx, conf);
  }
  Result<std::optional<bucket::Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view id) override {
    return store_->GetBucketConfig(ctx, id);
  }
  Result<std::optional<bucket::BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view id) override {
    return store_->GetBucketInfo(ctx, id);
  }
  Result<std::vector<bucket::BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) override {
    return store_->ListBucketInfo(ctx, re);
  }
  Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) override {
    return store_->LoadPeerPriv(ctx);
  }
  Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) override {
    return store_->StorePeerPriv(ctx, key);
  }
  Error Execute(const Context& ctx) override { return store_->Execute(ctx); }
  block::HashType GetHashType() const override { return store_->GetHashType(); }
  block::StoreFeature GetSupportedFeatures() const override {
    return store_->GetSupportedFeatures();
  }

  // --- the coordinator
  Result<coord::Capability> Capability(const Context& ctx, const coord::Scope& scope) override {
    return coord_->Capability(ctx, scope);
  }
  Result<coord::Snapshot> Snapshot(const Context& ctx, const coord::Scope& scope) override {
    return coord_->Snapshot(ctx, scope);
  }
  Result<coord::LeasePtr> TryAcquireWriteLease(const Context& ctx,
                                               const coord::Scope& scope) override {
    return coord_->TryAcquireWriteLease(ctx, scope);
  }
  Result<coord::LeasePtr> WaitAcquireWriteLease(const Context& ctx,
                                                const coord::Scope& scope) override {
    return coord_->WaitAcquireWriteLease(ctx, scope);
  }
  Result<coord::WatchPtr> Watch(const Context& ctx, const coord::Scope& scope,
                                uint64_t since) override {
    return coord_->Watch(ctx, scope, since);
  }

  // --- block writes and reads
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override;
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override;
  Result<block::PutResult> PrepareOwnedBlock(const Context& ctx, const std::string& bucket_id,
                                             std::string_view data,
                                             const block::PutOpts* opts) override;
  Result<std::vector<bool>> PrepareOwnedBlockBatch(
      const Context& ctx, const std::string& bucket_id,
      std::span<const block::PutBatchEntry> entries) override;
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override;
  Result<std::optional<std::string>> GetBlock(const Context& ctx,
                                              const block::BlockRef& ref) override;
  Result<std::optional<block::StoredBlock>> GetStoredBlock(const Context& ctx,
                                                           const block::BlockRef& ref) override;
  Result<bool> GetBlockExists(const Context& ctx, const block::BlockRef& ref) override;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) override;
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const block::BlockRef& ref) override;
  Error RmBlock(const Context& ctx, const block::BlockRef& ref) override;
  Result<bool> Sync(const Context& ctx) override;
  bool OrdersWrites() const { return ordered_ != nullptr; }
  Error WaitDurable(const Context& ctx);
  void BeginDeferFlush() override;
  Error EndDeferFlush(const Context& ctx) override;

  // --- atomic publication through the publication writer (publish.cc)
  bool SupportsAtomicPublication() override { return publications_ != nullptr; }
  PublicationStats GetPublicationStats();
  std::string AtomicPublicationVolumeID() override { return volume_id_; }
  Error PublishAtomic(const Context& ctx, block::AtomicPublication pub) override;
  Result<block::ReceiptPtr> SubmitAtomic(const Context& ctx, block::AtomicPublication pub) override;

  // --- bucket roots, root pins, stages and root proofs (roots.cc)
  Error SetBucketRoots(const Context& ctx, const std::string& bucket_id,
                       std::span<const block::PutBatchEntry> entries,
                       std::span<const block::NamedRoot> roots) override;
  Error ReleaseBucketRoots(const Context& ctx, const std::string& bucket_id,
                           std::span<const block::BlockRef> refs) override;
  Error ReleaseStageRoots(const Context& ctx, const std::string& stage,
                          std::span<const block::BlockRef> refs) override;
  Result<block::ReleaseFunc> PinBucketRoot(const Context& ctx, const block::BlockRef& ref) override;
  Error ReapRootPins(const Context& ctx) override;
  Result<OpenedStage> OpenStage(const Context& ctx) override;
  Result<block::PutResult> PrepareStagedBlock(const Context& ctx, const std::string& stage,
                                              std::string_view data,
                                              const block::PutOpts* opts) override;
  Result<std::vector<bool>> PrepareStagedBlockBatch(
      const Context& ctx, const std::string& stage,
      std::span<const block::PutBatchEntry> entries) override;
  Result<std::vector<bool>> HoldStageCompleteRoots(const Context& ctx, const std::string& stage,
                                                   std::span<const block::BlockRef> refs) override;
  Error MarkRootsComplete(const Context& ctx, std::span<const block::BlockRef> refs) override;
  Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                          std::span<const block::BlockRef> refs) override;
  // Proofs recorded and not yet written to the graph.
  size_t PendingRootProofs();
  // The pin owner of this process ("reader:" + ULID), empty before the first pin or stage.
  std::string RootPinOwner();

  // --- garbage collection
  Result<std::vector<std::string>> SweepUnreferenced(const Context& ctx,
                                                     block::gc::RefGraphOps& graph,
                                                     std::span<const std::string> nodes) override;
  Error SweepUnreachedBlocks(const Context& ctx, block::gc::RefGraphOps& graph,
                             block::gc::Stats& stats) override;
  Error SweepYoungBlocks(const Context& ctx, block::gc::RefGraphOps& graph,
                         block::gc::Stats& stats) override;
  Error Maintenance(const Context& ctx) override;

  // --- health, statistics and flows
  Result<StorageStats> GetStorageStats(const Context& ctx) override;
  Result<std::pair<StorageStats, base::wait::WaitCh>> GetStorageStatsSnapshotWithWait(
      const Context& ctx);
  std::pair<VolumeHealth, base::wait::WaitCh> GetHealthSnapshotWithWait() override;
  // Starts the health task over the measuring function; called once.
  void SetHealthSizes(HealthSizesFn fn);
  void SetReserveRelease(std::function<Error(const Context&)> fn) {
    reserve_release_ = std::move(fn);
  }
  void SetStorageFlows(StorageFlowsFn fn) { storage_flows_ = std::move(fn); }
  VolumeFlows GetFlows();

  // --- for the other parts of the volume and the tests
  class PhysicalTx;
  using Body = std::function<Error(block::StoreOps& blocks, block::gc::RefGraph& graph)>;
  // One direct atomic transaction: body runs with the transaction's block store and graph; the
  // transaction commits when it wrote and body succeeded.
  Error WithDirectAtomic(const Context& ctx, const Body& body);
  // A direct atomic transaction run for the deferred root changes alone.
  Error ApplyDeferredAlone(const Context& ctx);
  // Sets or (with an empty ref) clears one named root of a bucket inside a transaction.
  Error SetBucketRoot(const Context& ctx, block::StoreOps& blocks, block::gc::RefGraph& rg,
                      const std::string& bucket_id, const block::BlockRef* ref,
                      const std::string& name);
  // A key-value store whose read transactions each hold the direct path open; write
  // transactions are refused.
  const std::shared_ptr<KVStore>& DirectReadStore() const { return direct_read_; }
  bool WritersWaiting() const;
  // Blocks present in the store per node name; non-block names count as present.
  Result<std::vector<bool>> BlocksStored(const Context& ctx, const std::vector<std::string>& names);

  friend Result<VolumePtr> NewVolume(const Context& ctx, std::string_view id_prefix,
                                     std::shared_ptr<const store::kvkey::Config> layout,
                                     std::shared_ptr<KVStore> kv,
                                     std::shared_ptr<const store::kvtx::Config> conf,
                                     bool no_generate_key, bool no_write_key, StatsFn stats,
                                     HookFn close_fn, std::vector<HookFn> delete_fns);

 private:
  friend class TxRefGraph;
  friend class DirectReadStore;
  friend class PublicationWriter;
  struct PutCount {
    std::atomic<uint64_t> blocks{0}, bytes{0}, existing{0}, refused{0};
    std::atomic<bool> caller_logged{false};
  };

  Error InitVolume(const Context& ctx, std::string_view id_prefix, bool upgrade_shared_counts,
                   bool no_generate_key, bool no_write_key);
  Result<net::crypto::PrivKeyPtr> ClaimPeerPriv(const Context& ctx, net::crypto::PrivKeyPtr key);
  Result<std::unique_ptr<PhysicalTx>> OpenPhysical(const Context& ctx);
  Error WithDirectTx(const Context& ctx, const std::function<Error(PhysicalTx&)>& body,
                     bool deferred_alone = false);
  Error CheckReserve(const Context& ctx, uint64_t n);
  void WakeHealth();
  void WakeStats();
  void LogCaller(PutPath path);
  void CountRefused(PutPath path) { ++puts_[path].refused; }
  // The newest queued publication's entry for ref, when one carries it.
  bool FindPending(const block::BlockRef& ref, block::PutBatchEntry* entry);
  Error FencePublications(const Context& ctx);
  void StartPublications();
  void ClosePublications();
  void CountPut(PutPath path, std::span<const block::PutBatchEntry> entries,
                const std::vector<bool>& existed);
  Error RequireRefKnown(const Context& ctx, block::StoreOps& store, std::string_view data,
                        const block::PutOpts* opts);
  Error RequireRefsKnown(const Context& ctx, block::StoreOps& store,
                         std::span<const block::PutBatchEntry> entries);
  // What an owned put wrote, for the hold counts: the entries and their existed flags.
  struct OwnedPut {
    std::vector<block::PutBatchEntry> single;
    std::span<const block::PutBatchEntry> entries;
    std::vector<bool> existed;
  };
  using OwnedBody = std::function<Error(block::StoreOps& blocks, OwnedPut& put)>;
  using ClaimFn = std::function<Error(block::gc::RefGraph& rg)>;
  // Puts through body under owner in one direct atomic transaction; claim (when set) attaches
  // the owner first, else the owner is claimed by "gcroot".
  Error PrepareOwned(const Context& ctx, const std::string& owner, uint64_t bytes,
                     const OwnedBody& body, const ClaimFn& claim = nullptr);

  // Cache fills (fills.cc).
  struct CacheFill;
  using CacheFillPtr = std::shared_ptr<CacheFill>;
  Result<block::PutResult> PrepareCacheFill(const Context& ctx, const std::string& owner,
                                            std::string_view data, const block::PutOpts& opts);
  void DrainCacheFills(const Context& ctx);
  void WriteCacheFills(const Context& ctx, const std::string& owner,
                       const std::vector<CacheFillPtr>& fills);
  Error PrepareCacheFills(const Context& ctx, const std::string& owner,
                          const std::vector<CacheFillPtr>& fills);

  // Owned puts of one block or a batch under owner, counted on path.
  Result<block::PutResult> PrepareOwnedSingle(const Context& ctx, const std::string& owner,
                                              std::string_view data, const block::PutOpts* plain,
                                              PutPath path, const ClaimFn& claim);
  Result<std::vector<bool>> PrepareOwnedMany(const Context& ctx, const std::string& owner,
                                             uint64_t bytes,
                                             std::span<const block::PutBatchEntry> entries,
                                             PutPath path, const ClaimFn& claim);

  // Root pins and stages.
  struct RootPin {
    int count = 0;
    base::wait::WaitCh settled;  // null unless the pin's edges are being written or removed
  };
  using RootPinPtr = std::shared_ptr<RootPin>;
  struct OpenStageRec {
    bool written = false, released = false;
  };
  struct Deferred {
    std::map<std::string, RootPinPtr> pins;
    std::vector<std::string> stages;
    std::vector<std::string> proofs;
  };
  Result<std::string> RootPinOwnerLocked(const Context& ctx);
  Result<std::pair<std::string, block::ReleaseFunc>> PinRoot(const Context& ctx,
                                                             const block::BlockRef& ref,
                                                             bool deferred);
  void UnpinRoot(const std::string& iri);
  void SettleRootPin(const std::string& iri, const RootPinPtr& pin, bool remove);
  Error ApplyDeferred(const Context& ctx, block::StoreOps& blocks, block::gc::RefGraph& rg,
                      Deferred* out);
  void SettleDeferred(const Deferred& d, bool committed);
  Error CloseRootPins();
  void ReleaseStage(const std::string& id);
  Result<std::string> UseStage(const Context& ctx, const std::string& id, bool write);
  Error ClaimStage(const Context& ctx, block::gc::RefGraph& rg, const std::string& id);
  Error RemoveOwner(const Context& ctx, const std::string& owner);
  Result<bool> RootCompleteTx(const Context& ctx, block::StoreOps& blocks,
                              block::gc::RefGraph& rg, const block::BlockRef& ref);
  void ForgetSweptProofs(const std::vector<std::string>& swept);

  // Shared hold counts (holds.cc).
  struct ReleaseCheck {
    block::gc::NodeSet freed;
    uint64_t freed_count = 0;
    std::vector<std::string> candidates;
  };
  Error OpenSharing(const Context& ctx, bool disable);
  Error WalkSharing(const Context& ctx);
  Error AddExistedHolds(const Context& ctx, block::StoreOps& blocks, block::gc::RefGraph& rg,
                        std::span<const block::PutBatchEntry> entries,
                        const std::vector<bool>& existed);
  Result<bool> HeldCounted(const Context& ctx, block::gc::RefGraph& rg,
                           const std::string& bucket_id, const std::string& name,
                           const std::string& target);
  Error AddDeadlistHolds(const Context& ctx, block::StoreOps& blocks, block::gc::RefGraph& rg,
                         const block::BlockRef& record);
  std::optional<base::log::Logger> DeadlistLog(const std::string& bucket_id,
                                               const std::string& name);
  Error ApplyDeadlist(const Context& ctx, const std::string& bucket_id, const std::string& name,
                      block::gc::BlockMark& mark, const block::BlockRef* from,
                      const block::Replacements& repl);
  Error CheckDueDeadlists(const Context& ctx, block::gc::BlockMark& mark);
  Result<std::optional<ReleaseCheck>> ResolveReleases(const Context& ctx);
  void CheckReleases(const std::optional<ReleaseCheck>& check, block::gc::BlockMark& mark);
  void SetPhase(VolumeGCPhase phase);
  void HealthLoop(const Context& ctx);
  void Measure(const Context& ctx);
  // Catch-up, rescue, settling and the sweep of one mark; swept tells whether it swept.
  Error SweepMark(const Context& ctx, block::gc::BlockMark& mark, block::gc::Stats& st,
                  bool* swept);
  Error Promote(const Context& ctx, block::gc::BlockMark& mark, uint64_t until);

  std::string volume_id_;
  std::shared_ptr<store::kvtx::KVTx> store_;
  std::shared_ptr<coord::Coordinator> coord_;
  net::peer::PeerPtr peer_;
  std::shared_ptr<KVStore> kv_;
  std::shared_ptr<const store::kvkey::KVKey> kv_key_;
  block::gc::RefGraphPtr ref_graph_;
  std::shared_ptr<block::gc::RefGraph> plain_graph_;
  std::shared_ptr<KVStore> direct_read_;
  StatsFn stats_fn_;
  util::broadcast::Broadcast stats_bcast_;
  HookFn close_fn_, delete_fn_;
  bool atomic_ = false;
  ::db::kvtx::OrderedCommitStore* ordered_ = nullptr;
  bool atomic_hash_get_ = false;
  bool gc_mark_walk_ = false;
  bool hold_counts_ = false;
  uint64_t format_ = 0;

  util::broadcast::Broadcast close_bcast_;
  bool closing_ = false, closed_ = false;
  Error close_err_;
  std::shared_mutex direct_mu_;
  bool direct_closed_ = false;  // guarded by direct_mu_

  std::mutex block_pass_mu_;
  std::atomic<uint64_t> sweeps_{0};

  // Health and the disk reserve.
  util::broadcast::Broadcast health_bcast_;
  VolumeGCPhase phase_ = VOLUME_GC_PHASE_IDLE;  // guarded by health_bcast_
  std::chrono::system_clock::time_point phase_start_;
  std::chrono::system_clock::time_point sizes_at_{};
  HealthSizes sizes_;
  bool reserve_ = false;
  HealthSizesFn health_sizes_;
  std::optional<base::wait::WaitCh> health_done_;
  base::context::CancelFunc health_cancel_;
  std::mutex wake_mu_;
  base::wait::WaitCh health_wake_ = base::wait::WaitCh::Make();
  std::atomic<bool> reserved_{false};
  std::atomic<uint64_t> written_bytes_{0};
  std::atomic<uint64_t> health_due_at_{0};
  std::function<Error(const Context&)> reserve_release_;
  StorageFlowsFn storage_flows_;

  std::array<PutCount, 6> puts_;

  std::shared_ptr<PublicationWriter> publications_;

  std::mutex fill_mu_;
  std::deque<CacheFillPtr> fills_;  // guarded by fill_mu_
  bool fills_draining_ = false;     // guarded by fill_mu_

  util::csync::Mutex root_pin_mu_;
  std::string root_pin_owner_;                  // guarded by root_pin_mu_
  coord::LeasePtr root_pin_lease_;              // guarded by root_pin_mu_
  std::map<std::string, RootPinPtr> root_pins_;  // guarded by root_pin_mu_
  std::map<std::string, OpenStageRec> stages_;  // guarded by root_pin_mu_
  bool root_pins_closed_ = false;               // guarded by root_pin_mu_

  std::atomic<uint64_t> deadlists_checked_{0}, deadlist_live_pages_{0},
      deadlist_leaked_pages_{0}, deadlist_count_underflows_{0}, revived_puts_{0};
  std::atomic<uint64_t> releases_resolved_{0}, release_freed_blocks_{0}, release_live_blocks_{0},
      release_underflows_{0};

  std::mutex proof_mu_;
  std::map<std::string, block::BlockRef> root_proofs_;  // guarded by proof_mu_
  uint64_t proof_sweeps_ = 0;                           // guarded by proof_mu_
  std::optional<base::log::Logger> le_;
};

// Builds the volume over kv. layout may be null (the empty layout); conf may be null. Only the
// first delete hook is used.
Result<VolumePtr> NewVolume(const Context& ctx, std::string_view id_prefix,
                            std::shared_ptr<const store::kvkey::Config> layout,
                            std::shared_ptr<KVStore> kv,
                            std::shared_ptr<const store::kvtx::Config> conf, bool no_generate_key,
                            bool no_write_key, StatsFn stats, HookFn close_fn,
                            std::vector<HookFn> delete_fns = {});

}  // namespace db::volume::common::kvtx
