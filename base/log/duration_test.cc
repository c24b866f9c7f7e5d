#include "base/log/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base::log {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, WritesTheLargestUnitsWithAFractionAsNeeded) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0s"},
           {1, "1ns"},
           {999, "999ns"},
           {1'000, "1µs"},
           {1'500, "1.5µs"},
           {1'000'000, "1ms"},
           {312'500'000, "312.5ms"},
           {999'999'999, "999.999999ms"},
           {1'000'000'000, "1s"},
           {1'250'000'000, "1.25s"},
           {59'999'999'999, "59.999999999s"},
           {60'000'000'000, "1m0s"},
           {123'500'000'000, "2m3.5s"},
           {3'600'000'000'000, "1h0m0s"},
           {3'723'000'000'004, "1h2m3.000000004s"},
           {-1'500'000'000, "-1.5s"},
           {-1'500, "-1.5µs"},
           {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
           {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
}  // namespace base::log
