// The name rule of directory entries and the stored timestamps with their placeholder time.
#pragma once

#include <string_view>

#include "base/errors/errors.h"
#include "db/unixfs/unixfs.h"
#include "proto/wkt/timestamp.pb.h"

namespace db::unixfs::block {

using base::errors::Error;
using proto::wkt::Timestamp;
using TimestampPtr = proto::runtime::Owned<Timestamp>;

extern const Error ErrEmptyDirentName;     // "directory name cannot be empty"
extern const Error ErrDirentNameNotUTF8;   // "directory name must be valid utf8"
extern const Error ErrDirentNameReserved;  // "directory name cannot be reserved"

// One path component: not empty, valid UTF-8, neither "." nor "..", no "/".
Error ValidateDirentName(std::string_view name);

// 2021-01-01T00:00:00Z.
inline constexpr int64_t kPlaceholderSeconds = 1609459200;

// The timestamp of t; none for the zero time unless fill, which gives the placeholder time.
TimestampPtr ToTimestamp(Time t, bool fill);
// ts itself when present, else a new placeholder timestamp.
TimestampPtr FillPlaceholderTimestamp(TimestampPtr ts);
// The time of a stored timestamp; the zero time for none.
Time FromTimestamp(const Timestamp* ts);
// The standard range check: 0001-01-01 up to 9999-12-31, nanoseconds within a second.
Error ValidateTimestamp(const Timestamp& ts);

}  // namespace db::unixfs::block
