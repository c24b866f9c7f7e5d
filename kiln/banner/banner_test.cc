#include "kiln/banner/banner.h"

#include <gtest/gtest.h>

namespace kiln::banner {
namespace {

TEST(Banner, BuildLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Welcome, user. gcc 12 on windows/amd64"},
      {"(devel)", "Welcome, user. gcc 12 on windows/amd64"},
      {"v1.2.3", "Welcome, user. gcc 12 on windows/amd64 kiln v1.2.3"},
  };
  for (const auto& [version, last] : cases) {
    std::string b = FormatBanner(BuildInfo{version, "gcc 12", "windows", "amd64"});
    EXPECT_EQ(b.front(), '\n');
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 11);
    EXPECT_TRUE(b.substr(b.rfind('\n') + 1).ends_with(last)) << b;
  }
  BuildInfo here = GetBuildInfo();
  EXPECT_FALSE(here.toolchain.empty());
  EXPECT_FALSE(here.os.empty());
}

}  // namespace
}  // namespace kiln::banner
