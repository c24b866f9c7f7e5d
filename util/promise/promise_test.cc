#include "util/promise/promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/promise/promise_container.h"

namespace util::promise {
namespace {

using base::context::Background;
using namespace std::chrono_literals;

using Pair = std::pair<std::string, Error>;

base::context::Context Expired() { return base::context::WithTimeout(Background(), -1s).first; }

TEST(Promise, FirstSetResultWinsForEveryWaiter) {
  for (int round = 0; round < 50; ++round) {
    auto p = NewPromise<std::string>();
    std::vector<std::thread> waiters;
    std::vector<Pair> early(4);
    for (auto& out : early) waiters.emplace_back([&] { out = p->Await(Background()); });
    Error err_a = base::errors::New("a failed");
    std::atomic<int> wins{0};
    std::thread a([&] { wins += p->SetResult("a", err_a); });
    std::thread b([&] { wins += p->SetResult("b", nullptr); });
    a.join();
    b.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(wins, 1);
    Pair late = p->Await(Background());
    EXPECT_TRUE(late == Pair("a", err_a) || late == Pair("b", nullptr)) << late.first;
    for (const Pair& got : early) EXPECT_EQ(got, late);
  }
}

TEST(Promise, SettledWithValueAndError) {
  Error boom = base::errors::New("boom");
  auto p = NewPromiseWithResult<std::string>("v", boom);
  EXPECT_FALSE(p->SetResult("other", nullptr));
  EXPECT_EQ(p->Await(Background()), Pair("v", boom));
  EXPECT_EQ(p->Await(Background()), Pair("v", boom));
  EXPECT_EQ(p->AwaitWithCancelCh(Background(), base::wait::WaitCh()), Pair("v", boom));
  EXPECT_EQ(p->AwaitWithErrCh(Background(), ErrCh()), Pair("v", boom));
  // Settled and ended at once: either outcome.
  Pair either = p->Await(Expired());
  EXPECT_TRUE(either == Pair("v", boom) || either == Pair("", base::context::Canceled()));
}

TEST(Promise, PendingWaitsEndWithTheCancellationError) {
  Promise<std::string> p;
  // A deadline also reports the cancellation error.
  EXPECT_EQ(p.Await(Expired()), Pair("", base::context::Canceled()));
  EXPECT_EQ(p.AwaitWithCancelCh(Background(), base::wait::ClosedCh()), Pair("", base::context::Canceled()));

  ErrCh closed = ErrCh::Make();
  closed.Close();
  EXPECT_EQ(p.AwaitWithErrCh(Background(), closed), Pair("", base::context::Canceled()));
  ErrCh errs = ErrCh::Make();
  errs.TrySend(nullptr);
  EXPECT_EQ(p.AwaitWithErrCh(Background(), errs), Pair("", nullptr));
  Error boom = base::errors::New("boom");
  errs.TrySend(boom);
  EXPECT_EQ(p.AwaitWithErrCh(Background(), errs), Pair("", boom));

  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::thread canceller([c = cancel] { c(base::errors::New("cause")); });
  EXPECT_EQ(p.AwaitWithCancelCh(ctx, base::wait::WaitCh()), Pair("", base::context::Canceled()));
  canceller.join();
}

TEST(Promise, SettlingWakesAWaiter) {
  for (int round = 0; round < 200; ++round) {
    Promise<int> p;
    std::thread setter([&] { p.SetResult(round, nullptr); });
    EXPECT_EQ(p.AwaitWithCancelCh(Background(), base::wait::WaitCh()).first, round);
    setter.join();
  }
}

TEST(PromiseContainer, ChangesCloseTheWaitChannel) {
  PromiseContainer<std::string> c;
  auto [held, ch] = c.GetPromise();
  EXPECT_EQ(held, nullptr);
  c.SetPromise(nullptr);  // already empty: no change
  EXPECT_FALSE(ch.Closed());
  auto p = NewPromise<std::string>();
  c.SetPromise(p);
  EXPECT_TRUE(ch.Closed());

  auto [held2, ch2] = c.GetPromise();
  EXPECT_EQ(held2, p);
  c.SetPromise(p);  // the same promise: no change
  EXPECT_FALSE(ch2.Closed());
  EXPECT_TRUE(c.SetResult("v", nullptr));
  EXPECT_TRUE(ch2.Closed());
  EXPECT_NE(c.GetPromise().first, p);
}

TEST(PromiseContainer, AwaitFollowsReplacements) {
  auto c = NewPromiseContainer<std::string>();
  auto pending = NewPromise<std::string>();
  c->SetPromise(pending);
  std::thread waiter([&] { EXPECT_EQ(c->Await(Background()), Pair("first", nullptr)); });
  c->SetResult("first", nullptr);
  waiter.join();
  // The replaced promise was not touched.
  EXPECT_EQ(pending->Await(Expired()), Pair("", base::context::Canceled()));

  // Replaced by another pending promise, then cleared, then set: the waiter moves on each time.
  c->SetPromise(pending);
  std::thread waiter2([&] { EXPECT_EQ(c->Await(Background()), Pair("second", nullptr)); });
  c->SetPromise(NewPromise<std::string>());
  c->SetPromise(nullptr);
  c->SetResult("second", nullptr);
  waiter2.join();
  EXPECT_EQ(c->Await(Expired()), Pair("second", nullptr));
}

TEST(PromiseContainer, EmptyAwaitBlocksUntilSetResult) {
  for (int round = 0; round < 200; ++round) {
    PromiseContainer<int> c;
    Error boom = base::errors::New("boom");
    std::thread setter([&] { c.SetResult(round, boom); });
    EXPECT_EQ(c.Await(Background()), std::pair(round, boom));
    setter.join();
  }
}

TEST(PromiseContainer, SettledErrorsAreReturnedUnchanged) {
  PromiseContainer<std::string> c;
  Error wrapped = base::errors::Wrap(base::context::Canceled(), "fetch");
  c.SetResult("v", wrapped);
  EXPECT_EQ(c.Await(Background()), Pair("v", wrapped));
  // A promise settled with the cancellation error itself is a result too: it ends the wait at
  // once instead of being taken for a change of the container.
  c.SetResult("w", base::context::Canceled());
  EXPECT_EQ(c.Await(Background()), Pair("w", base::context::Canceled()));
  auto p = NewPromise<std::string>();
  c.SetPromise(p);
  std::thread setter([&] { p->SetResult("x", base::context::Canceled()); });
  EXPECT_EQ(c.Await(Background()), Pair("x", base::context::Canceled()));
  setter.join();
}

TEST(PromiseContainer, EndedContext) {
  PromiseContainer<std::string> c;
  EXPECT_EQ(c.Await(Expired()), Pair("", base::context::Canceled()));
  c.SetPromise(NewPromise<std::string>());
  auto [ctx, cancel] = base::context::WithTimeout(Background(), 5ms);
  EXPECT_EQ(c.Await(ctx), Pair("", base::context::Canceled()));
}

TEST(PromiseContainer, ExtraSignalsWhileEmpty) {
  PromiseContainer<std::string> c;
  EXPECT_EQ(c.AwaitWithCancelCh(Background(), base::wait::ClosedCh()), Pair("", nullptr));
  ErrCh errs = ErrCh::Make();
  Error boom = base::errors::New("boom");
  errs.TrySend(boom);
  EXPECT_EQ(c.AwaitWithErrCh(Background(), errs), Pair("", boom));
  errs.TrySend(nullptr);
  EXPECT_EQ(c.AwaitWithErrCh(Background(), errs), Pair("", nullptr));
  errs.Close();
  EXPECT_EQ(c.AwaitWithErrCh(Background(), errs), Pair("", base::context::Canceled()));

  c.SetResult("v", nullptr);
  EXPECT_EQ(c.AwaitWithCancelCh(Background(), base::wait::ClosedCh()), Pair("v", nullptr));
}

}  // namespace
}  // namespace util::promise
