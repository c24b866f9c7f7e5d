#include "kiln/util/logfile/logfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kiln/entrypoint/testing/testing.h"

namespace kiln::util::logfile {
namespace {

namespace fs = std::filesystem;
namespace testing_dir = kiln::entrypoint::testing;

// Keeps everything written; Write blocks while the gate is shut.
class GatedWriter final : public LogWriter {
 public:
  Error Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    text_ += bytes;
    ++writes_;
    return nullptr;
  }
  bool Closable() const override { return true; }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return nullptr;
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool closed_ = false;
  size_t writes_ = 0;
  std::string text_;
};

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// A variable set (a null value unsets it) for one test.
class LogEnv : public kiln::entrypoint::testing::ScopedEnv {
 public:
  LogEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
};

TEST(LogLevels, ParseAndName) {
  const std::pair<std::string, LogLevel> ok[] = {
      {"panic", LogLevel::kPanic}, {"FATAL", LogLevel::kFatal},  {"Error", LogLevel::kError},
      {"warn", LogLevel::kWarn},   {"warning", LogLevel::kWarn}, {"info", LogLevel::kInfo},
      {"DeBuG", LogLevel::kDebug}, {"trace", LogLevel::kTrace},
  };
  for (const auto& [text, level] : ok) {
    auto parsed = ParseLogLevel(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  EXPECT_EQ(ParseLogLevel("loud").error().Message(), "not a valid log level: \"loud\"");
  EXPECT_FALSE(ParseLogLevel(""));
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "warning");
  EXPECT_EQ(LogLevelName(LogLevel(9)), "unknown");

  LogEnv a("TESTPROJ_LOG_LEVEL", " loud ");
  LogEnv b("KILN_LOG_LEVEL", " Debug ");
  EXPECT_EQ(ResolveLogLevel({"TESTPROJ_LOG_LEVEL", "KILN_LOG_LEVEL"}, LogLevel::kWarn),
            LogLevel::kDebug);
  LogEnv c("KILN_LOG_LEVEL", "");
  EXPECT_EQ(ResolveLogLevel({"TESTPROJ_LOG_LEVEL", "KILN_LOG_LEVEL"}, LogLevel::kWarn),
            LogLevel::kWarn);
}

TEST(LogFileSpec, Parse) {
  Clock::time_point now = LocalTime(2026, 1, 4, 9, 3, 5);
  struct Case {
    std::string text;
    std::string want_err;  // empty: parses
    LogLevel level = LogLevel::kDebug;
    std::string format = "text";
    std::string path;
  };
  const Case cases[] = {
      {"/var/x-{ts}.log", "", LogLevel::kDebug, "text", "/var/x-20260104-090305.log"},
      {"level=info;format=json;path=/tmp/a.log", "", LogLevel::kInfo, "json", "/tmp/a.log"},
      {"format=json;level=INFO;/tmp/a.log", "", LogLevel::kInfo, "json", "/tmp/a.log"},
      {" level = info ; format = json ; path = /tmp/a.log ", "", LogLevel::kInfo, "json",
       "/tmp/a.log"},
      {"path=/a=b.log;level=warn;level=trace", "", LogLevel::kTrace, "text", "/a=b.log"},
      {"level=info;;path=a.log;", "", LogLevel::kInfo, "text", "a.log"},
      {"level=loud;path=a.log", "invalid level \"loud\": not a valid log level: \"loud\"",
       LogLevel::kDebug, "text", ""},
      {"format=xml;path=a.log", "invalid format \"xml\": must be \"text\" or \"json\"",
       LogLevel::kDebug, "text", ""},
      {"Path=a.log", "unknown key \"Path\"", LogLevel::kDebug, "text", ""},
      {"a.log;level=info", "invalid field \"a.log\": missing '='", LogLevel::kDebug, "text", ""},
      {"level=info", "missing path in log file spec", LogLevel::kDebug, "text", ""},
      {";", "missing path in log file spec", LogLevel::kDebug, "text", ""},
      {"path=", "missing path in log file spec", LogLevel::kDebug, "text", ""},
      {"  ", "empty log file spec", LogLevel::kDebug, "text", ""},
      {"none", "log file disabled", LogLevel::kDebug, "text", ""},
  };
  for (const Case& c : cases) {
    auto spec = ParseLogFileSpec(c.text, now);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(spec) << c.text;
      EXPECT_EQ(spec.error().Message(), c.want_err) << c.text;
      continue;
    }
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().Message();
    EXPECT_EQ(spec->level, c.level) << c.text;
    EXPECT_EQ(spec->format, c.format) << c.text;
    EXPECT_EQ(spec->path, c.path) << c.text;
  }
  EXPECT_EQ(ParseLogFileSpec("none", now).error(), ErrLogFileDisabled());

  auto list = ParseLogFileSpecs({"none", "a.log", "level=info;b.log"}, now);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].path, "b.log");
  auto broken = ParseLogFileSpecs({"a.log", "", "b.log"}, now);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "empty log file spec");
}

