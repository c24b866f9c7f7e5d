#include "util/gotargets/gotargets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace util::gotargets {
namespace {

using Archs = std::vector<std::string>;

TEST(GoTargets, MapsEachOperatingSystemToItsSortedArchitectures) {
  auto targets = GetOsArchValues();
  EXPECT_EQ(targets.size(), 14u);
  size_t pairs = 0;
  for (const auto& [os, archs] : targets) {
    pairs += archs.size();
    EXPECT_TRUE(std::is_sorted(archs.begin(), archs.end())) << os;
  }
  EXPECT_EQ(pairs, 47u);
  EXPECT_EQ(targets["linux"],
            (Archs{"386", "amd64", "arm", "arm64", "loong64", "mips", "mips64", "mips64le",
                   "mipsle", "ppc64", "ppc64le", "riscv64", "s390x"}));
  EXPECT_EQ(targets["js"], Archs{"wasm"});
  EXPECT_EQ(targets["windows"], (Archs{"386", "amd64", "arm", "arm64"}));
  EXPECT_EQ(targets.count("web"), 0u);
}

TEST(GoTargets, EveryCallReturnsMapsThatShareNothing) {
  auto first = GetOsArchValues();
  first["js"].push_back("extra");
  first.erase("linux");
  auto second = GetOsArchValues();
  EXPECT_EQ(second["js"], Archs{"wasm"});
  EXPECT_EQ(second.count("linux"), 1u);
}

}  // namespace
}  // namespace util::gotargets
