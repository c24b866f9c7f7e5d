#include "util/scrub/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util::scrub {
namespace {

TEST(Scrub, ZeroesExactlyTheGivenBytes) {
  std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6};
  Scrub(std::span(buf).subspan(2, 3));  // a window into a larger buffer
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 0, 0, 0, 6}));

  std::vector<uint8_t> spare = {9, 9};
  spare.reserve(16);
  Scrub(spare);
  EXPECT_EQ(spare, (std::vector<uint8_t>{0, 0}));

  std::string secret = "pin:1234";
  Scrub(std::span(secret));
  EXPECT_EQ(secret, std::string(8, '\0'));

  Scrub(std::span<uint8_t>());  // empty and null: nothing happens
  std::vector<uint8_t> empty;
  Scrub(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace util::scrub
