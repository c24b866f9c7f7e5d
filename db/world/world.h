// The world graph database: the interfaces every world engine implements and every user of a
// world calls.
//
// A world holds objects (a non-empty string key with a root ObjectRef, a revision and a
// modification sequence number) and graph quads that link objects and values. Every committed
// change raises the world's sequence number; every change of an object raises its revision, and a
// new object has revision 1. Keys are split into levels by "/".
//
// Calling order: NewTransaction opens a transaction; the caller uses it, then calls Commit (write
// transactions) and Discard, or only Discard. Discard may be called any number of times, also after
// Commit. Object states, iterators and cursors taken inside a transaction are used only until it
// ends. Optional abilities (batch readers, purge, mod sequence numbers, release, admissions,
// change watching) are separate small interfaces found with dynamic_cast.
//
// This header stays light: the types of other packages are only declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace base::log {
class Logger;
}  // namespace base::log
namespace net::peer {
class ID;
}  // namespace net::peer
namespace db::block {
class BlockRef;
}  // namespace db::block
namespace db::block::quad {
class Quad;
}  // namespace db::block::quad
namespace db::bucket {
class ObjectRef;
}  // namespace db::bucket
namespace db::bucket::lookup {
class Cursor;
}  // namespace db::bucket::lookup

namespace db::world {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// ---- shared error values (compare with base::errors::Is) ----

const Error& ErrReadOnly();        // "transaction is read-only"
const Error& ErrDiscarded();       // "transaction has already been discarded or committed"
const Error& ErrObjectNotFound();  // "object not found"
const Error& ErrObjectExists();    // "object already exists"
const Error& ErrEmptyObjectKey();  // "object key cannot be empty"
const Error& ErrEmptyOp();         // "operation type id and body cannot be empty"

// ---- types of other packages and of other files of this package ----

using ObjectRef = bucket::ObjectRef;
using GraphQuad = ::db::block::quad::Quad;
using BlockRef = ::db::block::BlockRef;
using PeerID = net::peer::ID;
using Logger = base::log::Logger;
// A storage cursor handed to callbacks and by BuildStorageCursor; the holder releases it.
using StorageCursor = bucket::lookup::Cursor;
using StorageCursorPtr = std::shared_ptr<StorageCursor>;
using AccessFn = std::function<Error(StorageCursor& cursor)>;

struct ChangeSet;
struct ChangeInterest;
using ChangeSetPtr = std::shared_ptr<const ChangeSet>;
// Decides whether a watcher cares about a change set; empty accepts everything.
using ChangeFilter = std::function<bool(const ChangeSetPtr& changes)>;
// Called once per delivered change set with the sequence number it leads to; an error ends the
// watch with that error.
using ChangeFn = std::function<Error(uint64_t seqno, const ChangeSetPtr& changes)>;

struct ObjectBody;
struct ObjectRootRef;
struct GraphPathQuery;
struct GraphPathQueryResult;
// The handle on a world's quad store; its operations are those of the quad-store library.
class CayleyHandle;

class WorldState;
class ObjectState;
class Tx;
using ObjectStatePtr = std::shared_ptr<ObjectState>;
using TxPtr = std::shared_ptr<Tx>;

// The outcome of applying an operation: system tells a failure of storage or sequencing from the
// operation's own.
struct OpOutcome {
  bool system = false;
  Error err;
};

// As OpOutcome with the sequence number (world) or revision (object) reached on success.
struct ApplyOutcome {
  uint64_t seqno = 0;
  bool system = false;
  Error err;
};

// ---- operations ----

// A typed change of a world: a record with a type id.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                                 const PeerID& sender) = 0;
  virtual Result<std::string> MarshalVT() const = 0;
  // The operation type id: the key of the operation registry.
  virtual std::string TypeID() const = 0;
  virtual Error UnmarshalVT(std::string_view data) = 0;
};

using OperationPtr = std::shared_ptr<Operation>;

// An operation that changes one object.
class ObjectOperation : public Operation {
 public:
  virtual OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, ObjectState& os,
                                       const PeerID& sender) = 0;
};

// An operation checked before it is applied.
class ValidatedOperation {
 public:
  virtual ~ValidatedOperation() = default;
  virtual Error Validate() const = 0;
};

// Marks an operation whose sender is authenticated by the code that applies it.
class AuthenticatedOperation {
 public:
  virtual ~AuthenticatedOperation() = default;
  virtual void MarkAuthenticatedOperation() const = 0;
};

