#include "base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base::context {
namespace {

using namespace std::chrono_literals;

const Key<std::string> kNameKey("name");
const Key<int> kNumberKey("number");

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_TRUE(bg.Done().IsNull());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kNameKey), nullptr);
}

TEST(Context, CancelEndsChildrenWithErrorAndCause) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kNumberKey, 7));
  Error reason = errors::New("shutting down");
  cancel_parent(reason);
  cancel_parent(errors::New("second call changes nothing"));
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(ctx->IsDone());
    EXPECT_EQ(ctx->Err(), Canceled());
    EXPECT_EQ(ctx->Cause(), reason);
  }
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(child.Cause(), Canceled());
  EXPECT_FALSE(parent.Err());
}

TEST(Context, ChildOfAnAlreadyCancelledParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  Error reason = errors::New("gone");
  cancel(reason);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done().Closed());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(child.Cause(), reason);
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err(), Canceled());
}

TEST(Context, DeadlineHasItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_NE(ctx.Err(), Canceled());
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded());
  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded());
  // A later deadline under an earlier one keeps the earlier.
  auto [outer, c1] = WithTimeout(Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
}

TEST(Context, ValuesAreVisibleThroughChildren) {
  Context named = WithValue(Background(), kNameKey, std::string("core"));
  auto [cancelable, cancel] = WithCancel(named);
  Context numbered = WithValue(cancelable, kNumberKey, 42);
  Context shadowed = WithValue(numbered, kNameKey, std::string("inner"));
  ASSERT_NE(numbered.Value(kNameKey), nullptr);
  EXPECT_EQ(*numbered.Value(kNameKey), "core");
  EXPECT_EQ(*numbered.Value(kNumberKey), 42);
  EXPECT_EQ(*shadowed.Value(kNameKey), "inner");
  EXPECT_EQ(cancelable.Value(kNumberKey), nullptr);
  // A key with the same name is another key.
  const Key<int> other("number");
  EXPECT_EQ(numbered.Value(other), nullptr);
}

TEST(Context, ManyKeysAreEachFoundOnlyWhereStored) {
  // More keys than a context's key mask has bits, so several share one.
  std::vector<std::unique_ptr<Key<int>>> keys;
  for (int i = 0; i < 100; i++) keys.push_back(std::make_unique<Key<int>>("k"));
  Context ctx;
  std::vector<Context> chain;
  for (int i = 0; i < 100; i++) {
    if (i % 10 == 0) ctx = WithCancel(ctx).first;
    if (i % 2 == 0) ctx = WithValue(ctx, *keys[i], i);
    chain.push_back(ctx);
  }
  for (int i = 0; i < 100; i++) {
    const int* v = ctx.Value(*keys[i]);
    if (i % 2 == 0) {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i);
    } else {
      EXPECT_EQ(v, nullptr) << i;
    }
    // Below the point where a key was stored it is not found.
    if (i % 2 == 0 && i > 0) {
      EXPECT_EQ(chain[i - 1].Value(*keys[i]), nullptr) << i;
    }
  }
}

TEST(Context, WithoutCancelKeepsValuesAndIsNeverDone) {
  auto [parent, cancel] = WithCancel(WithValue(Background(), kNumberKey, 1));
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.IsDone());
  EXPECT_FALSE(detached.Err());
  EXPECT_TRUE(detached.Done().IsNull());
  EXPECT_FALSE(child.Err());
  EXPECT_EQ(*child.Value(kNumberKey), 1);
}

TEST(Context, AfterFuncRunsOnceAfterCancelUnlessWithdrawn) {
  auto [ctx, cancel] = WithCancel(Background());
  wait::WaitCh ran = wait::WaitCh::Make();
  std::atomic<int> withdrawn_runs{0};
  StopFunc stop_run = AfterFunc(ctx, [&] { ran.Close(); });
  StopFunc stop_withdrawn = AfterFunc(ctx, [&] { withdrawn_runs++; });
  EXPECT_TRUE(stop_withdrawn());
  EXPECT_FALSE(stop_withdrawn());
  cancel();
  ran.Wait();
  EXPECT_FALSE(stop_run());
  // On a context that is already done the hook runs at once.
  wait::WaitCh late = wait::WaitCh::Make();
  AfterFunc(ctx, [&] { late.Close(); });
  late.Wait();
  EXPECT_EQ(withdrawn_runs.load(), 0);
}

// Cancel arriving between a waiter's check of Err and its sleep on Done must still wake it.
TEST(Context, CancelBetweenCheckAndSleepIsNotLost) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    wait::WaitCh never = wait::WaitCh::Make();
    std::thread canceller([cancel = cancel] { cancel(); });
    if (!ctx.Err()) wait::Select({never.OnClosed(), ctx.OnDone()});
    EXPECT_EQ(ctx.Err(), Canceled());
    canceller.join();
  }
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  auto [parent, cancel] = WithCancel(Background());
  std::thread maker([parent = parent] {
    for (int i = 0; i < 2000; ++i) {
      auto [child, cancel_child] = WithCancel(parent);
      if (i % 2) cancel_child();
    }
  });
  cancel();
  maker.join();
  auto [late, c] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
}

}  // namespace
}  // namespace base::context
