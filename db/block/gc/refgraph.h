// RefGraph: the reference graph of the block garbage collector, a directed graph of named nodes
// kept entirely in one key-value store.
//
// Edges between two blocks are child edges, kept in the parent's children record; an edge from
// "unreferenced" to a block is the block's children record alone; every other edge is a forward
// record and its incoming mirror. Beside the edges the graph keeps hold and release counts, the
// sharing walk's state, the young log, the block-pass record and the adopt log.
//
// Every public method runs in transactions of its own on the graph's store, through the runner
// that retries a transaction on an invalid snapshot (at most 10 attempts). Functions named ...Tx
// work inside a transaction that the caller holds. The graph holds no lock of its own except for
// its owner net.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "db/block/block.h"
#include "db/block/gc/keys.h"
#include "db/block/gc/mark.h"
#include "db/kvtx/kvtx.h"

namespace db::block::gc {

using base::context::Context;
using StopFn = std::function<bool()>;

// Holders that the graph's owner can see and the graph cannot.
class HolderSource {
 public:
  virtual ~HolderSource() = default;
  // The node of an additional holder that the edge subject -> object implies, or empty.
  virtual Result<std::string> Implied(const Context& ctx, const std::string& subject,
                                      const std::string& object) = 0;
  // Whether the block named by node is present in the block store.
  virtual Result<bool> Stored(const Context& ctx, const std::string& node) = 0;
};

// The interface through which everything outside the graph reaches a reference graph.
class RefGraphOps {
 public:
  virtual ~RefGraphOps() = default;
  virtual Error AddBlockRef(const Context& ctx, const BlockRef* from, const BlockRef* to) = 0;
  virtual Error AddObjectRoot(const Context& ctx, std::string_view key, const BlockRef* ref) = 0;
  virtual Error AddRef(const Context& ctx, const std::string& subject,
                       const std::string& object) = 0;
  virtual Error ApplyRefBatch(const Context& ctx, std::span<const RefEdge> adds,
                              std::span<const RefEdge> removes) = 0;
  virtual Error Close() = 0;
  virtual Result<std::vector<std::string>> GetIncomingRefs(const Context& ctx,
                                                           const std::string& node) = 0;
  virtual Result<std::vector<std::string>> GetOutgoingRefs(const Context& ctx,
                                                           const std::string& node) = 0;
  virtual Result<std::vector<std::string>> GetUnreferencedNodes(const Context& ctx) = 0;
  virtual Result<bool> HasIncomingRefs(const Context& ctx, const std::string& node) = 0;
  virtual Result<bool> HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                                std::span<const std::string> excluded) = 0;
  virtual Result<std::vector<std::string>> RemoveNodeRefs(const Context& ctx,
                                                          const std::string& node,
                                                          bool mark_orphaned) = 0;
  virtual Error RemoveObjectRoot(const Context& ctx, std::string_view key, const BlockRef* ref) = 0;
  virtual Error RemoveRef(const Context& ctx, const std::string& subject,
                          const std::string& object) = 0;
};
using RefGraphPtr = std::shared_ptr<RefGraphOps>;

// The operations that name blocks by reference, built on AddRef and RemoveRef: a reference
// without a usable name records nothing.
class RefGraphBase : public RefGraphOps {
 public:
  Error AddBlockRef(const Context& ctx, const BlockRef* from, const BlockRef* to) override;
  Error AddObjectRoot(const Context& ctx, std::string_view key, const BlockRef* ref) override;
  Error RemoveObjectRoot(const Context& ctx, std::string_view key, const BlockRef* ref) override;
};

struct BlockEdges {
  std::vector<std::string> targets;
  bool known = false;
};

class BlockEdgeReader {
 public:
  virtual ~BlockEdgeReader() = default;
  virtual Result<BlockEdges> GetBlockEdges(const Context& ctx, const std::string& node) = 0;
};

class BlockTracker {
 public:
  virtual ~BlockTracker() = default;
  virtual Result<std::vector<bool>> TrackedBlocks(const Context& ctx,
                                                  std::span<const BlockRef> refs) = 0;
};

