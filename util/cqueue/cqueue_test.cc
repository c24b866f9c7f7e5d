#include "util/cqueue/cqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace util::cqueue {
namespace {

TEST(AtomicLIFO, PopsInReverseOrderThenTheZeroValue) {
  AtomicLIFO<std::string> s;
  EXPECT_EQ(s.Pop(), "");
  for (const char* v : {"a", "b", "c"}) s.Push(v);
  EXPECT_EQ(s.Pop(), "c");
  EXPECT_EQ(s.Pop(), "b");
  s.Push("d");  // reuses a popped node
  EXPECT_EQ(s.Pop(), "d");
  EXPECT_EQ(s.Pop(), "a");
  EXPECT_EQ(s.Pop(), "");
}

TEST(AtomicLIFO, DrainsCallbacksUntilTheNullFunction) {
  AtomicLIFO<std::function<void()>> callbacks;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) callbacks.Push([&ran, i] { ran.push_back(i); });
  while (auto cb = callbacks.Pop()) cb();
  EXPECT_EQ(ran, (std::vector<int>{2, 1, 0}));
}

TEST(AtomicLIFO, DestroyingTheStackDestroysWhatItHolds) {
  auto owned = std::make_shared<int>(1);
  {
    AtomicLIFO<std::shared_ptr<int>> s;
    s.Push(owned);
    s.Push(owned);
    EXPECT_EQ(s.Pop(), owned);
    EXPECT_EQ(owned.use_count(), 2);  // the popped node keeps no value
  }
  EXPECT_EQ(owned.use_count(), 1);
}

// Pushers and poppers race on one stack, so nodes are popped, reused and pushed again while other
// tasks still hold them: every value comes out exactly once.
TEST(AtomicLIFO, ContendedPushAndPopLoseAndRepeatNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  AtomicLIFO<int> s;  // holds value + 1, so that 0 means empty
  std::vector<std::vector<int>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        s.Push(t * kPerThread + i + 1);
        if (i % 2 == 1) {
          for (int k = 0; k < 2; ++k) {
            if (int v = s.Pop()) popped[t].push_back(v - 1);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& p : popped) all.insert(all.end(), p.begin(), p.end());
  while (int v = s.Pop()) all.push_back(v - 1);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(all[i], i);
}

TEST(AtomicLIFO, OneTasksPushesComeBackReversed) {
  AtomicLIFO<int> s;
  std::thread pusher([&] {
    for (int i = 1; i <= 1000; ++i) s.Push(i);
  });
  pusher.join();
  for (int i = 1000; i >= 1; --i) ASSERT_EQ(s.Pop(), i);
}

}  // namespace
}  // namespace util::cqueue
