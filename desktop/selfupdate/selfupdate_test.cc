// The relays in a temporary install folder: an update that replaces the installed copy and
// starts it, refused targets, a removal, and the pieces they are made of.
#include "desktop/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/tempdir.h"
#include "platform/proc/proc.h"

extern char** environ;

namespace desktop::selfupdate {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

struct ChainResult {
  std::string out;
  int code = -1;
};

// Starts argv with env and standard output on a pipe; reads until every process of the chain
// (the program and the relays it starts) has closed it, then reaps the program.
ChainResult RunChain(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ChainResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) != 0;) {
    if (n < 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  r.code = platform::proc::Reap(static_cast<uint32_t>(pid)).value_or(-1);
  return r;
}

std::vector<std::string> EnvWith(std::vector<std::string> extra) {
  auto env = rawUpdateEnv({}, {kRelayTarget, kRelayParentPid, kRelayCleanup, kRemoveTargets});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::copy_file(OST_RELAY_HELPER, exe_);
  }
  TempHome t_;
  std::string install_ = t_.Path("install");
  std::string exe_ = install_ + "/ostravine";
};

TEST_F(Relays, UpdateReplacesTheInstalledCopyAndStartsIt) {
  // The staged update: the same program with bytes of its own at the end.
  std::string staged = t_.Path("staged.bin");
  fs::copy_file(OST_RELAY_HELPER, staged);
  std::ofstream(staged, std::ios::app | std::ios::binary) << "release 2";
  std::string want = t_.Path("want.bin");
  fs::copy_file(staged, want);

  ChainResult r = RunChain({exe_, "apply", staged}, EnvWith({kRelayParentFd + std::string("=3")}));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "started mark=1 cleanup=unset args=report,after-update\n");
  EXPECT_TRUE(Same(exe_, want));
  EXPECT_FALSE(TempHome::Exists(staged));
  EXPECT_FALSE(TempHome::Exists(exe_ + ".tmp"));
  EXPECT_FALSE(TempHome::Exists(exe_ + ".copying"));
}

TEST_F(Relays, RelayRefusesAnyOtherTarget) {
  std::string other = t_.Path("victim");
  TempHome::Write(other, "precious");
  fs::copy_file(exe_, exe_ + ".tmp");
  ChainResult r = RunChain({exe_ + ".tmp"}, EnvWith({kRelayTarget + ("=" + other)}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(TempHome::Read(other), "precious");
  // A parent id that cannot be one fails before anything is touched.
  for (const char* pid : {"0", "abc"}) {
    ChainResult bad = RunChain({exe_ + ".tmp"}, EnvWith({kRelayTarget + ("=" + exe_), kRelayParentPid + ("=" + std::string(pid))}));
    EXPECT_EQ(bad.code, 1) << pid;
  }
  EXPECT_TRUE(Same(exe_, OST_RELAY_HELPER));
}

TEST_F(Relays, Removal) {
  std::string outside = t_.Path("elsewhere/file");
  TempHome::Write(outside, "keep");
  TempHome::Write(exe_ + ".old", "old");
  std::vector<std::string> env = EnvWith({"TMPDIR=" + t_.root(), "OST_TEST_INSTALL_DIR=" + install_});
  ChainResult refused = RunChain({exe_, "remove", exe_, outside}, env);
  EXPECT_EQ(refused.code, 0);
  EXPECT_NE(refused.out.find("removal failed: refusing to remove " + outside), std::string::npos) << refused.out;
  EXPECT_EQ(TempHome::Read(outside), "keep");
  EXPECT_TRUE(TempHome::Exists(exe_));

  ChainResult r = RunChain({exe_, "remove", exe_ + ".old", exe_}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed " + exe_ + ".old ok\nremoved " + exe_ + " ok\n");
  EXPECT_FALSE(TempHome::Exists(exe_));
  // Neither relay's own file is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(t_.root())) {
    EXPECT_EQ(e.path().filename().string().rfind("ostravine-remove-", 0), std::string::npos) << e.path();
  }
}

TEST(SelfUpdate, Pieces) {
  TempHome t;
  auto env = rawUpdateEnv({{kRelayCleanup, "/x.tmp"}}, {kRelayTarget});
  int cleanup = 0;
  for (const auto& e : env) {
    if (e.rfind(std::string(kRelayCleanup) + "=", 0) == 0) cleanup++;
    EXPECT_NE(e.rfind(std::string(kRelayTarget) + "=", 0), 0u);
  }
  EXPECT_EQ(cleanup, 1);

  std::string a = TempHome::Write(t.Path("a"), "same"), b = TempHome::Write(t.Path("b"), "same");
  std::string c = TempHome::Write(t.Path("c"), "other");
  EXPECT_TRUE(Same(a, a));
  EXPECT_TRUE(Same(a, b));
  EXPECT_FALSE(Same(a, c));
  EXPECT_FALSE(Same(a, t.Path("missing")));
  TempHome::Write(t.Path("Bundle.app/Contents/MacOS/a"), "same");
  EXPECT_TRUE(Same(a, t.Path("Bundle.app")));

  ASSERT_FALSE(copyFileMode(c, t.Path("dest"), 0755));
  EXPECT_EQ(TempHome::Read(t.Path("dest")), "other");
  EXPECT_EQ(fs::status(t.Path("dest")).permissions(), fs::perms(0755));
  EXPECT_FALSE(TempHome::Exists(t.Path("dest.copying")));
  base::errors::Error missing = copyFileMode(t.Path("none"), t.Path("dest"), 0755);
  EXPECT_EQ(missing.Message().rfind("open source: ", 0), 0u) << missing.Message();
  EXPECT_EQ(TempHome::Read(t.Path("dest")), "other");

  EXPECT_FALSE(RemoveExecutable(t.Path("none")));
  EXPECT_FALSE(RemoveExecutable(a));
  EXPECT_FALSE(TempHome::Exists(a));

  // A parent that has exited is no reason to wait.
  auto child = platform::proc::Spawn({"/bin/true"}, platform::proc::Environ());
  ASSERT_TRUE(child);
  ASSERT_TRUE(platform::proc::Reap(*child));
  t.Set(kRelayParentPid, std::to_string(*child));
  EXPECT_FALSE(waitRawUpdateRelayParent());
  t.Set(kRelayParentPid, "0");
  EXPECT_EQ(waitRawUpdateRelayParent().Message(), "relay parent pid must be positive");
  t.Set(kRelayParentPid, "abc");
  EXPECT_EQ(waitRawUpdateRelayParent().Message(), "parse relay parent pid: \"abc\" is not a decimal process id");
  t.Set(kRelayParentPid, "");
  EXPECT_FALSE(waitRawUpdateRelayParent());
  // Not a removal relay: nothing happens.
  EXPECT_FALSE(RunRemoval([](const std::vector<std::string>&) { ADD_FAILURE(); }, "/"));
}

}  // namespace
}  // namespace desktop::selfupdate
