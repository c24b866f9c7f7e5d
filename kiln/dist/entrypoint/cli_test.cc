#include "kiln/dist/entrypoint/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/testing/tempdir.h"
#include "kiln/entrypoint/testing/testing.h"

namespace kiln::dist::entrypoint {
namespace {

namespace fs = std::filesystem;
using kiln::entrypoint::testing::ScopedEnv;
using logfile = ::kiln::util::logfile::LogLevel;

// A project "clitest" whose storage root is a fresh folder; the variables that could reach the
// application are cleared for the test.
struct CliFixture {
  base::testing::TempDir dir{"ost-cli"};
  std::string root = dir.Path("root");
  ScopedEnv state{"CLITEST_STATE_PATH", root};
  ScopedEnv data{"CLITEST_DATA_DIR", std::nullopt};
  ScopedEnv kiln_state{"KILN_STATE_PATH", std::nullopt};
  ScopedEnv level{"CLITEST_LOG_LEVEL", std::nullopt};
  ScopedEnv kiln_level{"KILN_LOG_LEVEL", std::nullopt};
  ScopedEnv files{"KILN_LOG_FILE", std::nullopt};
  DistMeta meta;
  std::shared_ptr<MemoryAssetFS> assets =
      std::make_shared<MemoryAssetFS>(std::map<std::string, std::string_view, std::less<>>{});
  Composition comp;

  CliFixture() {
    meta.project_id = "clitest";
    meta.platform_id = "desktop/linux/amd64";
    meta.entrypoint_role = "desktop";
    meta.startup_plugins = {"a", "b"};
    meta.manifest_id = "m";
    meta.manifest_rev = 18446744073709551615ull;
  }

  Error Run(std::vector<std::string> args, std::string* out = nullptr,
            logfile level = logfile::kInfo, const DistMeta* m = nullptr) {
    args.insert(args.begin(), "prog");
    std::ostringstream o;
    Error err = RunCliMain(m ? m : &meta, level, assets, comp, args, o);
    if (out) *out = o.str();
    return err;
  }
};

TEST(CliMain, VersionNeedsNothingElse) {
  CliFixture f;
  std::string out;
  ASSERT_EQ(f.Run({"version"}, &out), nullptr);
  EXPECT_EQ(out, "clitest desktop\n");
  ASSERT_EQ(f.Run({"version", "--json"}, &out), nullptr);
  EXPECT_EQ(out,
            "{\"schemaVersion\":1,\"projectId\":\"clitest\",\"entrypointRole\":\"desktop\","
            "\"channelKey\":\"\",\"platformId\":\"desktop/linux/amd64\",\"startupPlugins\":[\"a\","
            "\"b\"],\"manifest\":{\"manifestId\":\"m\",\"rev\":18446744073709551615}}\n");
  DistMeta empty;
  ASSERT_EQ(f.Run({"version", "--json"}, &out, logfile::kInfo, &empty), nullptr);
  EXPECT_EQ(out,
            "{\"schemaVersion\":1,\"projectId\":\"\",\"entrypointRole\":\"\",\"channelKey\":\"\","
            "\"platformId\":\"\",\"startupPlugins\":[],\"manifest\":{\"manifestId\":\"\",\"rev\":"
            "0}}\n");
  // Not even an unusable default level or a broken log-file value stops "version".
  ASSERT_EQ(f.Run({"--log-file", "nonsense", "version"}, &out, static_cast<logfile>(9)), nullptr);
  EXPECT_FALSE(fs::exists(f.root)) << "no state folder for version";
}

// A command that asks for the distribution twice, records what it saw and whether the
// distribution was still running afterwards.
struct DistCommand {
  int calls = 0;
  bool same = false, had_world = false;
  Context seen_ctx;
  BuildCommandsFunc Builder() {
    return [this](const DistGetter& get) {
      return std::vector<kiln::cli::Command>{
          {"dist", "use the distribution", {}, [this, get](const kiln::cli::Invocation&) -> Error {
             calls++;
             auto a = get();
             auto b = get();
             if (!a) return base::errors::New("no distribution");
             same = a == b;
             had_world = a->GetWorldEngine() != nullptr && !a->GetWorldEngineID().empty();
             seen_ctx = a->GetContext();
             return nullptr;
           }}};
    };
  }
};

TEST(CliMain, CommandsBuildTheDistributionOnceAndReleaseItAfter) {
  CliFixture f;
  DistCommand cmd;
  f.comp.Commands = {nullptr, cmd.Builder()};
  ASSERT_EQ(f.Run({"dist"}), nullptr);
  EXPECT_EQ(cmd.calls, 1);
  EXPECT_TRUE(cmd.same);
  EXPECT_TRUE(cmd.had_world);
  EXPECT_TRUE(cmd.seen_ctx.IsDone()) << "released after the command";
  EXPECT_TRUE(fs::exists(fs::path(f.root) / "state.q9fern"));
  // Without --log-file the automatic log file is made under the storage root.
  EXPECT_TRUE(fs::exists(fs::path(f.root) / "logs"));
}

TEST(CliMain, BeforeStepFailures) {
  CliFixture f;
  DistCommand cmd;
  f.comp.Commands = {cmd.Builder()};
  // The default level's name is "unknown" for a number outside 0 to 6.
  Error err = f.Run({"dist"}, nullptr, static_cast<logfile>(9));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "not a valid log level: \"unknown\"");
  EXPECT_EQ(f.Run({"--log-level", "debug", "dist"}, nullptr, static_cast<logfile>(9)), nullptr);
  {
    ScopedEnv lvl("CLITEST_LOG_LEVEL", "warn");
    EXPECT_EQ(f.Run({"dist"}, nullptr, static_cast<logfile>(9)), nullptr);
  }
  // A log-file value that does not parse fails the command (the service mode only warns).
  EXPECT_NE(f.Run({"--log-file", "level=loud;path=x.log", "dist"}), nullptr);
  EXPECT_EQ(cmd.calls, 2);
}

TEST(CliMain, AnAttachedLogFileReplacesTheAutomaticOne) {
  CliFixture f;
  DistCommand cmd;
  f.comp.Commands = {cmd.Builder()};
  std::string log = f.dir.Path("cli.log");
  ASSERT_EQ(f.Run({"--log-file", "path=" + log, "dist"}), nullptr);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(fs::path(f.root) / "logs"));
}

}  // namespace
}  // namespace kiln::dist::entrypoint