TEST(LogFileSpec, Templates) {
  Clock::time_point now = LocalTime(2026, 1, 4, 9, 3, 5);
  EXPECT_EQ(ExpandTemplate("{YYYY}/{MM}/{DD}/{HH}{mm}{ss}.log", now), "2026/01/04/090305.log");
  EXPECT_EQ(ExpandTemplate("{ts}", now), "20260104-090305");
  EXPECT_EQ(ExpandTemplate("{ts}-{ts}{x}{", now), "20260104-090305-20260104-090305{x}{");
}

TEST(LogFiles, Retention) {
  const std::tuple<std::string, int, bool> cases[] = {
      {"3", 3, false}, {" 3 ", 3, false}, {"0", 7, false}, {"-2", 7, false},
      {"", 7, false},  {"abc", 7, true},  {"3d", 7, true},
  };
  for (const auto& [value, days, warns] : cases) {
    Retention r = ResolveRetention("OSTRAVINE_LOG_RETENTION_DAYS", value);
    EXPECT_EQ(r.duration, std::chrono::hours(24 * days)) << value;
    EXPECT_EQ(!r.warning.empty(), warns) << value;
  }
  EXPECT_EQ(ResolveRetention("OSTRAVINE_LOG_RETENTION_DAYS", "abc").warning,
            "OSTRAVINE_LOG_RETENTION_DAYS=\"abc\" is not a non-negative integer; using default "
            "retention");
}

TEST(LogFiles, PruneKeepsNewestAndSkipsOthers) {
  std::string dir = testing_dir::MakeTestDir("logfile-test");
  Clock::time_point now = Clock::now();
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir + "/" + name) << "x";
    fs::last_write_time(dir + "/" + name, std::chrono::file_clock::from_sys(now - age));
  };
  for (int i = 0; i < 12; ++i) touch("f" + std::to_string(i) + ".log", std::chrono::hours(i));
  touch("UPPER.LOG", std::chrono::hours(500));
  touch("notes.txt", std::chrono::hours(500));
  fs::create_directory(dir + "/folder.log");

  PruneResult r = PruneOldLogs(dir, std::chrono::hours(24 * 7), 8, now);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.deleted, 4u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(fs::exists(dir + "/f" + std::to_string(i) + ".log"), i < 8) << i;
  }
  EXPECT_TRUE(fs::exists(dir + "/UPPER.LOG"));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder.log"));

  // Age alone: files older than the maximum go even below the count.
  r = PruneOldLogs(dir, std::chrono::hours(5) + std::chrono::minutes(30), 8, now);
  EXPECT_EQ(r.deleted, 2u);  // f6 and f7
  EXPECT_TRUE(fs::exists(dir + "/f5.log"));

  r = PruneOldLogs(dir + "/missing", std::chrono::hours(1), 8, now);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.deleted, 0u);
  fs::remove_all(dir);
}

TEST(FileHook, CloseWritesEverythingQueuedThenDrops) {
  auto w = std::make_shared<GatedWriter>();
  w->SetOpen(false);
  auto hook = FileHook::New(w, LogLevel::kDebug, "json");
  for (int i = 0; i < 50; ++i) {
    hook->Fire(LogEntry{Clock::now(), LogLevel::kInfo, "entry " + std::to_string(i), {}});
  }
  w->SetOpen(true);
  EXPECT_FALSE(hook->Close());
  EXPECT_TRUE(w->Closed());
  hook->Fire(LogEntry{Clock::now(), LogLevel::kInfo, "late", {}});
  EXPECT_FALSE(hook->Close());
  std::vector<std::string> lines = LogLines(w->Text());
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_NE(lines[49].find("\"msg\":\"entry 49\""), std::string::npos) << lines[49];
  EXPECT_EQ(w->Text().find("late"), std::string::npos);
}

