// Reading and writing one object's block graph through any world state: objects that must exist,
// revisions, opening an object's root block in a block transaction and storing the new root,
// creating an object from staged blocks, applying object operations and purging.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "db/world/world.h"

namespace db::block {
class Cursor;
}  // namespace db::block

namespace db::world {

const Error& ErrUnhandledOp();  // "operation type was not handled"
const Error& ErrCannotPurge();  // "world state cannot purge objects"

// A callback on a block cursor at an object's root block.
using BlockFn = std::function<Error(::db::block::Cursor& root)>;
// The shape of AccessWorldState of a storage, stage or object state.
using AccessFunc =
    std::function<Error(const Context& ctx, const ObjectRef* ref, const AccessFn& fn)>;
using ObjectRefPtr = std::shared_ptr<ObjectRef>;

// The object state; "object not found" when it does not exist. On error no state is left held.
Result<ObjectStatePtr> MustGetObject(const Context& ctx, WorldState& ws, std::string_view key);

struct RevFound {
  uint64_t rev = 0;
  bool found = false;
};
// Revision 0 and found false for a missing key (no error).
Result<RevFound> GetObjectRev(const Context& ctx, WorldState& ws, std::string_view key);

// The state's modification sequence number; 0 when it does not offer one.
Result<uint64_t> GetObjectModSeqno(const Context& ctx, ObjectState& os);

// The operation's object apply; ErrUnhandledOp for an operation without one.
OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, Operation& op, ObjectState& os,
                             const PeerID& sender);

// The error of a failure raised (thrown) by operation code: an exception's text, else fallback
// ("unmarshal operation paniced", "apply operation paniced").
Error RaisedOperationError(std::exception_ptr ex, std::string_view fallback);

// ErrCannotPurge for a world state without purging.
Result<bool> PurgeObject(const Context& ctx, WorldState& ws, std::string_view key);

struct AccessedObject {
  ObjectRefPtr ref;  // absent when the callback failed before anything was written
  Error err;
};
// Opens the object at ref (an empty root when ref has no root block) through access, runs fn on
// its root block and writes what fn changed; the result carries the new reference.
AccessedObject AccessObject(const Context& ctx, const AccessFunc& access, const ObjectRef* ref,
                            const BlockFn& fn);

struct ChangedRef {
  ObjectRefPtr ref;
  bool changed = false;
};
struct ChangedRefOutcome {
  ChangedRef value;
  Error err;
};

// AccessObject, and whether the root changed: a different root block, or a bucket id that was
// set and is now different.
ChangedRefOutcome AccessObjectRoot(const Context& ctx, const AccessFunc& access,
                                   const ObjectRef* ref, const BlockFn& fn);

// An object state with an access of its own (the engine-backed world's handles), used by
// AccessObjectState in place of the generic path.
class SelfAccessObjectState {
 public:
  virtual ~SelfAccessObjectState() = default;
  virtual ChangedRefOutcome AccessObjectStateSelf(const Context& ctx, bool write,
                                                  const BlockFn& fn) = 0;
};

// Opens the object's current root; with write set a changed root is stored with SetRootRef.
// "object not found" for an absent state.
ChangedRefOutcome AccessObjectState(const Context& ctx, ObjectState* os, bool write,
                                    const BlockFn& fn);

struct CreatedObject {
  ObjectStatePtr state;  // the caller releases it
  ObjectRefPtr ref;
};
// Builds the object's blocks from an empty root in a stage and creates it; "object already
// exists" for an existing key.
Result<CreatedObject> CreateWorldObject(const Context& ctx, WorldState& ws, std::string_view key,
                                        const BlockFn& fn);

// Opens the object (or, for a missing one, an empty root) and runs fn. A missing object is
// created only with write set on a writable world; a read-only world forces write off.
ChangedRefOutcome AccessWorldObject(const Context& ctx, WorldState& ws, std::string_view key,
                                    bool write, const BlockFn& fn);

// A stage whose cursors go to storage and whose releases do nothing; storage must outlive it.
WorldStagePtr NewPassthroughStage(WorldStorage& storage);

// A stage over the world state: a pass-through one for a read-only state (its ReleaseRoots and
// Release do nothing), else the state's StageWorldState.
Result<WorldStagePtr> OpenWorldStorage(const Context& ctx, WorldState& ws);

}  // namespace db::world
