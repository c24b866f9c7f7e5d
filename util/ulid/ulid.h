// ULIDs: 128-bit identifiers that sort by the time they were made.
//
// Bytes 0 to 5 hold a big-endian millisecond Unix timestamp, bytes 6 to 15 random bits. The text
// form is 26 lower-case base32 digits of "0123456789abcdefghjkmnpqrstvwxyz", most significant
// first; the first 10 carry the timestamp, so later identifiers sort after earlier ones. Only the
// lower-case form is accepted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace util::ulid {

struct ULID {
  std::array<uint8_t, 16> bytes{};

  // The 26-character lower-case text form.
  std::string StringLower() const;
  // The timestamp in milliseconds since the Unix epoch.
  uint64_t Time() const;

  friend bool operator==(const ULID&, const ULID&) = default;
};

// The one error of ParseULID: "invalid ulid".
const base::errors::Error& ErrInvalidULID();

// The earliest timestamp that ParseULID accepts, in milliseconds: 2009-11-10 22:43:20 UTC.
inline constexpr uint64_t kMinTime = 1'257'893'000'000;

// A new identifier for the current wall-clock time, with fresh random bits, in text form. Ends
// the process when the secure random source fails.
std::string NewULID();

// Reads the text form: exactly 26 digits, the first at most '7', and a timestamp of at least
// kMinTime. Fails with ErrInvalidULID().
base::errors::Result<ULID> ParseULID(std::string_view text);

// The value of one digit, or nullopt for any byte that is not one (upper case included).
std::optional<uint8_t> DecodeULIDChar(char c);

namespace internal {
// The identifier of the given time and random bits (only the low 48 bits of ms are kept).
ULID Make(uint64_t ms, std::span<const uint8_t, 10> entropy);
// NewULID with its sources given.
using FillFunc = base::errors::Error (*)(std::span<uint8_t>);
std::string NewULIDFrom(std::chrono::system_clock::time_point now, FillFunc fill);
}  // namespace internal

}  // namespace util::ulid
