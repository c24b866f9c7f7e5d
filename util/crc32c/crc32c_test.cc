#include "util/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace util::crc32c {
namespace {

// Bit at a time, straight from the polynomial: independent of the tables and the instruction.
uint32_t Reference(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t (*f)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = f(i);
  return v;
}

TEST(Crc32c, KnownAnswers) {
  // The check value of the algorithm and the iSCSI examples.
  struct Case {
    std::vector<uint8_t> data;
    uint32_t want;
  };
  std::string check = "123456789";
  const Case cases[] = {
      {{}, 0x00000000},
      {std::vector<uint8_t>(check.begin(), check.end()), 0xE3069283},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {Bytes(32, [](size_t i) { return static_cast<uint8_t>(i); }), 0x46DD794E},
      {Bytes(32, [](size_t i) { return static_cast<uint8_t>(31 - i); }), 0x113FDB5C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Value(c.data), c.want);
    EXPECT_EQ(internal::ExtendTable(0, c.data.data(), c.data.size()), c.want);
    if (internal::HasHardware()) {
      EXPECT_EQ(internal::ExtendHardware(0, c.data.data(), c.data.size()), c.want);
    }
  }
}

TEST(Crc32c, PathsAgreeWithReferenceAcrossLengthsAndOffsets) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> buf(3 * 2048 * 2 + 3 * 256 * 2 + 64);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Lengths around the 8-byte word and both three-stream block sizes, at unaligned starts.
  for (size_t base : {1, 8, 768, 1536, 6144, 6144 + 768, 12288}) {
    for (size_t off : {0, 1, 3, 7}) {
      for (size_t n = base - 1; n <= base + 9 && off + n <= buf.size(); n++) {
        const uint8_t* p = buf.data() + off;
        uint32_t want = Reference(p, n);
        SCOPED_TRACE(testing::Message() << "n=" << n << " off=" << off);
        ASSERT_EQ(internal::ExtendTable(0, p, n), want);
        if (internal::HasHardware()) {
          ASSERT_EQ(internal::ExtendHardware(0, p, n), want);
        }
        ASSERT_EQ(Value(p, n), want);
      }
    }
  }
}

TEST(Crc32c, ContinuingEqualsWhole) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> buf(20000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  uint32_t whole = Value(buf);
  for (size_t cut : {0, 1, 9, 767, 768, 6143, 6145, 19999, 20000}) {
    SCOPED_TRACE(cut);
    uint32_t first = Value(buf.data(), cut);
    EXPECT_EQ(Extend(first, buf.data() + cut, buf.size() - cut), whole);
    EXPECT_EQ(internal::ExtendTable(first, buf.data() + cut, buf.size() - cut), whole);
  }
  // The streaming form in uneven pieces.
  Crc32c s;
  size_t pos = 0;
  for (size_t step = 1; pos < buf.size(); step = step * 3 + 1) {
    size_t n = std::min(step, buf.size() - pos);
    s.Update(buf.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(s.Sum(), whole);
  s.Reset();
  EXPECT_EQ(s.Sum(), 0u);
}

}  // namespace
}  // namespace util::crc32c
