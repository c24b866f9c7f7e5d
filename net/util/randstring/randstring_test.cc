#include "net/util/randstring/randstring.h"

#include <gtest/gtest.h>

namespace net::util::randstring {
namespace {

TEST(RandString, SeededGeneratorIsRepeatable) {
  std::mt19937_64 a(42), b(42);
  std::string first = RandString(&a, 40);
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(RandString(&b, 40), first);
  EXPECT_EQ(first.find_first_not_of(kLetters), std::string::npos);
  // The letters follow from the draws, six bits at a time from the low end.
  std::mt19937_64 c(7), d(7);
  uint64_t bits = d() >> 1;
  std::string want;
  for (int g = 0; g < 10; ++g, bits >>= 6) {
    if ((bits & 63) < 52) want += kLetters[bits & 63];
  }
  EXPECT_EQ(RandString(&c, static_cast<int>(want.size())), want);
}

TEST(RandString, SystemSourceAndIdentifiers) {
  EXPECT_EQ(RandString(nullptr, 0), "");
  EXPECT_EQ(RandString(nullptr, -3), "");
  EXPECT_EQ(RandString(nullptr, 100).size(), 100u);
  struct Case {
    int n;
    size_t want;
  };
  for (Case c : {Case{0, 8}, Case{12, 12}, Case{1, 1}}) {
    std::string id = RandomIdentifier(c.n);
    EXPECT_EQ(id.size(), c.want);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
  }
  EXPECT_NE(RandomIdentifier(32), RandomIdentifier(32));
}

}  // namespace
}  // namespace net::util::randstring
