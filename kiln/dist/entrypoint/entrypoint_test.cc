#include "kiln/dist/entrypoint/entrypoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kiln/dist/dist.h"
#include "kiln/entrypoint/testing/testing.h"

namespace kiln::dist::entrypoint {
namespace {

using base::context::Background;
namespace fs = std::filesystem;

using EntryEnv = kiln::entrypoint::testing::ScopedEnv;

struct EntryFixture {
  fs::path root =
      fs::temp_directory_path() / ("entrypoint-test-" + std::to_string(std::random_device{}()));
  EntryEnv state{"ENTRYTEST_STATE_PATH", root.string()};
  EntryEnv log_file{"KILN_LOG_FILE", std::nullopt};
  DistMeta meta;
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  EntryFixture() {
    meta.project_id = "entrytest";
    meta.platform_id = "desktop/linux/amd64";
    meta.dist_object_key = "dist";
  }
  ~EntryFixture() { fs::remove_all(root); }

  std::shared_ptr<const AssetFS> Assets(std::map<std::string, std::string_view, std::less<>> f) {
    return std::make_shared<MemoryAssetFS>(std::move(f));
  }
  DistBusHook Hook(std::string name, std::function<void(const std::shared_ptr<DistBus>&)> also) {
    return [this, name,
            also](const std::shared_ptr<DistBus>& d) -> Result<std::vector<std::function<void()>>> {
      log->push_back(name);
      if (also) also(d);
      auto l = log;
      return std::vector<std::function<void()>>{[l, name] { l->push_back(name + " released"); }};
    };
  }
};

TEST(EntryPoint, RunEndsOnCancelAndReleasesInOrder) {
  EntryFixture f;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::vector<DistBusHook> early = {f.Hook("early", nullptr)};
  std::vector<DistBusHook> late = {
      f.Hook("late1", nullptr),
      f.Hook("late2", [cancel = cancel](const std::shared_ptr<DistBus>& d) {
        EXPECT_NE(d->GetVolume(), nullptr);
        cancel();
      })};
  Error err =
      entrypoint::Run(ctx, base::log::Logger(f.sink), &f.meta, f.Assets({}), nullptr, early, late);
  EXPECT_EQ(err, base::context::Canceled());
  EXPECT_EQ(*f.log, (std::vector<std::string>{"early", "late1", "late2", "late2 released",
                                              "late1 released", "early released"}));
  EXPECT_TRUE(fs::exists(f.root / "state.q9fern"));
}

TEST(EntryPoint, RunFailures) {
  EntryFixture f;
  DistMeta bad = f.meta;
  bad.project_id = "Bad";
  Error invalid =
      entrypoint::Run(Background(), base::log::Logger(f.sink), &bad, f.Assets({}), nullptr, {}, {});
  EXPECT_TRUE(invalid.Message().starts_with("dist_meta: project_id: ")) << invalid.Message();

  Error garbled = entrypoint::Run(Background(), base::log::Logger(f.sink), &f.meta,
                                  f.Assets({{"config-set.bin", "\xff\xff\xff"}}), nullptr, {}, {});
  EXPECT_TRUE(garbled) << "an undecodable configuration set fails";
  EXPECT_FALSE(garbled.Message().starts_with("unable to initialize"));

  DistBusHook failing =
      [](const std::shared_ptr<DistBus>&) -> Result<std::vector<std::function<void()>>> {
    return base::errors::Fail(base::errors::New("early hook broke"));
  };
  Error init = entrypoint::Run(Background(), base::log::Logger(f.sink), &f.meta, f.Assets({}),
                               nullptr, {failing}, {});
  EXPECT_EQ(init.Message(), "unable to initialize: early hook broke");

  DistBusHook late_fail =
      [](const std::shared_ptr<DistBus>&) -> Result<std::vector<std::function<void()>>> {
    return base::errors::Fail(base::errors::New("late hook broke"));
  };
  Error late = entrypoint::Run(Background(), base::log::Logger(f.sink), &f.meta,
                               f.Assets({{"config-set.bin", ""}}), nullptr,
                               {f.Hook("early", nullptr)}, {f.Hook("first", nullptr), late_fail});
  EXPECT_EQ(late.Message(), "late hook broke");
  EXPECT_EQ(*f.log,
            (std::vector<std::string>{"early", "first", "first released", "early released"}));
}

std::string RecordText(const DistMeta& m) { return *MarshalDistMetaB58(m); }

TEST(EntryPoint, MainExitStatus) {
  EntryFixture f;
  Composition ok;
  ok.NativeAction = [](const Context&, const base::log::Logger&) { return Error(); };
  EXPECT_EQ(
      MainWithRunner("0not-base58", util::logfile::LogLevel::kWarn, f.Assets({}), ok, nullptr), 1);
  EXPECT_EQ(
      MainWithRunner(RecordText(f.meta), util::logfile::LogLevel::kWarn, f.Assets({}), ok, nullptr),
      0);

  // A log file spec that does not parse is only warned about.
  EntryEnv broken("KILN_LOG_FILE", "level=loud;path=x.log");
  bool ran = false;
  Composition action;
  action.NativeAction = [&ran](const Context&, const base::log::Logger&) {
    ran = true;
    return Error(base::context::Canceled());
  };
  EXPECT_EQ(MainWithRunner(RecordText(f.meta), util::logfile::LogLevel::kWarn, f.Assets({}), action,
                           nullptr),
            0);
  EXPECT_TRUE(ran);
}

// With command builders the process runs the command-line mode when it has arguments, and the
// service mode without them; a failing command gives exit status 1.
TEST(EntryPoint, CommandLineModeNeedsCommandsAndArguments) {
  EntryFixture f;
  std::vector<std::string> ran;
  Composition comp;
  comp.NativeAction = [&ran](const Context&, const base::log::Logger&) {
    ran.push_back("service");
    return Error();
  };
  comp.Commands = {[&ran](const DistGetter&) {
    return std::vector<kiln::cli::Command>{
        {"ok", "", {}, [&ran](const kiln::cli::Invocation&) -> Error {
           ran.push_back("ok");
           return nullptr;
         }},
        {"fail", "", {}, [&ran](const kiln::cli::Invocation&) -> Error {
           ran.push_back("fail");
           return base::errors::New("command failed");
         }}};
  }};
  const auto level = util::logfile::LogLevel::kWarn;
  const std::string text = RecordText(f.meta);
  EXPECT_EQ(MainWithRunner(text, level, f.Assets({}), comp, nullptr, {}), 0);
  std::vector<std::string> only_program = {"prog"};
  EXPECT_EQ(MainWithRunner(text, level, f.Assets({}), comp, nullptr, only_program), 0);
  std::vector<std::string> ok = {"prog", "ok"}, fail = {"prog", "fail"};
  EXPECT_EQ(MainWithRunner(text, level, f.Assets({}), comp, nullptr, ok), 0);
  EXPECT_EQ(MainWithRunner(text, level, f.Assets({}), comp, nullptr, fail), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"service", "service", "ok", "fail"}));
  // Without command builders arguments change nothing.
  Composition plain;
  plain.NativeAction = comp.NativeAction;
  EXPECT_EQ(MainWithRunner(text, level, f.Assets({}), plain, nullptr, fail), 0);
  EXPECT_EQ(ran.back(), "service");
}

