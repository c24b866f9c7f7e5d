// Atomic publication: stores that write a set of blocks, removals, head records and retained roots
// as one unit that lands whole or not at all, reached through optional capabilities. Callers ask
// a store for the capability and its support, and otherwise write through StoreOps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/wait/wait.h"
#include "db/block/block.h"
#include "db/block/retention.h"

namespace db::block {

// One head record rewritten with a publication.
struct AtomicHeadUpdate {
  std::string ObjectStoreID;
  std::string Key;
  // Called with a copy of the stored value (null when not found); its result is written.
  std::function<Result<std::string>(const Context& ctx, const std::string* current, bool found)>
      Replace;
};

// Everything one publication writes as a unit.
struct AtomicPublication {
  // Entries with data whose refs are not known are accepted only when the block is stored.
  std::vector<PutBatchEntry> Entries;
  // Applied only after this predecessor succeeded.
  ReceiptPtr After;
  std::vector<AtomicHeadUpdate> Heads;
  std::string RootName;
  RefPtr Root;
  std::vector<NamedRoot> Roots;
  bool Recount = false;
  bool Ordered = false;
  // The publication waits in the queue until this closes; null means ready.
  base::wait::WaitCh Ready;
  // Called before the write with the entries shown over the volume's blocks; an error rejects.
  std::function<Error(const Context& ctx, StoreOps& view)> Validate;
  std::string BucketID;
  bool TrackGC = false;
};

class AtomicPublisher {
 public:
  virtual ~AtomicPublisher() = default;
  virtual std::string AtomicPublicationVolumeID() = 0;
  // Submits and waits for the resolution; the wait is not cut short by ctx.
  virtual Error PublishAtomic(const Context& ctx, AtomicPublication pub) = 0;
  // Queues and returns the receipt at once; the caller waits on it and releases it.
  virtual Result<ReceiptPtr> SubmitAtomic(const Context& ctx, AtomicPublication pub) = 0;
  virtual bool SupportsAtomicPublication() = 0;
};

// Writes blocks on behalf of an owner so that they can join a later publication.
class AtomicBlockPreparer {
 public:
  virtual ~AtomicBlockPreparer() = default;
  virtual Result<PutResult> PrepareOwnedBlock(const Context& ctx, const std::string& owner,
                                              std::string_view data, const PutOpts* opts) = 0;
  virtual Result<std::vector<bool>> PrepareOwnedBlockBatch(
      const Context& ctx, const std::string& owner, std::span<const PutBatchEntry> entries) = 0;
};

// Bytes held of a publisher's admission budget.
class PublicationReservation {
 public:
  virtual ~PublicationReservation() = default;
  virtual int64_t Bytes() = 0;
  virtual void Release() = 0;
};
using ReservationPtr = std::shared_ptr<PublicationReservation>;

class PublicationReserver {
 public:
  virtual ~PublicationReserver() = default;
  virtual Result<ReleaseFunc> AcquirePublicationPreparation(const Context& ctx) = 0;
  virtual Result<ReservationPtr> ReservePublication(const Context& ctx, int64_t size) = 0;
  virtual bool SupportsPublicationReservations() = 0;
  virtual Result<ReservationPtr> TryReservePublication(const Context& ctx, int64_t size) = 0;
};

// The store's publisher when it offers and supports atomic publication, else null.
AtomicPublisher* SupportedPublisher(StoreOps* store);

// PublishAtomic by way of SubmitAtomic: submits, waits for the resolution whatever becomes of
// ctx, releases the receipt and returns the outcome.
Error PublishBySubmit(const Context& ctx, AtomicPublisher& publisher, AtomicPublication pub);

}  // namespace db::block