// A storm of entries against a stalled disk: against a model of what was fired, every entry
// either reaches the file in order or is counted by a drop notice, the queue never holds more
// than its bound, and the newest entries are always kept.
TEST(FileHook, BoundedQueueAgainstModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    const size_t bound = 1 + rng() % 16;
    auto w = std::make_shared<GatedWriter>();
    auto hook = FileHook::New(w, LogLevel::kDebug, "text", bound);
    int fired = 0;
    const int steps = 20 + static_cast<int>(rng() % 40);
    for (int s = 0; s < steps; ++s) {
      switch (rng() % 3) {
        case 0:
          w->SetOpen(false);
          break;
        case 1:
          w->SetOpen(true);
          break;
        default:
          for (int n = static_cast<int>(rng() % 30); n > 0; --n) {
            hook->Fire(LogEntry{Clock::now(), LogLevel::kInfo, "e" + std::to_string(fired++), {}});
          }
      }
    }
    w->SetOpen(true);
    ASSERT_FALSE(hook->Close());

    int written = 0, dropped = 0, last = -1;
    for (const std::string& line : LogLines(w->Text())) {
      size_t at = line.find("msg=e");
      if (at != std::string::npos) {
        int n = std::stoi(line.substr(at + 5));
        EXPECT_GT(n, last) << "out of order in round " << round;
        last = n;
        ++written;
        continue;
      }
      size_t d = line.find("dropped=");
      ASSERT_NE(d, std::string::npos) << line;
      dropped += std::stoi(line.substr(d + 8));
    }
    EXPECT_EQ(written + dropped, fired) << "round " << round;
    // The last `bound` entries were queued when Close began: none of them may be lost.
    if (fired > 0) {
      EXPECT_EQ(last, fired - 1) << "round " << round;
    }
    EXPECT_GE(written, std::min<int>(fired, static_cast<int>(bound)));
  }
}

// Large entries against a stalled disk: the queue holds at most its byte bound (and the newest
// entry), the rest is counted by a drop notice.
TEST(FileHook, QueueBoundedInBytes) {
  auto w = std::make_shared<GatedWriter>();
  w->SetOpen(false);
  const std::string kilobyte(1024, 'x');
  auto hook = FileHook::New(w, LogLevel::kDebug, "text", FileHook::kDefaultMaxQueued, 8 * 1024);
  const int fired = 200;
  for (int i = 0; i < fired; ++i) {
    hook->Fire(LogEntry{Clock::now(), LogLevel::kInfo, "e" + std::to_string(i) + kilobyte, {}});
  }
  w->SetOpen(true);
  ASSERT_FALSE(hook->Close());
  int written = 0, dropped = 0, last = -1;
  for (const std::string& line : LogLines(w->Text())) {
    if (size_t at = line.find("msg=e"); at != std::string::npos) {
      last = std::stoi(line.substr(at + 5));
      ++written;
    } else if (size_t d = line.find("dropped="); d != std::string::npos) {
      dropped += std::stoi(line.substr(d + 8));
    }
  }
  EXPECT_EQ(written + dropped, fired);
  // The writer may hold the batch it took before the disk stalled (at most the bound) and the
  // queue at most 8 KiB more: entries of 1 KiB, so no more than 16 reach the file.
  EXPECT_LE(written, 2 * 8);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(last, fired - 1);

  // One entry larger than the bound is still kept.
  auto big = FileHook::New(w, LogLevel::kDebug, "text", FileHook::kDefaultMaxQueued, 16);
  big->Fire(LogEntry{Clock::now(), LogLevel::kInfo, "huge" + kilobyte, {}});
  ASSERT_FALSE(big->Close());
  EXPECT_NE(w->Text().find("msg=huge"), std::string::npos);
}

class CountingHook final : public Hook {
 public:
  explicit CountingHook(std::vector<LogLevel> levels) : levels_(std::move(levels)) {}
  std::vector<LogLevel> Levels() const override { return levels_; }
  Error Fire(const LogEntry&) override {
    ++fired;
    return nullptr;
  }
  std::atomic<int> fired{0};

 private:
  std::vector<LogLevel> levels_;
};

TEST(HookLogger, ReplaceHooksAnswersThePreviousTable) {
  HookLogger logger(DiscardWriter(), std::make_unique<TextFormatter>(), LogLevel::kTrace);
  auto a = std::make_shared<CountingHook>(LevelsUpTo(LogLevel::kInfo));
  auto b = std::make_shared<CountingHook>(std::vector<LogLevel>{LogLevel::kInfo});
  logger.AddHook(a);
  logger.AddHook(b);
  logger.LogAt(LogLevel::kInfo, "one", {});
  logger.LogAt(LogLevel::kDebug, "two", {});
  EXPECT_EQ(a->fired, 1);
  EXPECT_EQ(b->fired, 1);

  HookTable old = logger.ReplaceHooks({});
  ASSERT_EQ(old.size(), 5u);  // panic to info
  ASSERT_EQ(old[LogLevel::kInfo].size(), 2u);
  EXPECT_EQ(old[LogLevel::kInfo][0], a);
  EXPECT_EQ(old[LogLevel::kInfo][1], b);
  logger.LogAt(LogLevel::kInfo, "none", {});
  EXPECT_EQ(a->fired, 1);
  EXPECT_TRUE(logger.ReplaceHooks(std::move(old)).empty());
  logger.LogAt(LogLevel::kError, "back", {});
  EXPECT_EQ(a->fired, 2);
  EXPECT_EQ(b->fired, 1);
}

