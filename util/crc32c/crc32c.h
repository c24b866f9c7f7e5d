// CRC-32C (Castagnoli): the reflected polynomial 0x82F63B78, initial value and final result
// inverted. The SSE4.2 crc32 instruction serves where the processor has it, over three
// interleaved streams; elsewhere a slicing-by-8 table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace util::crc32c {

// The CRC-32C of data continued from crc, the CRC-32C of everything before it: Extend(Value(a), b)
// is Value(a followed by b). Extending 0 gives the plain CRC-32C.
uint32_t Extend(uint32_t crc, const void* data, size_t n);

inline uint32_t Extend(uint32_t crc, std::span<const uint8_t> data) {
  return Extend(crc, data.data(), data.size());
}
inline uint32_t Extend(uint32_t crc, std::string_view data) {
  return Extend(crc, data.data(), data.size());
}

inline uint32_t Value(const void* data, size_t n) { return Extend(0, data, n); }
inline uint32_t Value(std::span<const uint8_t> data) { return Extend(0, data); }
inline uint32_t Value(std::string_view data) { return Extend(0, data); }

// Streaming form: Update any number of times, then Sum.
class Crc32c {
 public:
  void Update(const void* data, size_t n) { crc_ = Extend(crc_, data, n); }
  void Update(std::span<const uint8_t> data) { crc_ = Extend(crc_, data); }
  void Update(std::string_view data) { crc_ = Extend(crc_, data); }
  uint32_t Sum() const { return crc_; }
  void Reset() { crc_ = 0; }

 private:
  uint32_t crc_ = 0;
};

namespace internal {
// The two implementations, for tests and benchmarks. ExtendHardware needs SSE4.2.
uint32_t ExtendTable(uint32_t crc, const void* data, size_t n);
uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n);
bool HasHardware();
}  // namespace internal

}  // namespace util::crc32c
