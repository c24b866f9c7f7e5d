#include "db/unixfs/rpc/rpc.h"

#include <algorithm>
#include <climits>

namespace db::unixfs::rpc {

namespace {
constexpr int64_t kZeroTimeSeconds = -62135596800LL;  // 0001-01-01T00:00:00Z
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

const Error& ErrHandleIDZero() {
  static const Error e = base::errors::New("handle id cannot be zero");
  return e;
}

const Error& ErrClientIDZero() {
  static const Error e = base::errors::New("client id cannot be zero");
  return e;
}

FSCursorChange ToFSCursorChange(const wire::FSCursorChange* rec) {
  FSCursorChange ch;
  if (!rec) return ch;
  ch.Released = rec->released;
  ch.Offset = rec->offset;
  ch.Size = rec->size;
  return ch;
}

block::NodeType NodeTypeOf(const FSCursorNodeType* t) {
  return block::FSCursorNodeTypeToNodeType(t);
}

wire::FSCursorDirent NewFSCursorDirent(const FSCursorDirent& ent) {
  wire::FSCursorDirent d;
  d.name = ent.GetName();
  d.node_type = NodeTypeOf(&ent);
  return d;
}

NodeTypeFlags NodeTypeFlagsOf(block::NodeType t) {
  return NodeTypeFlags(t == block::NodeType_DIRECTORY, t == block::NodeType_FILE,
                       t == block::NodeType_SYMLINK);
}

proto::runtime::Owned<Timestamp> TimeToTimestamp(Time t) {
  proto::runtime::Owned<Timestamp> ts;
  Timestamp& out = ts.emplace();
  if (!t) {
    out.seconds = kZeroTimeSeconds;
    return ts;
  }
  int64_t ns = t->time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  out.seconds = secs;
  out.nanos = static_cast<int32_t>(rem);
  return ts;
}

Time TimestampToTime(const Timestamp* ts) {
  using namespace std::chrono;
  if (!ts) return sys_time<nanoseconds>(nanoseconds(0));
  if (ts->seconds == kZeroTimeSeconds && ts->nanos == 0) return std::nullopt;
  // Clamped to what a nanosecond count holds (years 1678 to 2262).
  constexpr int64_t kLimit = INT64_MAX / kNanosPerSecond - 3;
  int64_t secs = std::clamp<int64_t>(ts->seconds, -kLimit, kLimit);
  int64_t nanos = std::clamp<int64_t>(ts->nanos, -(kNanosPerSecond - 1), kNanosPerSecond - 1);
  return sys_time<nanoseconds>(nanoseconds(secs * kNanosPerSecond + nanos));
}

}  // namespace db::unixfs::rpc
