// Process observation against child processes the test starts under the watched image names.
#include "core/steamclient/steamclient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "base/task/task.h"
#include "core/testing/tempdir.h"
#include "platform/proc/proc.h"

namespace core::steamclient {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using core::testing::TempHome;

// A child that sleeps until it is killed, started as the program `name`.
class Child {
 public:
  Child(const TempHome& t, const std::string& name) {
    std::string path = t.Path(name);
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    auto pid = proc::Spawn({path, "100000"}, proc::Environ());
    EXPECT_TRUE(pid);
    pid_ = pid.value_or(0);
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ == 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    EXPECT_TRUE(proc::Reap(pid_));
    pid_ = 0;
  }
  uint32_t pid() const { return pid_; }

 private:
  uint32_t pid_ = 0;
};

bool Running(uint32_t pid, std::string_view name) {
  bool found = false;
  EXPECT_FALSE(proc::Scan([&](uint32_t p, std::string_view n) { found = found || (p == pid && n == name); }));
  return found;
}

TEST(Processes, ImageNames) {
  TempHome t;
  Child game(t, "DeadLock.EXE"), near(t, "deadlock.ex"), longer(t, "xdeadlock.exe"), host(t, "pinward-host.exe");
  EXPECT_TRUE(Running(game.pid(), "deadlock.exe"));
  EXPECT_TRUE(Running(near.pid(), "deadlock.ex"));
  Observed o = ObserveProcesses();
  EXPECT_FALSE(o.err);
  EXPECT_TRUE(o.game);
  EXPECT_TRUE(o.host);
  EXPECT_TRUE(*GameStartedBefore(std::chrono::system_clock::now() + std::chrono::seconds(1)));
  EXPECT_FALSE(*GameStartedBefore(std::chrono::system_clock::now() - std::chrono::hours(24 * 365 * 30)));
  game.Kill();
  EXPECT_FALSE(ObserveProcesses().game);
  EXPECT_FALSE(*GameStartedBefore(std::chrono::system_clock::now()));
}

TEST(Processes, WaitGameExit) {
  TempHome t;
  Waited none = WaitGameExit(base::context::Background());
  EXPECT_FALSE(none.waited);
  EXPECT_FALSE(none.err);

  Child first(t, "deadlock.exe");
  {
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    std::promise<Waited> done;
    base::task::Start([&, ctx = ctx] { done.set_value(WaitGameExit(ctx)); });
    cancel();
    Waited w = done.get_future().get();
    EXPECT_TRUE(w.waited);
    EXPECT_EQ(w.err, base::context::Canceled());
  }
  // Two game processes: the wait ends after both have.
  Child second(t, "deadlock.exe");
  std::promise<Waited> done;
  base::task::Start([&] { done.set_value(WaitGameExit(base::context::Background())); });
  first.Kill();
  second.Kill();
  Waited w = done.get_future().get();
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(ObserveProcesses().game);
}

TEST(Processes, HandleOutlivesItsProcess) {
  TempHome t;
  Child c(t, "deadlock.exe");
  auto p = proc::Process::Open(c.pid());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->StartTime());
  EXPECT_FALSE(p->Signal(0));
  c.Kill();
  // The id may be taken by another process now; the handle never reaches it.
  EXPECT_EQ(p->Signal(SIGTERM), proc::ErrExited());
  EXPECT_EQ(p->StartTime().error(), proc::ErrExited());
  EXPECT_FALSE(p->Wait(base::context::Background()));
}

}  // namespace
}  // namespace core::steamclient
