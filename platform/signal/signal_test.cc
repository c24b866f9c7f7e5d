#include "platform/signal/signal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace platform::signal {
namespace {

TEST(Signal, InterruptCancelsAndStopEnds) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignalContext sc = NotifyContext(base::context::Background(), true);
    EXPECT_FALSE(sc.ctx.IsDone());
    ::raise(sig);
    sc.ctx.Done().Wait();
    EXPECT_EQ(sc.ctx.Err(), base::context::Canceled());
    sc.stop();
    sc.stop();
  }
  SignalContext quiet = NotifyContext(base::context::Background(), false);
  quiet.stop();
  EXPECT_TRUE(quiet.ctx.IsDone());
}

}  // namespace
}  // namespace platform::signal
