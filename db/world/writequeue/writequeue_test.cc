#include "db/world/writequeue/writequeue.h"

#include <gtest/gtest.h>

namespace db::world::writequeue {
namespace {

TEST(WriteQueue, EmptyTotalsAndStageNames) {
  auto t = GetStageTotals();
  EXPECT_TRUE(t.empty());
  t["op"].parts["x"] = 1;
  EXPECT_TRUE(GetStageTotals().empty());
  EXPECT_EQ(StageName(Stage::kWait), "wait");
  EXPECT_EQ(StageName(Stage::kDurable), "durable");
}

}  // namespace
}  // namespace db::world::writequeue