// An operation that carries blocks.
class PayloadOperation {
 public:
  virtual ~PayloadOperation() = default;
  virtual std::vector<BlockRef> GetPayloadRefs() const = 0;
};

// ---- iterators and objects ----

class ObjectIterator {
 public:
  virtual ~ObjectIterator() = default;
  // Ends the iterator: afterwards Valid is false and Err the cancellation error.
  virtual void Close() = 0;
  virtual Error Err() const = 0;
  // The current key; empty when not valid.
  virtual std::string Key() const = 0;
  // Advances (a fresh iterator to the first key); whether a current key exists.
  virtual bool Next() = 0;
  // Positions at key, or at the key that follows it in the iteration order when it is missing.
  virtual Error Seek(std::string_view key) = 0;
  virtual bool Valid() const = 0;
};

using ObjectIteratorPtr = std::unique_ptr<ObjectIterator>;

struct RootRefRev {
  std::shared_ptr<ObjectRef> ref;
  uint64_t rev = 0;
};

class ObjectState {
 public:
  virtual ~ObjectState() = default;
  // As the world's; an absent or empty ref means the object's current root.
  virtual Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) = 0;
  virtual ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) = 0;
  virtual std::string GetKey() const = 0;
  virtual Result<RootRefRev> GetRootRef(const Context& ctx) = 0;
  virtual Result<uint64_t> IncrementRev(const Context& ctx) = 0;
  virtual Result<uint64_t> SetRootRef(const Context& ctx, const ObjectRef& ref) = 0;
  virtual Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool wait_missing) = 0;
};

// Optional: the sequence number of the object's last change.
class ObjectModSeqnoReader {
 public:
  virtual ~ObjectModSeqnoReader() = default;
  virtual Result<uint64_t> GetModSeqno(const Context& ctx) = 0;
};

// Optional: an object state that must be released by whoever obtained it.
class ReleasableObjectState {
 public:
  virtual ~ReleasableObjectState() = default;
  virtual void Release() = 0;
};

// Releases os when it offers Release; an absent state is ignored.
void ReleaseObjectState(ObjectState* os);

// ---- storage and stages ----

class WorldStorage {
 public:
  virtual ~WorldStorage() = default;
  // Runs fn on a storage cursor of the latest state: the storage root for an absent ref, else a
  // cursor that follows ref. The cursor is released after fn; fn's error is returned.
  virtual Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) = 0;
  // A new cursor over the storage with no root set; the caller releases it.
  virtual Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) = 0;
};

// Storage for writing blocks outside a transaction: what is written through its cursors stays
// held until Release.
class WorldStage : public WorldStorage {
 public:
  virtual void Release() = 0;
  virtual Error ReleaseRoots(const Context& ctx, const std::vector<BlockRef>& roots) = 0;
};

using WorldStagePtr = std::shared_ptr<WorldStage>;

// ---- the parts of a world state ----

class WorldWaitSeqno {
 public:
  virtual ~WorldWaitSeqno() = default;
  virtual Result<uint64_t> GetSeqno(const Context& ctx) = 0;
  // Waits until the sequence number is at least seqno; returns the one reached.
  virtual Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t seqno) = 0;
};

class WorldStateObject {
 public:
  virtual ~WorldStateObject() = default;
  virtual Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                              const ObjectRef* root) = 0;
  virtual Result<bool> DeleteObject(const Context& ctx, std::string_view key) = 0;
  // Null (no error) for a missing key.
  virtual Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) = 0;
  virtual Result<bool> HasObject(const Context& ctx, std::string_view key) = 0;
  virtual ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                           bool reversed) = 0;
  virtual Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                              std::string_view new_key, bool descendants) = 0;
};

using CayleyFn = std::function<Error(const Context& ctx, CayleyHandle& h)>;

class WorldStateGraph {
 public:
  virtual ~WorldStateGraph() = default;
  virtual Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) = 0;
  // Deletes every quad whose subject or object is the object's node.
  virtual Error DeleteGraphObject(const Context& ctx, std::string_view key) = 0;
  virtual Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) = 0;
  // Empty filter fields match anything; a zero limit means no limit.
  virtual Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx,
                                                          const GraphQuad& filter,
                                                          uint32_t limit) = 0;
  virtual Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) = 0;
  virtual Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                                      const GraphPathQuery& q) = 0;
  virtual Error SetGraphQuad(const Context& ctx, const GraphQuad& q) = 0;
};

struct ListedObjects {
  std::vector<std::string> keys;
  bool more = false;
};

struct SyncOutcome {
  bool flag = false;
};

