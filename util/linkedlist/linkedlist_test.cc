#include "util/linkedlist/linkedlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace util::linkedlist {
namespace {

template <class T>
std::vector<T> Drain(LinkedList<T>& l) {
  std::vector<T> out;
  while (auto v = l.Pop()) out.push_back(std::move(*v));
  return out;
}

using Strings = std::vector<std::string>;

TEST(LinkedList, EmptyListYieldsNothing) {
  LinkedList<std::string> l;
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Pop(), std::nullopt);
  EXPECT_EQ(l.Peek(), std::nullopt);
  EXPECT_EQ(l.PeekTail(), std::nullopt);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_TRUE(NewLinkedList<std::string>().IsEmpty());
}

TEST(LinkedList, HeadAndTailThroughEveryOperation) {
  LinkedList<std::string> l;
  l.Push("a");
  EXPECT_EQ(l.Peek(), "a");
  EXPECT_EQ(l.PeekTail(), "a");
  EXPECT_EQ(l.Pop(), "a");
  // Popping the only element empties the list completely.
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.PeekTail(), std::nullopt);
  l.Push("b");
  EXPECT_EQ(l.Peek(), "b");
  EXPECT_EQ(l.PeekTail(), "b");
  l.PushFront("a");
  l.Push("c");
  EXPECT_EQ(l.Peek(), "a");
  EXPECT_EQ(l.PeekTail(), "c");
  EXPECT_EQ(Drain(l), (Strings{"a", "b", "c"}));

  l.PushFront("x");  // on an empty list: both head and tail
  EXPECT_EQ(l.PeekTail(), "x");
  l.Push("y");
  EXPECT_EQ(Drain(l), (Strings{"x", "y"}));

  auto made = NewLinkedList<std::string>("a", "b", "c");
  EXPECT_EQ(made.PeekTail(), "c");
  EXPECT_EQ(Drain(made), (Strings{"a", "b", "c"}));
}

TEST(LinkedList, ResetDropsEverythingAndTheListStaysUsable) {
  auto owned = std::make_shared<int>(1);
  LinkedList<std::shared_ptr<int>> l;
  for (int i = 0; i < 3; ++i) l.Push(owned);
  EXPECT_EQ(owned.use_count(), 4);
  l.Reset();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(owned.use_count(), 1);
  l.Push(owned);
  EXPECT_EQ(l.Pop(), owned);
  EXPECT_TRUE(l.IsEmpty());
}

TEST(LinkedList, HoldsMoveOnlyValuesAndLongChains) {
  LinkedList<std::move_only_function<int()>> jobs;
  jobs.Push([p = std::make_unique<int>(7)] { return *p; });
  jobs.Push(nullptr);
  auto job = jobs.Pop();
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)(), 7);
  auto null_job = jobs.Pop();
  ASSERT_TRUE(null_job);
  EXPECT_FALSE(*null_job);

  // Dropping a long list must not recurse element by element.
  LinkedList<int> ints;
  for (int i = 0; i < 1'000'000; ++i) ints.Push(i);
  LinkedList<int> moved(std::move(ints));
  EXPECT_TRUE(ints.IsEmpty());
  EXPECT_EQ(moved.Peek(), 0);
}

TEST(LinkedList, ConcurrentPushersAndPoppersLoseNothing) {
  LinkedList<int> l;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> popped(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) l.Push(t * kPerThread + i);
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (auto v = l.Pop()) popped[t].push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<bool> seen(4 * kPerThread);
  auto mark = [&](int v) {
    EXPECT_FALSE(seen[v]) << v;
    seen[v] = true;
  };
  for (auto& p : popped) {
    for (int v : p) mark(v);
  }
  for (int v : Drain(l)) mark(v);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 4 * kPerThread);
}

}  // namespace
}  // namespace util::linkedlist
