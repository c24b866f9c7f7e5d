// The prepared pieces: SDL3 written once into the cache folder and loaded, the kill-on-close
// job, and the start-up tables and patterns.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/gameserver/gameserver.h"
#include "core/installation/bindings.h"
#include "core/localhost/localhost.h"
#include "core/modcall/modcall.h"
#include "core/runtimebundle/runtimebundle.h"
#include "core/sdl3/sdl3.h"
#include "core/serverperf/serverperf.h"
#include "core/steamclient/steamclient.h"
#include "core/testing/tempdir.h"
#include "pinward/controllers/sdl.h"
#include "pinward/fetch/fetch.h"

namespace core::sdl3 {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

std::string StubBytes() { return TempHome::Read(OST_SDL_STUB); }

TEST(Sdl3, WrittenOnceAndLoaded) {
  TempHome t;
  EXPECT_FALSE(Prepare());  // nothing embedded in this build: no error, nothing loaded
  std::string bytes = StubBytes();
  ASSERT_FALSE(bytes.empty());
  // Two preparations at once end with the same file, both loaded.
  std::string a, b;
  base::errors::Error ea, eb;
  std::thread other([&] { ea = PrepareFrom(bytes, &a); });
  eb = PrepareFrom(bytes, &b);
  other.join();
  EXPECT_FALSE(ea) << ea.Message();
  EXPECT_FALSE(eb) << eb.Message();
  EXPECT_EQ(a, b);
  EXPECT_EQ(TempHome::Read(a), bytes);
  EXPECT_EQ(fs::path(a).parent_path().filename().string().size(), 16u);
  EXPECT_NE(pinward::controllers::TheCache().lib(), nullptr);
  size_t files = std::distance(fs::directory_iterator(fs::path(a).parent_path()), fs::directory_iterator());
  EXPECT_EQ(files, 1u);  // no temporary file is left
  // A target left from an earlier run is used as it is.
  auto before = fs::last_write_time(a);
  EXPECT_FALSE(PrepareFrom(bytes, &a));
  EXPECT_EQ(fs::last_write_time(a), before);
}

TEST(Prepared, JobEndsItsProcessesWhenClosed) {
  auto child = platform::proc::Spawn({"/bin/sleep", "100000"}, platform::proc::Environ());
  ASSERT_TRUE(child);
  {
    localhost::Job job;
    ASSERT_FALSE(job.Assign(*child));
  }
  EXPECT_EQ(*platform::proc::Reap(*child), 128 + SIGKILL);
  EXPECT_TRUE(localhost::TheJob());
  EXPECT_EQ(*localhost::TheJob(), *localhost::TheJob());
}

TEST(Prepared, TablesAndPatterns) {
  EXPECT_EQ(installation::BindableKeys().size(), 51u);
  EXPECT_EQ(installation::BindableKeys().back(), "pad_0");
  EXPECT_TRUE(installation::KeptNames().count("panorama_debugger.cfg"));
  std::string name, block, value;
  EXPECT_TRUE(RE2::PartialMatch("\"Walk\" { \"key\" \"w\" }", installation::QuotedBlockPattern(), &name, &block));
  EXPECT_EQ(name, "Walk");
  EXPECT_TRUE(RE2::PartialMatch(block, installation::KeyValuePattern(), &value));
  EXPECT_EQ(value, "w");
  EXPECT_TRUE(RE2::PartialMatch("ToggleReplay x", installation::GameCommandPattern()));

  std::string ms, part, part_ms;
  EXPECT_TRUE(RE2::FullMatch("[srv] skipped 3 frames to repay slow ones; the slowest took 41.5 ms: x, the slowest physics at 30 ms; hottest y",
                             serverperf::SlowFramePattern(), &ms, &part, &part_ms));
  EXPECT_EQ(ms, "41.5");
  EXPECT_EQ(part, "physics");
  EXPECT_EQ(part_ms, "30");
  std::string pid, cmd;
  EXPECT_TRUE(RE2::FullMatch("-rw 42 a b ./server -port 1", gameserver::ProcessLinePattern(), &pid, &cmd));
  EXPECT_EQ(pid, "42");
  std::string state;
  EXPECT_TRUE(RE2::PartialMatch("GameAction [AppID 1422450, ActionID 7] : LaunchApp changed task to Running",
                                steamclient::LaunchTaskPattern(), &state));
  EXPECT_EQ(state, "Running");
  EXPECT_TRUE(RE2::FullMatch("libwasmtime.dll", runtimebundle::LibraryPattern()));
  EXPECT_TRUE(RE2::FullMatch("master-0123456789ab", pinward::fetch::MasterPattern()));
  const auto& contracts = modcall::Contracts();
  EXPECT_TRUE(contracts.at("PersistV1").Builtin);
  EXPECT_EQ(contracts.at("FreestyleRoutesV1").Methods.size(), 13u);
}

}  // namespace
}  // namespace core::sdl3
