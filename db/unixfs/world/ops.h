// The world operations of a file system stored as a world object. Each record of ops.proto is
// applied as an FsOp<Record>: checked, then run on the object's root in one block transaction,
// all or nothing. The builders make a record from plain arguments and apply it through an object
// state (object-state kind), after staging the content as a blob (staged-content kind), or
// through the world state by object key (world-state kind); each answers the object's revision,
// whether a failure lies in the storage underneath, and the error.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/unixfs/world/fs.h"
#include "db/unixfs/world/ops.pb.h"
#include "db/world/registry.h"
#include "net/peer/id.h"

namespace db::unixfs::world {

using ::db::unixfs::Path;
using ::db::unixfs::Time;
using ::db::world::ApplyOutcome;
using ::db::world::Logger;
using ::db::world::ObjectState;
using ::db::world::OpOutcome;
using ::db::world::PeerID;
using ::db::world::WorldState;

const Error& ErrCannotModifyHostVolume();  // "cannot modify host volume this way"
const Error& ErrPathRequired();            // "path is required"

// Whether the record's operation carries a blob among its payload.
template <class R>
inline constexpr bool kCarriesBlob =
    std::is_same_v<R, FsMknodWithContentOp> || std::is_same_v<R, FsWriteAtOp>;

template <class R>
class FsOp;

namespace internal {
struct NoPayload {};
// The blob an operation needs beside its own bytes.
template <class R>
class BlobPayload : public ::db::world::PayloadOperation {
 public:
  std::vector<::db::block::BlockRef> GetPayloadRefs() const override {
    const auto& ref = static_cast<const FsOp<R>&>(*this).rec.blob_ref;
    return {ref ? ::db::block::CloneRef(*ref) : ::db::block::BlockRef()};
  }
};
}  // namespace internal

template <class R>
class FsOp final
    : public ::db::world::ObjectOperation,
      public ::db::world::ValidatedOperation,
      public std::conditional_t<kCarriesBlob<R>, internal::BlobPayload<R>, internal::NoPayload> {
 public:
  FsOp() = default;
  explicit FsOp(R r) : rec(std::move(r)) {}

  // By object_key: "object not found" when the world has no such object.
  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;
  // On the given object; object_key plays no part.
  OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, ObjectState& os,
                               const PeerID& sender) override;
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  std::string TypeID() const override;
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Error Validate() const override;

  R rec;
};

// The eleven operations in their fixed order, for a world's schema.
const std::vector<::db::world::Type>& UnixfsOpTypes();

// FsInitOp's own step: the new or adopted root and its kind's type id.
Result<CheckedRoot> ValidateOrCreateFs(const Context& ctx, const FsInitOp& op,
                                       const ::db::world::AccessFunc& access);

// --- builders ------------------------------------------------------------------------------------

ApplyOutcome FsMknod(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                     const std::vector<Path>& paths, const FSCursorNodeType& node_type,
                     FileMode perms, Time ts);
ApplyOutcome FsSymlink(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                       const Path& path, const Path& target, bool target_absolute, Time ts);
ApplyOutcome FsMknodWithContent(const Context& ctx, WorldState& ws, ObjectState& os,
                                const PeerID& sender, FSType t, const Path& path,
                                const FSCursorNodeType& node_type, int64_t size,
                                const ::db::unixfs::ReadFn& rdr, FileMode perms, Time ts);
FsMknodWithContentOp NewFsMknodWithContentOp(std::string object_key, FSType t, const Path& path,
                                             ::db::unixfs::block::NodeType node_type,
                                             FileMode perms, Time ts,
                                             const ::db::block::BlockRef& blob_ref);
ApplyOutcome FsSetPermissions(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                              const std::vector<Path>& paths, FileMode perms, Time ts);
ApplyOutcome FsSetModTimestamp(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                               const std::vector<Path>& paths, Time ts);
ApplyOutcome FsWriteAt(const Context& ctx, WorldState& ws, ObjectState& os, const PeerID& sender,
                       FSType t, const Path& path, int64_t offset, std::string_view data, Time ts);
ApplyOutcome FsTruncate(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                        const Path& path, int64_t size, Time ts);
ApplyOutcome FsCopy(const Context& ctx, WorldState& ws, const PeerID& sender,
                    std::string_view object_key, FSType t, const Path& src, const Path& dst,
                    Time ts);
ApplyOutcome FsRename(const Context& ctx, WorldState& ws, const PeerID& sender,
                      std::string_view object_key, FSType t, const Path& src, const Path& dst,
                      Time ts);
ApplyOutcome FsRemove(const Context& ctx, ObjectState& os, const PeerID& sender, FSType t,
                      const std::vector<Path>& paths, Time ts);

}  // namespace db::unixfs::world