// The world as one transaction or world state sees it.
class WorldState : public WorldStorage,
                   public WorldWaitSeqno,
                   public WorldStateObject,
                   public WorldStateGraph {
 public:
  virtual ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) = 0;
  virtual bool GetReadOnly() const = 0;
  virtual Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                                    std::string_view start_after,
                                                    uint32_t limit) = 0;
  virtual Result<WorldStagePtr> StageWorldState(const Context& ctx) = 0;
  virtual Result<bool> Sync(const Context& ctx) = 0;
};

using WorldStatePtr = std::shared_ptr<WorldState>;

class Tx : public WorldState {
 public:
  virtual Error Commit(const Context& ctx) = 0;
  virtual void Discard() = 0;
};

// ---- optional abilities of world states and transactions ----

class ObjectPurger {
 public:
  virtual ~ObjectPurger() = default;
  virtual Result<bool> PurgeObject(const Context& ctx, std::string_view key) = 0;
};

struct BodyPage {
  std::vector<ObjectBody> bodies;
  // The number of keys consumed when the page stopped early; 0 when every key was served.
  uint32_t next = 0;
  uint64_t seqno = 0;
};

class ObjectBodyBatcher {
 public:
  virtual ~ObjectBodyBatcher() = default;
  virtual Result<std::vector<ObjectBody>> GetObjectBodiesBatch(
      const Context& ctx, const std::vector<std::string>& keys) = 0;
};
class ObjectBodyPageBatcher {
 public:
  virtual ~ObjectBodyPageBatcher() = default;
  virtual Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx,
                                                    const std::vector<std::string>& keys,
                                                    int64_t budget) = 0;
};
class ObjectBodyPageSeqnoBatcher {
 public:
  virtual ~ObjectBodyPageSeqnoBatcher() = default;
  virtual Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx,
                                                             const std::vector<std::string>& keys,
                                                             int64_t budget) = 0;
};
class ObjectRootRefBatcher {
 public:
  virtual ~ObjectRootRefBatcher() = default;
  virtual Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) = 0;
};

// ---- commit admission ----

class Admission {
 public:
  virtual ~Admission() = default;
  virtual void Release() = 0;
  virtual uint64_t Seqno() const = 0;
  // Returns once the admitted commit is durable.
  virtual Result<uint64_t> WaitDurable(const Context& ctx) = 0;
};

using AdmissionPtr = std::shared_ptr<Admission>;

class AdmitCommitter {
 public:
  virtual ~AdmitCommitter() = default;
  virtual Result<AdmissionPtr> CommitAdmit(const Context& ctx) = 0;
};

using ReleaseFn = std::function<void()>;

// ---- engines ----

struct OperationAuthorInfo {
  std::string peer;  // the peer id's bytes; empty for none
  std::string person;
};

class Engine : public WorldStorage, public WorldWaitSeqno {
 public:
  virtual Result<OperationAuthorInfo> OperationAuthor(const Context& ctx) = 0;
  // A read transaction sees one snapshot; a write transaction waits until no other is open.
  virtual Result<TxPtr> NewTransaction(const Context& ctx, bool write) = 0;
  virtual Result<WorldStagePtr> StageWorldState(const Context& ctx) = 0;
  virtual Result<bool> Sync(const Context& ctx) = 0;
  virtual Result<uint64_t> SyncThrough(const Context& ctx, uint64_t seqno) = 0;
  virtual Result<uint64_t> WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                         bool wait_missing) = 0;
};

using EnginePtr = std::shared_ptr<Engine>;

class ReinstallNotifier {
 public:
  virtual ~ReinstallNotifier() = default;
  virtual Result<ReleaseFn> OnReinstall(const Context& ctx,
                                        std::function<void(uint64_t seqno)> cb) = 0;
};

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // Delivers the change sets committed after seqno that pass the filter.
  virtual Error WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                             const ChangeFn& fn) = 0;
};

class IndexedChangeWatcher : public ChangeWatcher {
 public:
  virtual Error WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                                    const std::shared_ptr<const ChangeInterest>& interest,
                                    const ChangeFn& fn) = 0;
};

// ---- operation authors in contexts ----

// The author of the operation being applied: the person id and whether the author owns the world.
Context WithOperationPerson(const Context& ctx, std::string person_id);
Context WithOperationOwner(const Context& ctx, bool owner);
// Absent when not set.
std::optional<std::string> OperationPerson(const Context& ctx);
std::optional<bool> OperationOwner(const Context& ctx);

}  // namespace db::world
