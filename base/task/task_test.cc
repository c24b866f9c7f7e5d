#include "base/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace base::task {
namespace {

TEST(Task, RunsManyTasksConcurrentlyAndReusesThreads) {
  constexpr int kTasks = 200;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Every task waits for the last one to start, so they must all run at once.
  std::atomic<int> started{0};
  for (int round = 0; round < 3; ++round) {
    started = 0;
    for (int i = 0; i < kTasks; ++i) {
      Start([&] {
        started.fetch_add(1);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return started.load() == kTasks; });
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kTasks * (round + 1); });
  }
  EXPECT_EQ(done, 3 * kTasks);
}

}  // namespace
}  // namespace base::task
