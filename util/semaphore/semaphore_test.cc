#include "util/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace util::semaphore {
namespace {

using base::context::Background;

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore s(3);
  auto ctx = Background();
  ASSERT_EQ(s.Acquire(ctx, 3), nullptr);
  EXPECT_FALSE(s.TryAcquire());
  // A waiter for 2 units stands before one for 1: releasing 1 unit lets neither in.
  std::vector<int> order;
  std::mutex mu;
  auto [c2, cancel2] = base::context::WithCancel(ctx);
  std::thread big([&, c = c2] {
    if (s.Acquire(c, 2) == nullptr) {
      std::lock_guard lk(mu);
      order.push_back(2);
    }
  });
  // Wait until the big waiter is queued: a try for 0 units fails only while someone waits.
  while (s.TryAcquire(0)) std::this_thread::yield();
  std::thread small([&] {
    ASSERT_EQ(s.Acquire(ctx, 1), nullptr);
    std::lock_guard lk(mu);
    order.push_back(1);
  });
  s.Release(1);
  EXPECT_FALSE(s.TryAcquire(1));  // the free unit is kept for the waiters in line
  s.Release(1);                   // 2 free: the big waiter goes first
  big.join();
  s.Release(1);
  small.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(Semaphore, CancelledWaiterLeavesTheLine) {
  Semaphore s(1);
  auto ctx = Background();
  ASSERT_EQ(s.Acquire(ctx), nullptr);
  auto [c, cancel] = base::context::WithCancel(ctx);
  std::thread t([&, c = c] { EXPECT_EQ(s.Acquire(c), base::context::Canceled()); });
  while (s.TryAcquire(0)) std::this_thread::yield();
  cancel();
  t.join();
  s.Release();
  EXPECT_TRUE(s.TryAcquire());  // nothing was kept for the waiter that left
  auto [ended, end] = base::context::WithCancel(ctx);
  end();
  EXPECT_EQ(s.Acquire(ended), base::context::Canceled());
}

TEST(Semaphore, AtMostSizeHoldersAtOnce) {
  Semaphore s(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        ASSERT_EQ(s.Acquire(Background()), nullptr);
        int now = ++inside;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        --inside;
        s.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace
}  // namespace util::semaphore
