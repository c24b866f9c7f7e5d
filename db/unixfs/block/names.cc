#include "db/unixfs/block/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

namespace db::unixfs::block {

const Error ErrEmptyDirentName = base::errors::New("directory name cannot be empty");
const Error ErrDirentNameNotUTF8 = base::errors::New("directory name must be valid utf8");
const Error ErrDirentNameReserved = base::errors::New("directory name cannot be reserved");

Error ValidateDirentName(std::string_view name) {
  if (name.empty()) return ErrEmptyDirentName;
  if (!ValidUTF8(name)) return ErrDirentNameNotUTF8;
  if (name == "." || name == "..") return ErrDirentNameReserved;
  if (name.find('/') != std::string_view::npos) {
    return base::errors::Errorf("name cannot contain path separator {}: {}", "/", name);
  }
  return nullptr;
}

TimestampPtr ToTimestamp(Time t, bool fill) {
  TimestampPtr out;
  if (t) {
    auto ns = t->time_since_epoch().count();
    int64_t secs = ns / 1000000000;
    int64_t nanos = ns % 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      secs--;
    }
    out.emplace();
    out->seconds = secs;
    out->nanos = static_cast<int32_t>(nanos);
  }
  if (fill) return FillPlaceholderTimestamp(std::move(out));
  return out;
}

TimestampPtr FillPlaceholderTimestamp(TimestampPtr ts) {
  if (ts) return ts;
  ts.emplace();
  ts->seconds = kPlaceholderSeconds;
  return ts;
}

Time FromTimestamp(const Timestamp* ts) {
  if (!ts) return std::nullopt;
  using namespace std::chrono;
  // Clamped to what a nanosecond count holds (years 1678 to 2262).
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 3;
  int64_t secs = std::clamp<int64_t>(ts->seconds, -kLimit, kLimit);
  return sys_time<nanoseconds>(nanoseconds(secs * 1000000000 + ts->nanos));
}

Error ValidateTimestamp(const Timestamp& ts) {
  auto text = [&] { return fmt::format("seconds:{} nanos:{}", ts.seconds, ts.nanos); };
  if (ts.seconds < -62135596800LL) {
    return base::errors::Errorf("timestamp ({}) before 0001-01-01", text());
  }
  if (ts.seconds >= 253402300800LL) {
    return base::errors::Errorf("timestamp ({}) after 9999-12-31", text());
  }
  if (ts.nanos < 0 || ts.nanos >= 1000000000) {
    return base::errors::Errorf("timestamp ({}) has out-of-range nanos", text());
  }
  return nullptr;
}

}  // namespace db::unixfs::block
