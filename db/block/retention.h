// Root retention: stores that keep whole graphs alive under chosen roots, pin roots for readers,
// know which roots are complete and count holds. The capability is optional; callers reach it
// only through the helpers below, which fall back to doing nothing on stores without it.
//
// Also the records that travel with reads and writes of such stores: the publication receipt
// (the completion of an atomic publication) and the peer-wait record (a reader asking the stores
// below not to wait for peers).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/wait/wait.h"
#include "db/block/block.h"
#include "util/broadcast/broadcast.h"

namespace db::block {

// Ends a pin or a stage. May be called more than once and from any task.
using ReleaseFunc = std::function<void()>;

// A root retained under a name.
struct NamedRoot {
  std::string Name;
  BlockRef Ref;
};

// A private staging scope: roots set or held through view belong to the stage.
struct Stage {
  StorePtr view;
  ReleaseFunc release;
};

class RootRetainer {
 public:
  virtual ~RootRetainer() = default;
  virtual bool KeepsHoldCounts() = 0;
  virtual Error MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) = 0;
  virtual Result<Stage> OpenStage(const Context& ctx) = 0;
  virtual Result<ReleaseFunc> PinRoot(const Context& ctx, const BlockRef& ref) = 0;
  virtual Error ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) = 0;
  // Exactly one flag per ref, in order.
  virtual Result<std::vector<bool>> RootsComplete(const Context& ctx,
                                                  std::span<const BlockRef> refs) = 0;
  // Writes the entries and sets the roots as retained roots of the caller's bucket, atomically.
  virtual Error SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                                 std::span<const NamedRoot> roots) = 0;
  // Whether the other methods are live for this store object.
  virtual bool SupportsRootRetention() = 0;
};

class CompleteRootHolder {
 public:
  virtual ~CompleteRootHolder() = default;
  // One flag per ref: true where the root is complete and a hold was taken in the caller's scope.
  virtual Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx,
                                                      std::span<const BlockRef> refs) = 0;
};

// --- helpers: the capability when the store offers and supports it, else a fixed fallback ---

bool KeepsHoldCounts(StoreOps* store);
Error SetRetainedRoots(const Context& ctx, StoreOps* store, std::span<const PutBatchEntry> entries,
                       std::span<const NamedRoot> roots);
Result<ReleaseFunc> PinRoot(const Context& ctx, StoreOps* store, const BlockRef* ref);
Error ReleaseRoots(const Context& ctx, StoreOps* store, std::span<const BlockRef> refs);
Result<std::vector<bool>> RootsComplete(const Context& ctx, StoreOps* store,
                                        std::span<const BlockRef> refs);
Result<bool> RootComplete(const Context& ctx, StoreOps* store, const BlockRef& ref);
Error MarkRootsComplete(const Context& ctx, StoreOps* store, std::span<const BlockRef> refs);
// Marks roots written from base complete only when base is complete or empty.
Error MarkDerivedRootsComplete(const Context& ctx, StoreOps* store, const BlockRef* base,
                               std::span<const BlockRef> refs);
Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx, StoreOps* store,
                                            std::span<const BlockRef> refs);
// Without support: the store itself and a release that does nothing.
Result<Stage> OpenStage(const Context& ctx, const StorePtr& store);

// The store's retention capability when it offers and supports it, else null.
RootRetainer* SupportedRetainer(StoreOps* store);

// --- publication receipts ---

// The completion record of one publication. Resolved once; released at most once after that.
class PublicationReceipt {
 public:
  explicit PublicationReceipt(std::function<void()> release = nullptr)
      : done_(base::wait::WaitCh::Make()), release_(std::move(release)) {}

  // The inner receipt for the local part, else this one.
  static PublicationReceipt* Local(PublicationReceipt* r) {
    return r && r->local_ ? r->local_.get() : r;
  }
  void SetLocal(std::shared_ptr<PublicationReceipt> local) { local_ = std::move(local); }

  const base::wait::WaitCh& Done() const { return done_; }
  void Resolve(Error err) { ResolveExisted(std::move(err), {}, false); }
  // Only the first resolution counts; existed and counting are kept only on success.
  void ResolveExisted(Error err, std::vector<bool> existed, bool counting);
  Error Err();
  std::vector<bool> Existed();
  bool Counting();
  // The outcome once resolved, or the context's error when it ends first.
  Error Wait(const Context& ctx);
  // Waits for the resolution without limit, then runs the release function once over all calls.
  void Release();

 private:
  base::wait::WaitCh done_;
  util::broadcast::Broadcast bcast_;
  bool resolved_ = false;
  Error err_;
  std::vector<bool> existed_;
  bool counting_ = false;
  std::function<void()> release_;
  std::once_flag release_once_;
  std::shared_ptr<PublicationReceipt> local_;
};
using ReceiptPtr = std::shared_ptr<PublicationReceipt>;

// --- peer wait ---

// The first block for which a store skipped waiting on peers.
class PeerWait {
 public:
  // Records ref when none is recorded yet.
  void Skip(const BlockRef& ref);
  RefPtr GetRef() const;

 private:
  mutable std::mutex mtx_;
  RefPtr ref_;
};

// A child context carrying pw: reads below it do not wait for peers.
Context WithPeerWait(const Context& ctx, std::shared_ptr<PeerWait> pw);
// The peer-wait record the context carries, or null.
PeerWait* PeerWaitFromContext(const Context& ctx);

}  // namespace db::block
