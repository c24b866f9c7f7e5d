#include "util/onceval/onceval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace util::onceval {
namespace {

TEST(OnceValue, RunsOnceForConcurrentCallers) {
  std::atomic<int> runs{0};
  OnceValue<int> v([&] { return ++runs * 7; });
  std::vector<std::thread> callers;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; i++) callers.emplace_back([&] { sum += v.Get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sum.load(), 56);
}

}  // namespace
}  // namespace util::onceval
