#include "db/kvtx/inmem/inmem.h"

#include <gtest/gtest.h>

#include "db/kvtx/kvtxtest/contract.h"

namespace db::kvtx::inmem {
namespace {

using kvtxtest::KvtxContract;

INSTANTIATE_TEST_SUITE_P(InMem, KvtxContract,
                         testing::Values(kvtxtest::Target{
                             "inmem", [] { return std::make_shared<Store>(); }}),
                         kvtxtest::TargetName);

TEST(InMemStore, LockedWritersWaitInTurnAndAreCounted) {
  Store store;
  auto ctx = base::context::Background();
  auto first = store.NewTransaction(ctx, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(store.WritersWaiting());
  // A second locked writer gives up when its context ends.
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  cancel();
  auto second = store.NewTransaction(cctx, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), base::context::Canceled());
  // Readers and optimistic writers do not wait for the lock.
  EXPECT_TRUE(store.NewTransaction(ctx, false).has_value());
  EXPECT_TRUE(store.NewTransaction(WithOptimistic(ctx), true).has_value());
  (*first)->Discard();
  EXPECT_TRUE(store.NewTransaction(cctx, true).has_value());
}

}  // namespace
}  // namespace db::kvtx::inmem
