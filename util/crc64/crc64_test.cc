#include "util/crc64/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace util::crc64 {
namespace {

// Bit by bit, straight from the definition.
uint64_t SlowCrc64(std::string_view data) {
  uint64_t crc = ~0ULL;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
  }
  return ~crc;
}

TEST(Crc64, PublishedVectors) {
  EXPECT_EQ(Value(std::string_view("")), 0u);
  EXPECT_EQ(Value(std::string_view("123456789")), 0x995DC9BBDF1939FAULL);
}

TEST(Crc64, MatchesBitwiseAndExtends) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  for (size_t n = 0; n <= data.size(); n += 7) {
    std::string_view part(data.data(), n);
    ASSERT_EQ(Value(part), SlowCrc64(part)) << n;
    for (size_t cut : {size_t{0}, n / 3, n}) {
      EXPECT_EQ(Extend(Value(part.substr(0, cut)), part.data() + cut, n - cut), Value(part))
          << n << "/" << cut;
    }
  }
}

}  // namespace
}  // namespace util::crc64
