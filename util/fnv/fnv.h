// FNV-1a, 64-bit and 128-bit, with the published offset bases and primes: for each byte the
// state is XORed with the byte and then multiplied by the prime modulo 2^64 (2^128).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace util::fnv {

inline constexpr uint64_t kOffset64 = 0xcbf29ce484222325ull;
inline constexpr uint64_t kPrime64 = 0x00000100000001b3ull;
inline constexpr unsigned __int128 kOffset128 =
    (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
inline constexpr unsigned __int128 kPrime128 = (static_cast<unsigned __int128>(1) << 88) | 0x13b;

// A 128-bit hash: hi holds the first 8 bytes of its big-endian form, lo the last 8.
struct Hash128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  // The 16-byte big-endian form.
  std::array<uint8_t, 16> Bytes() const;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

// Streaming 64-bit FNV-1a.
class Fnv64a {
 public:
  constexpr void Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h_ = (h_ ^ p[i]) * kPrime64;
  }
  constexpr void Update(std::string_view s) {
    for (char c : s) h_ = (h_ ^ static_cast<uint8_t>(c)) * kPrime64;
  }
  constexpr uint64_t Sum() const { return h_; }
  constexpr void Reset() { h_ = kOffset64; }

 private:
  uint64_t h_ = kOffset64;
};

// Streaming 128-bit FNV-1a.
class Fnv128a {
 public:
  void Update(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h_ = (h_ ^ p[i]) * kPrime128;
  }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Hash128 Sum() const { return {static_cast<uint64_t>(h_ >> 64), static_cast<uint64_t>(h_)}; }
  void Reset() { h_ = kOffset128; }

 private:
  unsigned __int128 h_ = kOffset128;
};

constexpr uint64_t Hash64(std::string_view s) {
  Fnv64a h;
  h.Update(s);
  return h.Sum();
}
inline uint64_t Hash64(std::span<const uint8_t> data) {
  Fnv64a h;
  h.Update(data.data(), data.size());
  return h.Sum();
}

inline Hash128 Hash128Of(std::string_view s) {
  Fnv128a h;
  h.Update(s);
  return h.Sum();
}
inline Hash128 Hash128Of(std::span<const uint8_t> data) {
  Fnv128a h;
  h.Update(data.data(), data.size());
  return h.Sum();
}

inline std::array<uint8_t, 16> Hash128::Bytes() const {
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return out;
}

}  // namespace util::fnv
