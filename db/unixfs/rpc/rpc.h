// What both sides of the file-system cursor service share beside the records: the handle
// refusals, the change and directory-entry conversions, and times as they travel.
//
//   FSCursorChange ch = ToFSCursorChange(rec.GetCursorChange());  // no cursor filled in
//   wire::FSCursorDirent d = NewFSCursorDirent(entry);
//   Time t = TimestampToTime(req.timestamp.get());                 // absent: the Unix epoch
#pragma once

#include "db/unixfs/block/node.h"
#include "db/unixfs/rpc/rpc.pb.h"
#include "db/unixfs/unixfs.h"

namespace db::unixfs::rpc {

namespace wire = ::unixfs::rpc;
using proto::wkt::Timestamp;

// The service id: "unixfs.rpc.FSCursorService".
inline constexpr const char* kServiceID = wire::VRPCFSCursorServiceServiceID;

const Error& ErrHandleIDZero();  // "handle id cannot be zero"
const Error& ErrClientIDZero();  // "client id cannot be zero"

// The change notice of a change record: released, offset and size copied, no cursor. An absent
// record gives a notice of zeros.
FSCursorChange ToFSCursorChange(const wire::FSCursorChange* rec);
// The record of a listing entry: its name and node type (symbolic link asked first).
wire::FSCursorDirent NewFSCursorDirent(const FSCursorDirent& ent);
// The node type of a node-type answer; UNKNOWN for none.
block::NodeType NodeTypeOf(const FSCursorNodeType* t);

// A directory-entry record seen as a listing entry.
class DirentRecord final : public FSCursorDirent {
 public:
  explicit DirentRecord(const wire::FSCursorDirent* rec) : rec_(rec) {}
  std::string GetName() const override { return rec_ ? rec_->name : std::string(); }
  bool GetIsDirectory() const override { return is(block::NodeType_DIRECTORY); }
  bool GetIsFile() const override { return is(block::NodeType_FILE); }
  bool GetIsSymlink() const override { return is(block::NodeType_SYMLINK); }

 private:
  bool is(block::NodeType t) const { return rec_ && rec_->node_type == t; }
  const wire::FSCursorDirent* rec_;
};

// The node-type answer of a NodeType value: directory, file, symbolic link or none of them.
NodeTypeFlags NodeTypeFlagsOf(block::NodeType t);

// A time as it travels: always a record, the zero time as 0001-01-01T00:00:00Z.
proto::runtime::Owned<Timestamp> TimeToTimestamp(Time t);
// A received time: an absent record is the Unix epoch, 0001-01-01T00:00:00Z the zero time.
Time TimestampToTime(const Timestamp* ts);

}  // namespace db::unixfs::rpc