TEST(HookLoggerLevels, FileMoreVerboseThanConsole) {
  auto console = std::make_shared<GatedWriter>();
  HookLogger logger(console, std::make_unique<TextFormatter>(), LogLevel::kWarn);
  auto file = std::make_shared<GatedWriter>();
  auto hook = FileHook::New(file, LogLevel::kDebug, "text");
  logger.AddHook(hook);
  EnsureLoggerLevel(logger, {LogFileSpec{LogLevel::kDebug, "text", "x"}});
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::kDebug);

  base::log::Logger le(std::shared_ptr<base::log::Sink>(&logger, [](auto*) {}));
  le.Debug("dbg");
  le.Info("inf");
  le.WithField("k", "v").Warn("wrn");
  logger.LogAt(LogLevel::kTrace, "trc", {});
  ASSERT_FALSE(hook->Close());

  std::string c = console->Text(), f = file->Text();
  EXPECT_EQ(c.find("dbg"), std::string::npos);
  EXPECT_EQ(c.find("inf"), std::string::npos);
  EXPECT_NE(c.find("level=warning msg=wrn k=v"), std::string::npos) << c;
  EXPECT_NE(f.find("msg=dbg"), std::string::npos) << f;
  EXPECT_NE(f.find("msg=wrn"), std::string::npos);
  EXPECT_EQ(f.find("trc"), std::string::npos);
}

TEST(HookLoggerLevels, ConsoleMoreVerboseThanFile) {
  auto console = std::make_shared<GatedWriter>();
  HookLogger logger(console, std::make_unique<TextFormatter>(), LogLevel::kDebug);
  auto file = std::make_shared<GatedWriter>();
  auto hook = FileHook::New(file, LogLevel::kInfo, "text");
  logger.AddHook(hook);
  EnsureLoggerLevel(logger, {LogFileSpec{LogLevel::kInfo, "text", "x"}});
  EXPECT_EQ(logger.GetLogLevel(), LogLevel::kDebug);
  EXPECT_EQ(logger.GetOutput(), console);
  logger.LogAt(LogLevel::kDebug, "dbg", {});
  logger.LogAt(LogLevel::kInfo, "inf", {});
  ASSERT_FALSE(hook->Close());
  EXPECT_NE(console->Text().find("msg=dbg"), std::string::npos);
  EXPECT_EQ(file->Text().find("dbg"), std::string::npos);
  EXPECT_NE(file->Text().find("msg=inf"), std::string::npos);
}

TEST(LogFiles, AutoDefaultFile) {
  std::string root = testing_dir::MakeTestDir("logfile-test");
  Clock::time_point now = LocalTime(2026, 1, 4, 9, 3, 5);
  auto console = std::make_shared<GatedWriter>();
  HookLogger logger(console, std::make_unique<TextFormatter>(), LogLevel::kWarn);
  base::log::Logger le(std::shared_ptr<base::log::Sink>(&logger, [](auto*) {}));
  {
    LogEnv off("KILN_LOG_FILE", "none");
    auto none = EnableAutoDefault(logger, le, root, "", now);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(BuildAutoDefaultSpec(root, now));
  }
  LogEnv unset("KILN_LOG_FILE", nullptr);
  LogEnv retention("TESTPROJ_LOG_RETENTION_DAYS", "abc");
  EXPECT_FALSE(BuildAutoDefaultSpec("", now));
  auto closer = EnableAutoDefault(logger, le, root, "TESTPROJ_LOG_RETENTION_DAYS", now);
  ASSERT_TRUE(closer) << closer.error().Message();
  ASSERT_TRUE(closer->has_value());
  le.Debug("into the file");
  ASSERT_FALSE((**closer)());

  std::string path = root + "/logs/20260104-090305.log";
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root + "/logs").permissions() & fs::perms::all, fs::perms::owner_all);
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_NE(content.str().find("msg=\"into the file\""), std::string::npos) << content.str();
  EXPECT_NE(console->Text().find("is not a non-negative integer"), std::string::npos);
  EXPECT_EQ(console->Text().find("into the file"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiln::util::logfile
