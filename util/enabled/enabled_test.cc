#include <gtest/gtest.h>

#include "util/enabled/enabled.pb.h"

namespace util::enabled {
namespace {

TEST(Enabled, NameTablesMatchExactCapitalNamesOnly) {
  const auto& desc = Enabled_Desc();
  EXPECT_EQ(desc.Name(DEFAULT), "DEFAULT");
  EXPECT_EQ(desc.Name(ENABLE), "ENABLE");
  EXPECT_EQ(desc.Name(DISABLE), "DISABLE");
  EXPECT_EQ(desc.Name(3), std::nullopt);
  EXPECT_EQ(desc.Number("DISABLE"), 2);
  EXPECT_EQ(desc.Number("enable"), std::nullopt);
  Enabled zero{};
  EXPECT_EQ(zero, DEFAULT);
}

}  // namespace
}  // namespace util::enabled
