#include "db/world/control/control.h"

#include <gtest/gtest.h>

#include "base/task/task.h"
#include "db/world/access.h"
#include "db/world/testing/memworld.h"
#include "db/world/watchslot.h"
#include "util/broadcast/broadcast.h"

namespace db::world::control {
namespace {

using base::context::Background;

// Counts handler runs; tests wait for a count without sleeping.
struct Runs {
  util::broadcast::Broadcast b;
  int n = 0;
  void Add() {
    b.HoldLock([&](auto broadcast, auto) {
      n++;
      broadcast();
    });
  }
  void WaitFor(int want) {
    ASSERT_FALSE(b.Wait(Background(), [&](auto, auto) -> std::pair<bool, Error> {
      return {n >= want, nullptr};
    }));
  }
  int Get() {
    int v = 0;
    b.HoldLock([&](auto, auto) { v = n; });
    return v;
  }
};

// Runs the loop in a task; Stop cancels it and returns what Execute returned.
struct Running {
  Running(WatchLoop& loop, WorldState& ws) {
    auto [c, cancel] = base::context::WithCancel(Background());
    ctx = c;
    stop = cancel;
    base::task::Start([this, &loop, &ws] {
      result = loop.Execute(ctx, ws);
      done.Close();
    });
  }
  Error Stop() {
    stop();
    done.Wait();
    return result;
  }
  Context ctx;
  base::context::CancelFunc stop;
  base::wait::WaitCh done = base::wait::WaitCh::Make();
  Error result;
};

TEST(WatchLoop, RunsAgainOnlyForTouchingChanges) {
  auto w = testing::MemHistoryWorld::New();
  const auto ctx = Background();
  Runs runs;
  bool saw_x = false;
  WatchLoop loop(std::nullopt, "",
                 [&](const Context& c, const auto&, WorldState& ws, ObjectState*, const ObjectRef*,
                     uint64_t) -> std::pair<bool, Error> {
                   saw_x = *ws.HasObject(c, "x");
                   runs.Add();
                   return {true, nullptr};
                 });
  Running r(loop, *w);
  runs.WaitFor(1);
  ASSERT_TRUE(w->CreateObject(ctx, "elsewhere", nullptr));
  ASSERT_TRUE(w->CreateObject(ctx, "x", nullptr));
  runs.WaitFor(2);
  EXPECT_TRUE(saw_x);
  EXPECT_EQ(r.Stop(), base::context::Canceled());
  EXPECT_EQ(runs.Get(), 2);
}

TEST(WatchLoop, DoneHandlerAndWakes) {
  auto w = testing::MemHistoryWorld::New();
  int calls = 0;
  WatchLoop* self = nullptr;
  WatchLoop loop(std::nullopt, "",
                 [&](const Context&, const auto&, WorldState&, ObjectState*, const ObjectRef*,
                     uint64_t) -> std::pair<bool, Error> {
                   if (++calls == 1) {
                     self->Wake();
                     self->Wake();
                     return {true, nullptr};
                   }
                   return {false, nullptr};
                 });
  self = &loop;
  EXPECT_FALSE(loop.Execute(Background(), *w));
  EXPECT_EQ(calls, 2);

  WatchLoop empty(std::nullopt, "k", nullptr);
  EXPECT_FALSE(empty.Execute(Background(), *w));

  auto [cctx, cancel] = base::context::WithCancel(Background());
  cancel();
  WatchLoop never(std::nullopt, "", [&](auto&&...) {
    return std::pair<bool, Error>{true, nullptr};
  });
  EXPECT_EQ(never.Execute(cctx, *w), base::context::Canceled());
}

TEST(WatchLoop, MissingObjectThenCreated) {
  auto w = testing::MemHistoryWorld::New();
  std::vector<uint64_t> revs;
  std::vector<bool> had;
  base::log::Logger le(std::make_shared<base::log::MemorySink>());
  WatchLoop loop(
      le, "obj",
      [&](const Context&, const auto&, WorldState&, ObjectState* os, const ObjectRef*,
          uint64_t rev) -> std::pair<bool, Error> {
        revs.push_back(rev);
        had.push_back(os != nullptr);
        if (!os) {
          // Created by the handler's own task through another path: the key was recorded.
          base::task::Start([w] { (void)w->CreateObject(Background(), "obj", nullptr); });
          return {true, base::errors::New("not there yet")};  // logged, loop goes on
        }
        return {false, nullptr};
      });
  EXPECT_FALSE(loop.Execute(Background(), *w));
  EXPECT_EQ(revs, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(had, (std::vector<bool>{false, true}));
}

TEST(WatchLoop, WorldWithoutHistoryWakesOnEveryCommit) {
  auto w = testing::MemWorld::New();
  Runs runs;
  WatchLoop loop(std::nullopt, "", [&](auto&&...) {
    runs.Add();
    return std::pair<bool, Error>{true, nullptr};
  });
  Running r(loop, *w);
  runs.WaitFor(1);
  w->Bump();
  runs.WaitFor(2);
  w->Bump();
  runs.WaitFor(3);
  EXPECT_EQ(r.Stop(), base::context::Canceled());
}

TEST(WatchLoop, UnhandledOperationWaits) {
  auto w = testing::MemHistoryWorld::New();
  Runs runs;
  WatchLoop loop(std::nullopt, "", [&](auto&&...) {
    runs.Add();
    return std::pair<bool, Error>{false, base::errors::Wrap(ErrUnhandledOp(), "op")};
  });
  Running r(loop, *w);
  runs.WaitFor(1);
  w->Bump();
  runs.WaitFor(2);
  EXPECT_EQ(r.Stop(), base::context::Canceled());
}

struct Holder final : WatchSlotHolder {
  int released = 0;
  void ReleaseWatch() override { released++; }
};

TEST(WatchSlot, TakePutClose) {
  WatchSlot slot;
  auto h = std::make_shared<Holder>();
  auto [none, ok] = slot.Take();
  EXPECT_TRUE(ok);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(slot.Take().second);  // busy
  slot.Put(h);
  auto [got, ok2] = slot.Take();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(got, h);
  slot.Close();
  slot.Put(h);
  EXPECT_EQ(h->released, 1);
  EXPECT_FALSE(slot.Take().second);

  auto s = std::make_shared<WatchSlot>();
  EXPECT_EQ(WatchSlotFromContext(WithWatchSlot(Background(), s)), s);
  EXPECT_EQ(WatchSlotFromContext(Background()), nullptr);
}

}  // namespace
}  // namespace db::world::control