// Options of MarkBlocks are MarkOption values.
class BlockMarker {
 public:
  virtual ~BlockMarker() = default;
  virtual Result<std::unique_ptr<BlockMark>> MarkBlocks(const Context& ctx,
                                                        std::span<const MarkOption> options) = 0;
};

// An error that carries the edges of a batch that were not applied.
class RefBatchRemainderError {
 public:
  virtual ~RefBatchRemainderError() = default;
  virtual std::pair<std::vector<RefEdge>, std::vector<RefEdge>> RefBatchRemainder() const = 0;
};

// "apply ref batch after partial commit: <err>", carrying the unapplied edges; unwraps to err.
Error NewBatchRemainderError(Error err, std::vector<RefEdge> adds, std::vector<RefEdge> removes);

struct BatchRemainder {
  std::vector<RefEdge> adds;
  std::vector<RefEdge> removes;
  bool ok = false;
};
// The remainder carried anywhere in err's chain.
BatchRemainder RefBatchRemainder(const Error& err);

// AddRef of node i -> node i+1 for each i; fails with fewer than 2 nodes.
Error RegisterEntityChain(const Context& ctx, RefGraphOps& graph,
                          std::span<const std::string> nodes);

// Per-block net change of counted edges.
using OwnerDelta = std::unordered_map<std::string, int64_t>;

// The sum of counted edges added (+1) and removed (-1) per block since the last settlement. Only
// commits made while no sharing walk counts reach it, and a walk's start drains it: a walk counts
// every edge that is committed before it ends by itself.
class OwnerNet {
 public:
  // Adds delta to the object's entry of net when the edge counts.
  static void Count(OwnerDelta& net, std::string_view subject, std::string_view object,
                    bool uncounted, int64_t delta);
  void Count(std::string_view subject, std::string_view object, bool uncounted, int64_t delta);
  // Adds the changes of one committed transaction.
  void Merge(const OwnerDelta& delta);
  // Replaces the net by an empty one and gives the old entries whose sum is not 0.
  OwnerDelta Take();
  // Drops every entry for good: a sharing walk began and counts those edges itself. Raises the
  // epoch, so that a settlement that took entries before cannot give them back.
  void Drain();
  uint64_t Epoch();

  // Writers hold it shared from before their commit until their changes are merged, so a take
  // never sees a later commit's changes without an earlier one's.
  std::shared_mutex gate;

 private:
  std::mutex mtx_;
  OwnerDelta net_;
  uint64_t epoch_ = 0;
};

// Sharing walk phases.
enum class SharingPhase : uint8_t {
  kNone = 0,
  kHolds = 'h',
  kReleases = 'l',
  kStale = 'z',
  kChildren = 'c',
  kIncoming = 'i',
  kSighted = 's',
  kOff = 'o',
};
bool Counting(SharingPhase p);
bool Walking(SharingPhase p);
bool Running(SharingPhase p);

struct SharingState {
  SharingPhase Phase = SharingPhase::kNone;
  bool Doubt = false;
  std::string cursor;
};

// A young log record.
struct YoungRecord {
  std::vector<std::string> created;
  std::vector<std::string> changed;
  std::string Encode() const;
};
Result<YoungRecord> DecodeYoungRecord(std::string_view value);

struct AdoptRange {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string Encode() const;
};
struct PassRecord {
  AdoptRange range;
  bool legacy = false;
  bool found = false;
};

struct ReleaseResult {
  bool Done = false;
  uint64_t Resolved = 0;
  uint64_t Freed = 0;
  uint64_t Underflows = 0;
};

struct CountAdd {
  char kind;
  std::string block;
  uint64_t delta;
};

// The outcome of replacing a root, by role.
struct Replacements {
  std::vector<BlockRef> Replaced, Dropped, Removed, Kept, Held, Existed, Found;
};

using HoldChanges = std::unordered_map<std::string, int64_t>;

struct OwnerTrace {
  std::string Block;
  std::string Owner;
  std::vector<std::string> Path;
};

