#include "db/block/transform/configblock.h"

#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/memstore.h"

namespace db::block::transform {
namespace {

auto Bg() { return base::context::Background(); }

Config TwoSteps() {
  Config c;
  c.steps.emplace_back().emplace().id = "mirel/transform/s2";
  auto& b = c.steps.emplace_back().emplace();
  b.id = "mirel/transform/chksum";
  b.config = "\x08\x01";
  return c;
}

TEST(ConfigBlock, StoredAndEditedThroughTheGraph) {
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<ConfigBlock>(TwoSteps()), true);
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err) << w.err.Message();

  auto [tx2, c2] = NewTransaction(store, nullptr, w.ref, nullptr);
  auto obj = c2.Unmarshal(Bg(), NewTransformConfigBlock());
  ASSERT_TRUE(obj);
  auto conf = std::dynamic_pointer_cast<ConfigBlock>(*obj);
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->Record().EqualVT(TwoSteps()));

  // Step 1, reached as part 1 then element 1, is edited in place.
  Cursor step = c2.FollowSubBlock(1).FollowSubBlock(1);
  auto [held, sub] = step.GetBlock();
  auto sc = std::dynamic_pointer_cast<StepConfigBlock>(held);
  ASSERT_TRUE(sc && sub);
  sc->rec.id = "mirel/transform/lz4";
  step.MarkDirty();
  auto w2 = tx2->Write(Bg(), false);
  ASSERT_FALSE(w2.err) << w2.err.Message();
  auto [tx3, c3] = NewTransaction(store, nullptr, w2.ref, nullptr);
  auto again =
      std::dynamic_pointer_cast<ConfigBlock>(*c3.Unmarshal(Bg(), NewTransformConfigBlock()));
  EXPECT_EQ(again->Record().steps[1]->id, "mirel/transform/lz4");
  EXPECT_FALSE(c3.FollowSubBlock(2));
}

TEST(ConfigBlock, SetKeepsLengthAndIgnoresOutside) {
  auto conf = std::make_shared<ConfigBlock>(TwoSteps());
  StepConfigSet& set = *conf->GetStepConfigSet();
  set.Set(5, std::make_shared<StepConfigBlock>());
  EXPECT_EQ(set.Len(), 2u);
  set.Set(0, nullptr);
  EXPECT_EQ(set.Get(0), nullptr);
  set.Truncate(-1);
  set.Truncate(7);
  EXPECT_NE(set.Get(1), nullptr);
  set.Truncate(1);
  EXPECT_EQ(set.Len(), 2u);
  EXPECT_EQ(set.Get(1), nullptr);
  // Absent entries encode as empty steps.
  EXPECT_EQ(conf->Record().steps.size(), 2u);
}

}  // namespace
}  // namespace db::block::transform
