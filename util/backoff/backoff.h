// Retry timers built from a Backoff record (backoff.proto).
//
//   auto timer = util::backoff::Construct(config.backoff.get());  // absent record: defaults
//   auto delay = timer->NextBackOff();                             // kStop: give up
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/backoff/backoff.pb.h"
#include "base/errors/errors.h"

namespace util::backoff {

// Returned by NextBackOff when the timer gives up.
inline constexpr std::chrono::nanoseconds kStop{-1};

// A retry timer. Owned by one caller, which serialises its calls.
class BackOff {
 public:
  virtual ~BackOff() = default;
  // The delay before the next attempt, or kStop.
  virtual std::chrono::nanoseconds NextBackOff() = 0;
  // Starts the sequence again (after a successful attempt).
  virtual void Reset() = 0;
};

// The monotonic clock the exponential timer measures elapsed time with.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A fresh timer for the record (which may be null): the constant timer for kind CONSTANT, the
// exponential timer for any other kind, with defaults for zero settings. Never fails.
std::unique_ptr<BackOff> Construct(const Backoff* b);
std::unique_ptr<BackOff> Construct(const Backoff* b, Clock clock);

// True when the record is null or its kind is UNKNOWN.
bool GetEmpty(const Backoff* b);

// "backoff must be set" for a null record or kind 0 unless allow_empty; "unknown backoff kind:
// %s" for a kind outside the table.
base::errors::Error Validate(const Backoff* b, bool allow_empty);
base::errors::Error Validate(BackoffKind kind);

extern const base::errors::Error ErrEmptyBackoff;

}  // namespace util::backoff