// Finds, for diagnostics, an owner path from the graph's root to each of some blocks.
class OwnerTracer {
 public:
  virtual ~OwnerTracer() = default;
  virtual Result<std::vector<OwnerTrace>> TraceOwners(const Context& ctx,
                                                      std::span<const std::string> blocks,
                                                      int depth) = 0;
};

// Limits of a mark scan.
struct ScanLimits {
  int64_t records = 0;               // records per read transaction; 0 = none
  std::chrono::nanoseconds time{0};  // time per read transaction; 0 = none
  int64_t tail = 0;                  // children a pass may queue for tail expansion
};
inline constexpr ScanLimits kMarkBlocksScanLimits{0, std::chrono::milliseconds(100), 65536};

using AbsentFn = BlockMark::AbsentCheck;
using PauseFn = std::function<Error()>;

// A minor pass never lists more distinct young blocks than this.
inline constexpr int64_t kMaxYoungBlocks = int64_t{1} << 20;

const Error& ErrSharedCountsIncomplete();  // "shared counts are not complete"

class RefGraph final : public RefGraphBase,
                       public BlockEdgeReader,
                       public BlockTracker,
                       public BlockMarker,
                       public OwnerTracer {
 public:
  // The graph over store; set-up calls come before the graph is shared.
  explicit RefGraph(std::shared_ptr<kvtx::Store> store) : store_(std::move(store)) {}

  void SetHolderSource(std::shared_ptr<HolderSource> source) { holders_ = std::move(source); }
  void CountOwnerEdges() { owners_ = std::make_shared<OwnerNet>(); }
  OwnerNet* Owners() const { return owners_.get(); }
  kvtx::Store& store() const { return *store_; }

  // ---- reads
  Result<bool> HasIncomingRefs(const Context& ctx, const std::string& node) override;
  Result<bool> HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                        std::span<const std::string> excluded) override;
  Result<std::vector<std::string>> GetOutgoingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<BlockEdges> GetBlockEdges(const Context& ctx, const std::string& node) override;
  Result<std::vector<std::string>> GetIncomingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context& ctx) override;
  Result<bool> HasRef(const Context& ctx, const std::string& subject, const std::string& object);
  Result<std::vector<bool>> TrackedBlocks(const Context& ctx,
                                          std::span<const BlockRef> refs) override;
  Error PrefetchNodeRefs(const Context& ctx, std::span<const std::string> nodes);
  Error Close() override { return nullptr; }

  // ---- writes
  Error AddRef(const Context& ctx, const std::string& subject, const std::string& object) override;
  Error RemoveRef(const Context& ctx, const std::string& subject,
                  const std::string& object) override;
  Error ApplyRefBatch(const Context& ctx, std::span<const RefEdge> adds,
                      std::span<const RefEdge> removes) override;
  Result<std::vector<std::string>> RemoveNodeRefs(const Context& ctx, const std::string& node,
                                                  bool mark_orphaned) override;
  // Prefetches what applying a put batch under parent will read.
  Error PrefetchPutBatch(const Context& ctx, const std::string& parent,
                         std::span<const PutBatchEntry> entries);

  // ---- young log, block pass, adopt log
  Result<bool> YoungReady(const Context& ctx);
  Error WithdrawYoungReady(const Context& ctx);
  Result<bool> ClaimYoungReady(const Context& ctx);
  Result<uint64_t> YoungPosition(const Context& ctx);
  Error BeginBlockPass(const Context& ctx);
  Error EndBlockPass(const Context& ctx);

  // ---- holds and deaths
  Error AddHolds(const Context& ctx, std::span<const std::string> nodes);
  Result<uint64_t> GetHolds(const Context& ctx, const std::string& node);
  Result<int> ChangeHolds(const Context& ctx, const HoldChanges& changes);
  using VisitFn = std::function<Error(const std::string& node, bool dead)>;
  Result<HoldChanges> ResolveDeaths(const Context& ctx, const BlockRef* new_root,
                                    const Replacements& repl, const VisitFn& visit);

  // ---- sharing walk
  Result<SharingState> GetSharing(const Context& ctx);
  Result<SharingState> BeginSharing(const Context& ctx);
  Result<SharingState> RecountSharing(const Context& ctx);
  Error StopSharing(const Context& ctx);
  Result<bool> TracksBlocks(const Context& ctx);
  Result<SharingState> WalkSharing(const Context& ctx, const StopFn& stop);

  // ---- settlement and releases
  Error SettleOwnerCounts(const Context& ctx);
  Result<ReleaseResult> ResolveReleases(const Context& ctx, const StopFn& stop,
                                        const std::function<Error(const std::string&)>& freed);
  Result<uint64_t> GetReleases(const Context& ctx, const std::string& block);

  // ---- marks
  Result<std::unique_ptr<BlockMark>> MarkBlocks(const Context& ctx,
                                                std::span<const MarkOption> options) override;
  Result<std::unique_ptr<BlockMark>> MarkBlocksScan(const Context& ctx, const AbsentFn& absent,
                                                    std::span<const MarkOption> options);
  Result<std::unique_ptr<BlockMark>> MarkScan(const Context& ctx, const ScanLimits& limits,
                                              const AbsentFn& absent, const PauseFn& pause,
                                              std::span<const MarkOption> options);
  Result<std::unique_ptr<BlockMark>> Reachable(const Context& ctx);
  Result<std::unique_ptr<BlockMark>> ReachableWithout(const Context& ctx,
                                                      std::span<const std::string> kinds);
  Result<std::vector<OwnerTrace>> TraceOwners(const Context& ctx,
                                              std::span<const std::string> blocks,
                                              int depth) override;
  Result<int64_t> CatchUpAdopted(const Context& ctx, BlockMark& mark);
  struct RescueResult {
    int64_t live = 0;
    bool done = false;
  };
  Result<RescueResult> RescueAdopted(const Context& ctx, BlockMark& mark, const StopFn& stop);

  // ---- young generation
  Error LogSettled(const Context& ctx, BlockMark& mark);
  Result<std::unique_ptr<BlockMark>> MarkYoung(const Context& ctx);
  Result<bool> PromoteYoung(const Context& ctx, BlockMark& mark, uint64_t until,
                            const StopFn& stop);

  // ---- inside an open transaction
  using TxFn = std::function<Error(const Context&, kvtx::Tx&)>;
  using WriteTxFn = std::function<Error(const Context&, kvtx::Tx&, OwnerDelta&)>;
  // One transaction through the runner.
  Error Transaction(const Context& ctx, bool write, const TxFn& fn);
  // One transaction whose function gives a value: the value of the attempt that succeeded.
  template <class T, class F>
  Result<T> TxValue(const Context& ctx, bool write, F&& fn) {
    T out{};
    Error err = Transaction(ctx, write, [&](const Context& c, kvtx::Tx& tx) -> Error {
      auto r = fn(c, tx);
      if (!r) return r.error();
      out = std::move(*r);
      return nullptr;
    });
    if (err) return base::errors::Fail(err);
    return out;
  }
  // A write transaction whose owner counts reach the owner net only when it commits.
  Error WriteTransaction(const Context& ctx, const WriteTxFn& fn);

  Error ApplyRefBatchTx(const Context& ctx, kvtx::Tx& tx, std::span<const RefEdge> adds,
                        std::span<const RefEdge> removes, OwnerDelta& counts);
  Result<bool> AddRefTx(const Context& ctx, kvtx::Tx& tx, std::string_view subject,
                        std::string_view object);
  Result<bool> RemoveRefTx(const Context& ctx, kvtx::Tx& tx, const std::string& subject,
                           const std::string& object, bool uncounted, OwnerDelta& counts);
  Error PrefetchRefBatchTx(const Context& ctx, kvtx::Tx& tx, std::span<const RefEdge> adds,
                           std::span<const RefEdge> removes);
  Result<bool> HasIncomingTx(const Context& ctx, kvtx::TxOps& tx, std::string_view node,
                             std::span<const std::string> excluded);
  Result<bool> HasRefTx(const Context& ctx, kvtx::TxOps& tx, const std::string& subject,
                        const std::string& object);
  Result<std::vector<std::string>> ReadOutgoingTx(const Context& ctx, kvtx::TxOps& tx,
                                                  const std::string& node, bool* known);
  Result<std::vector<std::string>> ListTx(const Context& ctx, kvtx::TxOps& tx,
                                          const std::string& prefix);

  Result<std::pair<uint64_t, uint64_t>> ReadYoungTx(const Context& ctx, kvtx::TxOps& tx);
  Result<std::optional<YoungRecord>> ReadYoungRecordTx(const Context& ctx, kvtx::TxOps& tx,
                                                       uint64_t index);
  Error LogYoungTx(const Context& ctx, kvtx::Tx& tx, std::vector<std::string> created,
                   std::vector<std::string> changed);
  Result<PassRecord> ReadPassTx(const Context& ctx, kvtx::TxOps& tx);
  Result<uint64_t> DeleteAdoptLogTx(const Context& ctx, kvtx::TxOps& tx, const PassRecord& pass);
  Error LogAdoptedTx(const Context& ctx, kvtx::Tx& tx, std::vector<std::string> blocks);
  Result<AdoptRange> LegacyRangeTx(const Context& ctx, kvtx::TxOps& tx);
  Result<std::vector<std::string>> ReadAdoptLogTx(const Context& ctx, kvtx::TxOps& tx,
                                                  uint64_t from, uint64_t to, bool legacy);

  Result<SharingState> ReadSharingTx(const Context& ctx, kvtx::TxOps& tx);
  Error WriteSharingTx(const Context& ctx, kvtx::TxOps& tx, const SharingState& st);
  Result<bool> TracksBlocksTx(const Context& ctx, kvtx::TxOps& tx);
  Result<bool> HasRecordTx(const Context& ctx, kvtx::TxOps& tx, std::string_view key);
  Error SightWritesTx(const Context& ctx, kvtx::TxOps& tx,
                      const std::map<std::string, std::vector<std::string>>& new_children,
                      std::span<const RefEdge> added);
  Error AddCountsAtCommit(const Context& ctx, kvtx::Tx& tx, std::vector<CountAdd> adds);
  // Takes back what a running walk counted of the removed edge subject -> object.
  Error UnsightRemovalTx(const Context& ctx, kvtx::TxOps& tx, const std::string& subject,
                         const std::string& object);
  // Takes back what a running walk counted of children that the parent's record no longer lists.
  Error UnsightChildrenTx(const Context& ctx, kvtx::TxOps& tx, const std::string& parent,
                          std::span<const std::string> children);
  // Whether a walk that counts every committed edge itself is under way.
  Result<bool> WalkCountsTx(const Context& ctx, kvtx::TxOps& tx);

  // Mark walk: depth first by chunks of 4,096 over stack, inside one transaction.
  using NoteFn = std::function<void(const std::string& node, const std::string& namer)>;
  Result<std::vector<NamedNode>> WalkTx(const Context& ctx, kvtx::TxOps& tx, NodeSet& live,
                                        std::vector<NamedNode> stack, const NodeSet* young,
                                        const NodeSet* skip, const NoteFn& note,
                                        const NoteFn& rename, const StopFn& stop);
  Error SeedMarkTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark, const NoteFn& visit);
  Error TrackCreatedTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark);
  Error GrowYoungTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark);
  Result<std::string> FirstIncomingTx(const Context& ctx, kvtx::TxOps& tx, std::string_view node);

 private:
  Result<SharingState> BeginSharingIf(const Context& ctx, bool (*pred)(SharingPhase));
  Error WalkFrontierTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark,
                       const std::vector<std::string>& names, const StopFn& stop, bool* done);

  std::shared_ptr<kvtx::Store> store_;
  std::shared_ptr<HolderSource> holders_;
  std::shared_ptr<OwnerNet> owners_;
  std::mutex settle_mu_;
};

}  // namespace db::block::gc
