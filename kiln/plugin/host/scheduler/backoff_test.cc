#include "kiln/plugin/host/scheduler/backoff.h"

#include <gtest/gtest.h>

#include "kiln/plugin/host/scheduler/config.h"

namespace kiln::plugin::host::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The multiplier is a single-precision number, so delays are compared to the millisecond.
milliseconds Next(RestartBackoff& bo) {
  return std::chrono::round<milliseconds>(bo.NextBackOff());
}

RestartBackoff ExecBackoff(const Config& c, std::chrono::steady_clock::time_point* now) {
  auto rec = BuildExecBackoff(c);
  return RestartBackoff(util::backoff::Construct(&rec, [now] { return *now; }));
}

TEST(RestartBackoff, DefaultSequenceAndLongRunReset) {
  std::chrono::steady_clock::time_point now{};
  Config c;
  auto bo = ExecBackoff(c, &now);
  EXPECT_EQ(Next(bo), milliseconds(800));
  EXPECT_EQ(Next(bo), milliseconds(1440));
  EXPECT_EQ(Next(bo), milliseconds(2592));

  // A run just short of the reset leaves the sequence growing.
  now += seconds(299);
  bo.OnAdmittedRunEnded(seconds(299));
  EXPECT_GT(Next(bo), milliseconds(2592));

  // A run of 300 s starts the sequence again.
  now += seconds(300);
  bo.OnAdmittedRunEnded(seconds(300));
  EXPECT_EQ(Next(bo), milliseconds(800));
}

TEST(RestartBackoff, CapAndConstantAndTimeLimit) {
  std::chrono::steady_clock::time_point now{};
  Config c;
  auto bo = ExecBackoff(c, &now);
  std::chrono::nanoseconds last{};
  for (int i = 0; i < 40; ++i) last = bo.NextBackOff();
  EXPECT_EQ(std::chrono::round<milliseconds>(last), milliseconds(300000));

  Config k;
  k.exec_backoff = util::backoff::Backoff();
  k.exec_backoff->backoff_kind = util::backoff::BackoffKind_CONSTANT;
  k.exec_backoff->constant = util::backoff::Constant();
  k.exec_backoff->constant->interval = 2000;
  auto cb = ExecBackoff(k, &now);
  EXPECT_EQ(Next(cb), milliseconds(2000));
  cb.OnAdmittedRunEnded(seconds(400));
  EXPECT_EQ(Next(cb), milliseconds(2000));

  Config t;
  t.exec_backoff = util::backoff::Backoff();
  t.exec_backoff->exponential = util::backoff::Exponential();
  t.exec_backoff->exponential->max_elapsed_time = 5000;
  auto tb = ExecBackoff(t, &now);
  EXPECT_EQ(Next(tb), milliseconds(800));
  now += seconds(6);
  EXPECT_EQ(tb.NextBackOff(), util::backoff::kStop);
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
