// CRC-64 with the ECMA-182 polynomial in reflected form (0xC96C5795D7870F42), initial value and
// final result inverted: the check value of the xz format. Table driven, slicing by 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace util::crc64 {

// The CRC-64 of data continued from crc, the CRC-64 of everything before it:
// Extend(Value(a), b) is Value(a followed by b). Extending 0 gives the plain CRC-64.
uint64_t Extend(uint64_t crc, const void* data, size_t n);

inline uint64_t Value(const void* data, size_t n) { return Extend(0, data, n); }
inline uint64_t Value(std::span<const uint8_t> data) { return Extend(0, data.data(), data.size()); }
inline uint64_t Value(std::string_view data) { return Extend(0, data.data(), data.size()); }

}  // namespace util::crc64
