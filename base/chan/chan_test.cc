#include "base/chan/chan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/task/task.h"

namespace base::chan {
namespace {

using context::Background;

TEST(Chan, FirstInFirstOutThenCloseDrains) {
  auto ch = Chan<std::string>::Make();
  ASSERT_FALSE(ch.Send(Background(), "a"));
  ASSERT_TRUE(ch.TrySend("b"));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.Send(Background(), "c"), ErrClosed());
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(**ch.Recv(Background()), "a");
  EXPECT_EQ(*ch.TryRecv(), "b");
  bool closed = false;
  EXPECT_FALSE(ch.TryRecv(&closed));
  EXPECT_TRUE(closed);
  auto end = ch.Recv(Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Chan, BoundedSendWaitsForRoom) {
  auto ch = Chan<int>::Make(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::thread sender([&] { EXPECT_FALSE(ch.Send(Background(), 2)); });
  EXPECT_EQ(**ch.Recv(Background()), 1);
  EXPECT_EQ(**ch.Recv(Background()), 2);
  sender.join();
}

TEST(Chan, WaitsEndWithTheContextError) {
  auto full = Chan<int>::Make(1);
  full.TrySend(0);
  auto empty = Chan<int>::Make();
  auto [ctx, cancel] = context::WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(empty.Recv(ctx).error(), context::Canceled());
  EXPECT_EQ(full.Send(ctx, 1), context::Canceled());
  canceller.join();
  // A value already there is taken even from a done context's wait.
  EXPECT_EQ(**full.Recv(ctx), 0);
}

TEST(Chan, SelectOverValuesAndWaitChannels) {
  auto values = Chan<int>::Make();
  wait::WaitCh stop = wait::WaitCh::Make();
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) values.TrySend(i);
    stop.Close();
  });
  int sum = 0;
  for (;;) {
    std::optional<int> v;
    int got = wait::Select({values.OnRecv(v), stop.OnClosed()});
    if (got == 1) break;
    sum += *v;
  }
  producer.join();
  while (auto v = values.TryRecv()) sum += *v;
  EXPECT_EQ(sum, 99 * 100 / 2);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  auto ch = Chan<int>::Make(4);
  constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_FALSE(ch.Send(Background(), i));
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = *ch.Recv(Background())) total += *v;
    });
  }
  for (auto& t : threads) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(total.load(), long(kProducers) * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace base::chan
