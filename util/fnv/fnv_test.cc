#include "util/fnv/fnv.h"

#include <gtest/gtest.h>

#include <string>

namespace util::fnv {
namespace {

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Fnv, KnownAnswers) {
  // Computed from the definition with arbitrary-precision integers.
  struct Case {
    std::string in;
    uint64_t h64;
    Hash128 h128;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325, {0x6c62272e07bb0142, 0x62b821756295c58d}},
      {"a", 0xaf63dc4c8601ec8c, {0xd228cb696f1a8caf, 0x78912b704e4a8964}},
      {"foobar", 0x85944171f73967e8, {0x343e1662793c64bf, 0x6f0d3597ba446f18}},
      {AllBytes(), 0x4242dc5249c33625, {0x8097249afae7c216, 0x86b07bd6fa33708d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Hash64(c.in), c.h64);
    EXPECT_EQ(Hash128Of(c.in), c.h128);
    // Streaming in two pieces gives the same hashes.
    Fnv64a s64;
    Fnv128a s128;
    size_t cut = c.in.size() / 3;
    s64.Update(c.in.data(), cut);
    s64.Update(c.in.substr(cut));
    s128.Update(c.in.data(), cut);
    s128.Update(c.in.substr(cut));
    EXPECT_EQ(s64.Sum(), c.h64);
    EXPECT_EQ(s128.Sum(), c.h128);
  }
  static_assert(Hash64("a") == 0xaf63dc4c8601ec8c);
}

TEST(Fnv, Hash128BytesAreBigEndian) {
  Hash128 h{0x0102030405060708, 0x090a0b0c0d0e0f10};
  std::array<uint8_t, 16> want{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(h.Bytes(), want);
}

}  // namespace
}  // namespace util::fnv
