#include "kiln/cli/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kiln/entrypoint/testing/testing.h"

namespace kiln::cli {
namespace {

using base::context::Background;
using kiln::entrypoint::testing::ScopedEnv;

// An application with a string flag fed by two variables, a list flag and a command with a bool
// flag; the command records what it saw.
struct Recorder {
  std::string path, level, seen_command;
  std::vector<std::string> files;
  bool json = false, path_set = false, ran = false, after = false;

  App Make() {
    App app;
    app.name = "p";
    app.usage = "p CLI";
    app.flags = {
        {"state-path", {"s"}, "state directory path", {"CLITEST_A", "CLITEST_B"}, "def"},
        {"log-level", {}, "log level", {}, "info"},
        {"log-file", {"log-files"}, "file logging spec", {"CLITEST_FILES"}, "",
         FlagKind::kStringList},
    };
    app.commands = {{"show", "show things", {{"json", {}, "json", {}, "", FlagKind::kBool}},
                     [this](const Invocation& inv) -> Error {
                       ran = true;
                       path = inv.app.String("state-path");
                       path_set = inv.app.IsSet("state-path");
                       level = inv.app.String("log-level");
                       files = inv.app.StringList("log-file");
                       json = inv.own.Bool("json");
                       inv.out << "shown";
                       return nullptr;
                     }}};
    app.before = [this](const Context&, const Values& v, std::string_view cmd) -> Error {
      seen_command = cmd;
      if (v.String("log-level") == "bad") return base::errors::New("bad level");
      return nullptr;
    };
    app.after = [this] { after = true; };
    return app;
  }
};

Error RunArgs(Recorder& r, std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), "prog");
  std::ostringstream o;
  Error err = r.Make().Run(Background(), args, o);
  if (out) *out = o.str();
  return err;
}

TEST(CliApp, FlagsFromArgumentsEnvironmentAndDefaults) {
  ScopedEnv a("CLITEST_A", std::nullopt), b("CLITEST_B", std::nullopt),
      files("CLITEST_FILES", std::nullopt);
  {
    Recorder r;
    std::string out;
    ASSERT_EQ(RunArgs(r, {"show"}, &out), nullptr);
    EXPECT_TRUE(r.ran && r.after);
    EXPECT_EQ(r.seen_command, "show");
    EXPECT_EQ(r.path, "def");
    EXPECT_FALSE(r.path_set);
    EXPECT_EQ(r.level, "info");
    EXPECT_TRUE(r.files.empty());
    EXPECT_FALSE(r.json);
    EXPECT_EQ(out, "shown");
  }
  {
    // The second variable feeds the flag when the first is unset; an empty first one wins.
    ScopedEnv b2("CLITEST_B", "from-b");
    Recorder r;
    ASSERT_EQ(RunArgs(r, {"show"}), nullptr);
    EXPECT_EQ(r.path, "from-b");
    EXPECT_TRUE(r.path_set);
    ScopedEnv a2("CLITEST_A", "");
    ASSERT_EQ(RunArgs(r, {"show"}), nullptr);
    EXPECT_EQ(r.path, "");
    EXPECT_TRUE(r.path_set);
    // The command line beats both.
    ASSERT_EQ(RunArgs(r, {"-s", "cli", "show", "--json"}), nullptr);
    EXPECT_EQ(r.path, "cli");
    EXPECT_TRUE(r.json);
  }
  {
    ScopedEnv f("CLITEST_FILES", "path=a,path=b");
    Recorder r;
    ASSERT_EQ(RunArgs(r, {"show"}), nullptr);
    EXPECT_EQ(r.files, (std::vector<std::string>{"path=a", "path=b"}));
    ASSERT_EQ(RunArgs(r, {"--log-file=x", "--log-files", "y", "--state-path=z", "show"}),
              nullptr);
    EXPECT_EQ(r.files, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r.path, "z");
  }
}

TEST(CliApp, Refusals) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope", "show"}, "flag provided but not defined: --nope"},
      {{"show", "--nope"}, "flag provided but not defined: --nope"},
      {{"--state-path"}, "flag needs an argument: --state-path"},
      {{"show", "--json=maybe"}, "invalid boolean value \"maybe\" for flag --json"},
      {{"other"}, "no such command: other"},
      {{"show", "extra"}, "unexpected argument: extra"},
      {{"--log-level", "bad", "show"}, "bad level"},
  };
  for (const auto& [args, want] : cases) {
    Recorder r;
    Error err = RunArgs(r, args);
    ASSERT_NE(err, nullptr) << want;
    EXPECT_EQ(err.Message(), want);
    EXPECT_FALSE(r.ran) << want;
    // The after-step undoes a before-step, also a failed one; nothing ran before a parse error.
    EXPECT_EQ(r.after, want == "bad level") << want;
  }
}

TEST(CliApp, HelpWritesTheUsageAndRunsNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"--help"},
                                        {"show", "-h"}}) {
    Recorder r;
    std::string out;
    ASSERT_EQ(RunArgs(r, args, &out), nullptr);
    EXPECT_FALSE(r.ran);
    EXPECT_NE(out.find(args.size() == 2 ? "show things" : "state directory path"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace kiln::cli
