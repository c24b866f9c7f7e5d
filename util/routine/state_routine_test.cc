#include "util/routine/state_routine.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/routine/routine_testing.h"

namespace util::routine {
namespace {

using base::context::Background;
using testing_probe::Probe;

// Equal when both are odd or both are even, and either both or neither are empty.
bool SameParity(const int& a, const int& b) { return a % 2 == b % 2 && (a == 0) == (b == 0); }

StateRoutine<int> Fn(Probe& probe) {
  return [&probe](const base::context::Context& ctx, const int& s) { return probe.Run(ctx, s); };
}

TEST(StateRoutineContainer, StateChangesRestartTheRun) {
  Probe probe;
  StateRoutineContainer<int> c(&SameParity);
  RoutineUpdate u = c.SetStateRoutine(Fn(probe));  // no state yet: nothing to run
  EXPECT_TRUE(u.exited_ch.IsNull());
  EXPECT_FALSE(u.was_running);
  EXPECT_FALSE(u.running);

  StateUpdate s = c.SetState(2);  // no context yet
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(s.running);
  c.SetContext(Background(), false);
  Probe::Start first = probe.NextStart();
  EXPECT_EQ(first.state, 2);

  // Equal by the equality function: nothing at all, even while running.
  s = c.SetState(4);
  EXPECT_TRUE(s.exited_ch.IsNull());
  EXPECT_FALSE(s.changed || s.was_running || s.running);
  EXPECT_FALSE(first.ctx.IsDone());
  EXPECT_EQ(c.GetState(), 2);

  // A change cancels the run and starts one with the new state after it has returned.
  s = c.SetState(3);
  EXPECT_FALSE(s.exited_ch.IsNull());
  EXPECT_TRUE(s.changed && s.was_running && s.running);
  EXPECT_TRUE(first.ctx.IsDone());
  EXPECT_EQ(probe.NextStart().state, 3);
  EXPECT_TRUE(s.exited_ch.Closed());

  // A routine that succeeded runs again after a change.
  probe.Finish(nullptr);
  EXPECT_FALSE(c.WaitExited(Background(), false));
  s = c.SetState(6);
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(s.was_running);
  EXPECT_EQ(probe.NextStart().state, 6);

  // The empty state stops the routine.
  s = c.SetState(0);
  EXPECT_TRUE(s.changed && s.was_running);
  EXPECT_FALSE(s.running);
  s.exited_ch.Wait();
  EXPECT_FALSE(c.WaitExited(Background(), true));
  EXPECT_FALSE(probe.overlapped);
}

TEST(StateRoutineContainer, WithoutEqualityEverySetIsAChange) {
  Probe probe;
  StateRoutineContainer<int> c = NewStateRoutineContainer<int>(nullptr);
  c.SetContext(Background(), false);
  c.SetStateRoutine(Fn(probe));
  c.SetState(5);
  base::context::Context first = probe.NextStart().ctx;
  StateUpdate s = c.SetState(5);
  EXPECT_TRUE(s.changed && s.was_running && s.running);
  EXPECT_TRUE(first.IsDone());
  EXPECT_EQ(probe.NextStart().state, 5);
  probe.Finish(nullptr);
  EXPECT_FALSE(c.WaitExited(Background(), false));
}

TEST(StateRoutineContainer, SwapValue) {
  Probe probe;
  StateRoutineContainer<int> c(&SameParity);
  c.SetContext(Background(), false);
  c.SetStateRoutine(Fn(probe));
  c.SetState(1);
  probe.NextStart();

  auto [same, u1] = c.SwapValue(nullptr);
  EXPECT_EQ(same, 1);
  EXPECT_FALSE(u1.changed || u1.was_running);
  EXPECT_TRUE(u1.running);  // the actual running flag
  auto [itself, u2] = c.SwapValue([](const int& v) { return v; });
  EXPECT_EQ(itself, 1);
  EXPECT_FALSE(u2.changed);
  EXPECT_TRUE(u2.running);

  // Different, but equal by the equality function: the stored state stays.
  auto [kept, u3] = c.SwapValue([](const int& v) { return v + 2; });
  EXPECT_EQ(kept, 1);
  EXPECT_FALSE(u3.changed || u3.was_running || u3.running);
  EXPECT_TRUE(u3.exited_ch.IsNull());

  auto [next, u4] = c.SwapValue([](const int& v) { return v + 1; });
  EXPECT_EQ(next, 2);
  EXPECT_TRUE(u4.changed && u4.was_running && u4.running);
  EXPECT_EQ(probe.NextStart().state, 2);
  probe.Finish(nullptr);
  EXPECT_FALSE(c.WaitExited(Background(), false));
}

// Stands in for a generated record.
struct Msg {
  int field = 0;
  bool EqualVT(const Msg& o) const { return field == o.field; }
};

TEST(StateRoutineContainer, RecordEquality) {
  auto c = NewStateRoutineContainerWithLoggerVT<std::shared_ptr<Msg>>(
      base::log::Logger(std::make_shared<base::log::MemorySink>()));
  auto first = std::make_shared<Msg>();
  EXPECT_TRUE(c.SetState(first).changed);  // absent -> empty record is a change
  EXPECT_FALSE(c.SetState(std::make_shared<Msg>()).changed);
  EXPECT_EQ(c.GetState(), first);
  EXPECT_TRUE(c.SetState(std::make_shared<Msg>(Msg{1})).changed);
  EXPECT_TRUE(c.SetState(nullptr).changed);
}

}  // namespace
}  // namespace util::routine
