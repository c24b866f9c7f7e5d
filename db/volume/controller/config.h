// The volume controller's settings: reading its duration texts and validating them.
#pragma once

#include <chrono>

#include "base/errors/errors.h"
#include "db/volume/controller/controller.pb.h"

namespace db::volume::controller {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The sweep interval of an empty gc_interval_dur.
inline constexpr std::chrono::seconds kDefaultGCInterval{60};

// "duration cannot be negative"
extern const Error ErrNegativeDuration;

// 0 for an empty text, else the parsed duration.
Result<std::chrono::nanoseconds> ParseBlockStoreWritebackTimeoutDur(const Config* conf);
// 0 for "0", 60 seconds for an empty text, else the parsed duration (which may be 0).
Result<std::chrono::nanoseconds> ParseGCIntervalDur(const Config* conf);
// The interval text is set and parses to 0: no sweep and no reference tracking.
bool GCDisabled(const Config* conf);
// Each duration parses and is not negative, and the write-back put options are valid; an error
// is named by its field ("gc_interval_dur: ...").
Error Validate(const Config* conf);

}  // namespace db::volume::controller
