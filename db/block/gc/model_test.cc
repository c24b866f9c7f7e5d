// The randomized model test: several writers put trees of blocks, change and drop their roots,
// hold blocks through objects and queued groups and adopt each other's blocks, while a collector
// sweeps and transactions fail at commit to be retried. An oracle keeps the reachable blocks from
// the same history; a block removed while the oracle reaches it fails the test, and after the
// writers stop every block the oracle does not reach must be gone.
//
// GC_MODEL_STEPS, GC_MODEL_WRITERS and GC_MODEL_SEED make a longer run (scripts/gc-model).
#include "db/block/gc/model_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/block/gc/collector.h"
#include "db/block/gc/gcstore.h"
#include "db/block/gc/volume_test.h"
#include "db/block/memstore.h"
#include "db/kvtx/inmem/inmem.h"

namespace db::block::gc {
namespace {

TEST(Model, ConcurrentWritersNeverLoseAHeldBlock) {
  testing::ModelOptions o = testing::ModelOptions::FromEnv(300, 4);
  testing::Model m(o);
  m.Run([](testing::Model& model) {
    // The collector's own passes: the queue drain, then a full mark in one snapshot and the
    // sweep of what it left unreached.
    Collector c(model.graph, model.blocks);
    auto [st, err] = c.Collect(base::context::Background(), true, {});
    model.swept += st.NodesSwept;
    return err;
  });
  m.Check();
}

// The way a block volume collects: block passes with a mark scan or walk, catch-up and rescue
// of adopted blocks, the sweep inside one write section, and minor passes over the young
// generation with promotion, all beside the writers.
TEST(Model, BlockPassesAndMinorPassesBesideWriters) {
  testing::ModelOptions o = testing::ModelOptions::FromEnv(300, 4);
  testing::Model m(o);
  const Context ctx = base::context::Background();
  ASSERT_TRUE(*m.graph->ClaimYoungReady(ctx));
  auto volume = std::make_shared<testing::SweepingVolume>(&m);
  int pass = 0;
  m.Run([&](testing::Model& model) -> Error {
    ++pass;
    if (pass % 2 == 1) {
      Stats st;
      return volume->SweepYoungBlocks(ctx, *model.graph, st);
    }
    volume->walk_mark = pass % 4 == 0;
    Collector c(model.graph, volume);
    return c.Collect(ctx, true, {}).second;
  });
  m.Check();
  EXPECT_GT(volume->full_sweeps.load(), 0);
  EXPECT_GT(volume->minor_sweeps.load(), 0);
}

}  // namespace
}  // namespace db::block::gc
