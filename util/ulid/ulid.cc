#include "util/ulid/ulid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/random/random.h"

namespace util::ulid {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghjkmnpqrstvwxyz";

}  // namespace

const base::errors::Error& ErrInvalidULID() {
  static const base::errors::Error* err = new base::errors::Error(base::errors::New("invalid ulid"));
  return *err;
}

std::string ULID::StringLower() const {
  // 130 bits of text for 128 of value: the first digit carries only the top 3 bits.
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  for (int i = 25; i >= 0; --i) {
    out[i] = kDigits[static_cast<size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

uint64_t ULID::Time() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

std::optional<uint8_t> DecodeULIDChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'z') {
    size_t at = kDigits.find(c, 10);
    if (at != std::string_view::npos) return static_cast<uint8_t>(at);
  }
  return std::nullopt;
}

base::errors::Result<ULID> ParseULID(std::string_view text) {
  if (text.size() != 26 || text[0] > '7') return base::errors::Fail(ErrInvalidULID());
  unsigned __int128 v = 0;
  for (char c : text) {
    std::optional<uint8_t> d = DecodeULIDChar(c);
    if (!d) return base::errors::Fail(ErrInvalidULID());
    v = (v << 5) | *d;
  }
  ULID id;
  for (int i = 15; i >= 0; --i) {
    id.bytes[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  if (id.Time() < kMinTime) return base::errors::Fail(ErrInvalidULID());
  return id;
}

std::string NewULID() {
  return internal::NewULIDFrom(std::chrono::system_clock::now(), &platform::random::Fill);
}

namespace internal {

ULID Make(uint64_t ms, std::span<const uint8_t, 10> entropy) {
  ULID id;
  for (int i = 5; i >= 0; --i) {
    id.bytes[i] = static_cast<uint8_t>(ms);
    ms >>= 8;
  }
  std::copy(entropy.begin(), entropy.end(), id.bytes.begin() + 6);
  return id;
}

std::string NewULIDFrom(std::chrono::system_clock::time_point now, FillFunc fill) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::array<uint8_t, 10> entropy;
  if (base::errors::Error err = fill(entropy)) {
    // No identifier may be made without secure random bits, and there is no other source.
    fmt::print(stderr, "ulid: secure random source failed: {}\n", err);
    std::abort();
  }
  return Make(static_cast<uint64_t>(ms), entropy).StringLower();
}

}  // namespace internal
}  // namespace util::ulid
