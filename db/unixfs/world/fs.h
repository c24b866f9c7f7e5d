// File systems stored as world objects: the kinds of root an object can hold (FSType), their
// world type ids and root records, the reference that names a file system in a world, and the
// two ways in: building or checking a root in a block transaction, and running a callback on the
// tree or host volume an object holds.
#pragma once

#include <functional>
#include <string_view>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/unixfs/block/names.h"
#include "db/unixfs/block/node.h"
#include "db/unixfs/block/object.h"
#include "db/unixfs/block/tree.h"
#include "db/unixfs/unixfs.h"
#include "db/unixfs/world/world.pb.h"
#include "db/world/access.h"
#include "db/world/world.h"

namespace db::unixfs::world {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using ::db::unixfs::block::TimestampPtr;

// "invalid fs type"; always returned wrapped with the type's name, number or type id.
const Error& ErrInvalidFSType();

// 1 to 3 pass; 0 only with allow_unknown.
Error Validate(FSType t, bool allow_unknown);

// The kind a world type id names; the empty id is FSType_UNKNOWN without error.
Result<FSType> TypeIDToFSType(std::string_view type_id);

struct FSRootCtor {
  ::db::block::Ctor ctor;  // of an empty root record
  std::string_view type_id;
};
// FSType_UNKNOWN reads as a bare node.
Result<FSRootCtor> GetFSRootWithType(FSType t);

struct FSRoot {
  ::db::block::BlockPtr root;  // none when a stored root decoded to nothing
  std::string_view type_id;
};
// A new root of the kind: a node of the given type (a directory when none) with default
// permissions and the time, a file-system object holding such a node, or an empty host volume.
Result<FSRoot> NewFSRootWithType(FSType t, const FSCursorNodeType* node_type, TimestampPtr ts);
// The root record at the cursor, decoded as the kind.
Result<FSRoot> UnmarshalFSRootWithType(const Context& ctx, const ::db::block::Cursor& c, FSType t);

// "object key cannot be empty"; an unknown kind is allowed.
Error Validate(const UnixfsRef* ref);
// The key, kind and path, without the fields a newer encoding carried (CloneVT keeps them).
UnixfsRef Clone(const UnixfsRef& ref);

struct CheckedRoot {
  ::db::world::ObjectRefPtr ref;
  std::string_view type_id;
};
// Builds a new root of the kind (no fs_ref, or an empty one) or reads and checks the one stored
// at fs_ref, through access (a world or object state's AccessWorldState), and gives the new root
// reference with the kind's type id. Nothing is written on failure.
Result<CheckedRoot> ValidateOrCreateFs(const Context& ctx, const ::db::world::AccessFunc& access,
                                       FSType t, const ::db::bucket::ObjectRef* fs_ref,
                                       TimestampPtr ts);

using TreeFn = std::function<Error(::db::unixfs::block::FSTree& tree)>;
using HostVolumeFn = std::function<Error(const ::db::unixfs::block::FSHostVolume& volume)>;
// Opens the object's root (stored again when write is set and it changed) and runs the callback
// of its kind: the tree of a bare node or the record of a host volume. Any other kind, or the
// matching callback missing, is the invalid-type error.
::db::world::ChangedRefOutcome AccessUnixfsObject(const Context& ctx, ::db::world::ObjectState& os,
                                                  bool write, FSType t, const TreeFn& tree_fn,
                                                  const HostVolumeFn& host_fn);

}  // namespace db::unixfs::world
