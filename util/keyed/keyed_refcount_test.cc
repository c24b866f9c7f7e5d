#include "util/keyed/keyed_refcount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/keyed/keyed_test_util.h"

namespace util::keyed {
namespace {

using namespace std::chrono_literals;
using base::context::Background;
using testutil::Events;
using testutil::FakeBackoff;

// A constructor whose routines report "start <key>" and "stop <key>" and run until cancelled; the
// data counts the constructor's calls.
auto BlockingCtor(Events ev, std::shared_ptr<int> built) {
  return [ev, built](const std::string& key) {
    Routine r = [ev, key](const base::context::Context& ctx) -> Error {
      ev.Add("start " + key);
      ctx.Done().Wait();
      ev.Add("stop " + key);
      return base::context::Canceled();
    };
    return std::pair(r, ++*built);
  };
}

auto ExitWithoutDataTo(Events ev) {
  return WithExitCb([ev](const std::string& key, const Routine&, const int&, const Error& err) {
    ev.Add(fmt::format("exit {} {}", key, err ? err.Message() : "ok"));
  });
}

TEST(KeyedRefCount, KeyLivesWhileReferenced) {
  Events ev;
  auto built = std::make_shared<int>(0);
  auto rc = NewKeyedRefCount<std::string, int>(BlockingCtor(ev, built), ExitWithoutDataTo(ev));
  rc->SetContext(Background(), false);

  auto [r1, d1, existed1] = rc->AddKeyRef("a");
  auto [r2, d2, existed2] = rc->AddKeyRef("a");
  EXPECT_EQ(ev.Next(), "start a");
  EXPECT_EQ(*built, 1);
  EXPECT_FALSE(existed1);
  EXPECT_TRUE(existed2);
  EXPECT_EQ(d1, 1);
  EXPECT_EQ(d2, 1);

  // The first reference released twice still counts once.
  r1->Release();
  r1->Release();
  EXPECT_EQ(rc->GetKey("a"), std::pair(1, true));
  r2->Release();
  EXPECT_FALSE(rc->GetKey("a").second);
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_EQ(ev.Next(), "exit a context canceled");

  // Dropping the last pointer to a reference releases it.
  {
    auto [r, d, existed] = rc->AddKeyRef("b");
    EXPECT_FALSE(existed);
    EXPECT_EQ(ev.Next(), "start b");
  }
  EXPECT_FALSE(rc->GetKey("b").second);
  EXPECT_EQ(ev.Next(), "stop b");
  EXPECT_EQ(ev.Next(), "exit b context canceled");
  EXPECT_TRUE(ev.Empty());
}

TEST(KeyedRefCount, RemoveKeyInvalidatesItsReferences) {
  Events ev;
  auto built = std::make_shared<int>(0);
  auto rc = NewKeyedRefCount<std::string, int>(BlockingCtor(ev, built), ExitWithoutDataTo(ev));
  rc->SetContext(Background(), false);
  std::vector<std::shared_ptr<KeyedRef<std::string, int>>> old;
  for (int i = 0; i < 3; ++i) old.push_back(std::get<0>(rc->AddKeyRef("a")));
  EXPECT_EQ(ev.Next(), "start a");
  EXPECT_TRUE(rc->RemoveKey("a"));
  EXPECT_FALSE(rc->RemoveKey("a"));
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_EQ(ev.Next(), "exit a context canceled");

  // A new reference counts afresh: the old ones' releases do not remove it.
  auto [fresh, data, existed] = rc->AddKeyRef("a");
  EXPECT_FALSE(existed);
  EXPECT_EQ(data, 2);
  EXPECT_EQ(ev.Next(), "start a");
  for (auto& r : old) r->Release();
  old.clear();
  EXPECT_EQ(rc->GetKey("a"), std::pair(2, true));
  fresh->Release();
  EXPECT_FALSE(rc->GetKey("a").second);
  EXPECT_EQ(ev.Next(), "stop a");
  EXPECT_EQ(ev.Next(), "exit a context canceled");
}

TEST(KeyedRefCount, ReleaseDelayKeepsTheRun) {
  Events ev;
  auto built = std::make_shared<int>(0);
  auto rc = NewKeyedRefCount<std::string, int>(BlockingCtor(ev, built), ExitWithoutDataTo(ev),
                                               WithReleaseDelay(100ms));
  // Before the set has a context, a reference registers the key without starting it.
  auto [r1, d1, e1] = rc->AddKeyRef("a");
  EXPECT_EQ(rc->GetKeys(), std::vector<std::string>{"a"});
  rc->SetContext(Background(), false);
  EXPECT_EQ(ev.Next(), "start a");

  r1->Release();
  EXPECT_TRUE(rc->GetKey("a").second);  // waiting for its delayed removal
  auto [r2, d2, e2] = rc->AddKeyRef("a");
  EXPECT_TRUE(e2);
  EXPECT_EQ(d2, 1);
  EXPECT_EQ(*built, 1);

  // RemoveKey of a key that only waits for its removal keeps that pending removal as it is.
  r2->Release();
  EXPECT_TRUE(rc->RemoveKey("a"));
  EXPECT_TRUE(rc->GetKey("a").second);
  EXPECT_EQ(ev.Next(), "stop a");  // only now, after the delay: the run was never interrupted
  EXPECT_EQ(ev.Next(), "exit a context canceled");
  EXPECT_FALSE(rc->GetKey("a").second);
  EXPECT_TRUE(ev.Empty());
}

TEST(KeyedRefCount, AddKeyRefRestartsAFailedKeyAtOnce) {
  Events ev;
  Error boom = base::errors::New("boom");
  auto bo = std::make_shared<FakeBackoff::State>(std::vector<std::chrono::nanoseconds>{1h, 1h});
  auto rc = NewKeyedRefCountWithLogger<std::string, int>(
      [ev, boom](const std::string& key) {
        Routine r = [ev, key, boom](const base::context::Context&) -> Error {
          ev.Add("run " + key);
          return boom;
        };
        return std::pair(r, 0);
      },
      base::log::Logger(std::make_shared<base::log::MemorySink>()),
      WithBackoff([bo](const std::string&) { return RetryBackoff(new FakeBackoff(bo)); }),
      ExitWithoutDataTo(ev));
  rc->SetContext(Background(), false);
  auto [r1, d1, e1] = rc->AddKeyRef("a");
  EXPECT_EQ(ev.Next(), "run a");
  EXPECT_EQ(ev.Next(), "exit a boom");
  // The hour-long retry is cancelled; the routine runs again at once.
  auto [r2, d2, e2] = rc->AddKeyRef("a");
  EXPECT_TRUE(e2);
  EXPECT_EQ(ev.Next(), "run a");
  EXPECT_EQ(ev.Next(), "exit a boom");
  EXPECT_EQ(bo->Calls(), 2);
}

TEST(KeyedRefCount, ConcurrentReleasesAndRemovals) {
  auto built = std::make_shared<int>(0);
  auto rc = NewKeyedRefCount<std::string, int>(
      [built](const std::string&) { return std::pair(Routine(), ++*built); });
  std::vector<std::shared_ptr<KeyedRef<std::string, int>>> refs;
  for (int i = 0; i < 64; ++i) refs.push_back(std::get<0>(rc->AddKeyRef("k")));
  auto done = base::chan::Chan<int>::Make();
  for (int t = 0; t < 4; ++t) {
    base::task::Start([&refs, done, t] {
      // Every task releases every reference: each counts once.
      for (size_t i = 0; i < refs.size(); ++i) refs[(i + t * 16) % refs.size()]->Release();
      done.TrySend(t);
    });
  }
  base::task::Start([rc, done] {
    rc->RemoveKey("k");
    done.TrySend(4);
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(done.Recv(Background()).has_value());
  EXPECT_FALSE(rc->GetKey("k").second);
  // The key counts afresh afterwards.
  auto [r, d, existed] = rc->AddKeyRef("k");
  EXPECT_FALSE(existed);
  r->Release();
  EXPECT_FALSE(rc->GetKey("k").second);
}

}  // namespace
}  // namespace util::keyed
