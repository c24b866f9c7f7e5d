#include "util/ccontainer/ccontainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace util::ccontainer {
namespace {

using base::context::Background;
using namespace std::chrono_literals;

// A context that has already ended by its deadline.
base::context::Context Expired() { return base::context::WithTimeout(Background(), -1s).first; }

TEST(CContainer, SetValueKeepsTheStoredValueWhenEqual) {
  auto a = std::make_shared<std::string>("a");
  auto a_copy = std::make_shared<std::string>("a");
  CContainer<std::shared_ptr<std::string>> c(
      a, [](const auto& x, const auto& y) { return x && y && *x == *y; });
  c.SetValue(a_copy);
  EXPECT_EQ(c.GetValue(), a);  // judged equal: the old object stays
  auto b = std::make_shared<std::string>("b");
  c.SetValue(b);
  EXPECT_EQ(c.GetValue(), b);
}

TEST(CContainer, SwapValue) {
  CContainer<int> c(1, [](const int& x, const int& y) { return x / 10 == y / 10; });
  EXPECT_EQ(c.SwapValue(nullptr), 1);
  // Judged equal: the callback's result is returned, the old value stays.
  EXPECT_EQ(c.SwapValue([](const int& v) { return v + 1; }), 2);
  EXPECT_EQ(c.GetValue(), 1);
  EXPECT_EQ(c.SwapValue([](const int& v) { return v + 20; }), 21);
  EXPECT_EQ(c.GetValue(), 21);
}

TEST(CContainer, ConditionThatHoldsIsAnsweredEvenWithAnEndedContext) {
  CContainer<int> c(7);
  EXPECT_EQ(c.WaitValue(Expired()), 7);
  EXPECT_EQ(c.WaitValueChange(Expired(), 3), 7);
  auto r = c.WaitValueWithValidator(
      Expired(), [](const int& v) { return std::pair<bool, Error>(v == 7, nullptr); });
  EXPECT_EQ(r, 7);

  // Not satisfied: the context's own error, a deadline included.
  EXPECT_EQ(c.WaitValueEmpty(Expired()), base::context::DeadlineExceeded());
  EXPECT_EQ(c.WaitValueChange(Expired(), 7).error(), base::context::DeadlineExceeded());
  CContainer<int> empty;
  EXPECT_EQ(empty.WaitValue(Expired()).error(), base::context::DeadlineExceeded());
  EXPECT_FALSE(empty.WaitValueEmpty(Expired()));
}

TEST(CContainer, ValidatorErrorWinsOverAcceptance) {
  CContainer<int> c(5);
  Error boom = base::errors::New("boom");
  auto r = c.WaitValueWithValidator(Background(),
                                    [&](const int&) { return std::pair<bool, Error>(true, boom); });
  EXPECT_EQ(r.error(), boom);
}

TEST(CContainer, ErrorChannel) {
  CContainer<int> c;
  {
    ErrCh closed = ErrCh::Make();
    closed.Close();
    EXPECT_EQ(c.WaitValue(Background(), closed).error(), base::context::Canceled());
  }
  {
    ErrCh errs = ErrCh::Make();
    Error boom = base::errors::New("boom");
    errs.TrySend(boom);
    EXPECT_EQ(c.WaitValue(Background(), errs).error(), boom);
  }
  // A null error is no error: the wait looks again and goes on.
  ErrCh errs = ErrCh::Make();
  std::atomic<int> looks{0};
  base::wait::WaitCh looked_twice = base::wait::WaitCh::Make();
  std::thread waiter([&] {
    auto r = c.WaitValueWithValidator(
        Background(),
        [&](const int& v) {
          if (++looks == 2) looked_twice.Close();
          return std::pair<bool, Error>(v != 0, nullptr);
        },
        errs);
    EXPECT_EQ(r, 9);
  });
  errs.TrySend(nullptr);
  looked_twice.Wait();
  EXPECT_EQ(errs.Len(), 0u);
  c.SetValue(9);
  waiter.join();
}

// A value stored between a waiter's look and its sleep must wake it.
TEST(CContainer, NoLostWakeUps) {
  for (int round = 0; round < 300; ++round) {
    CContainer<int> c;
    std::thread setter([&] { c.SetValue(round + 1); });
    EXPECT_EQ(c.WaitValue(Background()), round + 1);
    setter.join();
  }
}

TEST(CContainer, OneChangeWakesEveryWatcher) {
  CContainer<int> c;
  std::vector<std::thread> watchers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 32; ++i) {
    watchers.emplace_back([&] {
      if (c.WaitValueChange(Background(), 0) == 1) ++woke;
    });
  }
  c.SetValue(1);
  for (auto& t : watchers) t.join();
  EXPECT_EQ(woke, 32);
}

TEST(CContainer, BoolWaitsForTrue) {
  CContainer<bool> c;
  EXPECT_FALSE(c.WaitValueEmpty(Background()));
  std::thread setter([&] { c.SetValue(true); });
  EXPECT_EQ(c.WaitValue(Background()), true);
  setter.join();
}

struct Empty {};

TEST(CContainer, EmptyRecordIsAlwaysEmpty) {
  CContainer<Empty> c;
  EXPECT_FALSE(c.WaitValueEmpty(Expired()));
  EXPECT_EQ(c.WaitValue(Expired()).error(), base::context::DeadlineExceeded());
  EXPECT_EQ(c.WaitValueChange(Expired(), Empty{}).error(), base::context::DeadlineExceeded());
  CContainer<std::monostate> m;
  EXPECT_FALSE(m.WaitValueEmpty(Expired()));
  EXPECT_EQ(m.WaitValue(Expired()).error(), base::context::DeadlineExceeded());
}

// Stands in for a generated record.
struct Msg {
  int field = 0;
  bool EqualVT(const Msg& o) const { return field == o.field; }
};

TEST(CContainer, RecordEquality) {
  auto c = NewCContainerVT<std::shared_ptr<Msg>>(nullptr);
  EXPECT_FALSE(c->WaitValueEmpty(Expired()));
  auto first = std::make_shared<Msg>();
  c->SetValue(first);  // a present message is never empty, however few fields it sets
  EXPECT_EQ(c->WaitValue(Expired()), first);
  c->SetValue(std::make_shared<Msg>());
  EXPECT_EQ(c->GetValue(), first);
  c->SetValue(std::make_shared<Msg>(Msg{1}));
  EXPECT_EQ(c->GetValue()->field, 1);
  c->SetValue(nullptr);
  EXPECT_FALSE(c->WaitValueEmpty(Expired()));
}

TEST(WatchChanges, DeliversEachDistinctValueAfterTheGivenOne) {
  auto c = NewCContainer<int>(1);
  Error stop = base::errors::New("stop");
  std::vector<int> seen;
  base::wait::WaitCh first = base::wait::WaitCh::Make();
  std::thread watcher([&] {
    Error err = WatchChanges(Background(), 0, static_cast<const Watchable<int>&>(*c),
                             [&](const int& v) -> Error {
                               seen.push_back(v);
                               first.Close();
                               return v == 3 ? stop : nullptr;
                             });
    EXPECT_EQ(err, stop);
  });
  first.Wait();  // the held 1 differs from the given 0: delivered at once
  c->SetValue(2);
  c->SetValue(3);
  watcher.join();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 3);

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(WatchChanges(ctx, 3, static_cast<const Watchable<int>&>(*c),
                         [](const int&) -> Error { return nullptr; }),
            base::context::Canceled());
}

}  // namespace
}  // namespace util::ccontainer