// Before the process ends with a fatal error, every queued entry reaches the log file.
TEST(EntryPoint, FatalExitFlushesTheLogFile) {
  EntryFixture f;
  fs::path file = f.root / "flush.log";
  EntryEnv spec("KILN_LOG_FILE", "level=info;path=" + file.string());
  Composition storm;
  storm.NativeAction = [](const Context&, const base::log::Logger& le) {
    for (int i = 0; i < 2000; ++i) le.WithField("n", i).Info("storm");
    return base::errors::New("broken beyond repair");
  };
  EXPECT_EQ(MainWithRunner(RecordText(f.meta), util::logfile::LogLevel::kWarn, f.Assets({}), storm,
                           nullptr),
            1);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string s = text.str();
  EXPECT_EQ(static_cast<int>(std::count(s.begin(), s.end(), '\n')), 2001);
  EXPECT_NE(s.find("n=1999"), std::string::npos);
  EXPECT_NE(s.find("msg=\"exiting with fatal error\""), std::string::npos);
  EXPECT_NE(s.find("error=\"broken beyond repair\""), std::string::npos);
}

TEST(EntryPoint, RunnerGetsTheNativeRun) {
  EntryFixture f;
  Composition comp;
  bool hook_ran = false;
  Runner runner = [&](const Context& ctx, const base::log::Logger&, const NativeRun& run) {
    auto [inner, cancel] = base::context::WithCancel(ctx);
    DistBusHook late =
        [&hook_ran, cancel = cancel](
            const std::shared_ptr<DistBus>&) -> Result<std::vector<std::function<void()>>> {
      hook_ran = true;
      cancel();
      return std::vector<std::function<void()>>{};
    };
    return run(inner, {}, {late});
  };
  EXPECT_EQ(MainWithRunner(RecordText(f.meta), util::logfile::LogLevel::kWarn, f.Assets({}), comp,
                           runner),
            0);
  EXPECT_TRUE(hook_ran);
}

}  // namespace
}  // namespace kiln::dist::entrypoint
