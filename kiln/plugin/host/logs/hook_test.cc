#include "kiln/plugin/host/logs/hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/context/context.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"

namespace kiln::plugin::host::logs {
namespace {

namespace logfile = util::logfile;
using logfile::LogEntry;
using logfile::LogLevel;

LogEntry Entry(LogLevel level, std::string message, std::vector<base::log::Field> fields = {}) {
  return LogEntry{logfile::Clock::now(), level, std::move(message), std::move(fields)};
}

struct Named {
  std::string String() const { return "named"; }
};

TEST(HostLogHook, FieldTextForms) {
  EXPECT_EQ(LogFieldString(std::string("t")), "t");
  EXPECT_EQ(LogFieldString(std::string_view("v")), "v");
  EXPECT_EQ(LogFieldString("c"), "c");
  EXPECT_EQ(LogFieldString(true), "true");
  EXPECT_EQ(LogFieldString(false), "false");
  EXPECT_EQ(LogFieldString(int8_t{-3}), "-3");
  EXPECT_EQ(LogFieldString(uint8_t{65}), "65");
  EXPECT_EQ(LogFieldString(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(LogFieldString(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(LogFieldString(Named{}), "named");
  EXPECT_EQ(LogFieldString(base::errors::New("disk full")), "disk full");
  EXPECT_EQ(LogFieldString(base::errors::Error()), "");
  EXPECT_EQ(LogFieldString(std::vector<int>{1, 2}), "");
  EXPECT_EQ(LogFieldString(std::chrono::seconds(3)), "");
  EXPECT_EQ(LogFieldString(nullptr), "");

  struct Float {
    double v;
    const char* want;
  };
  const Float doubles[] = {
      {1e6, "1e+06"},        {123456.0, "123456"},  {1234567.0, "1.234567e+06"},
      {2.5e-5, "2.5e-05"},   {0.0001, "0.0001"},    {0.1, "0.1"},
      {-1.5, "-1.5"},        {0.0, "0"},            {1e100, "1e+100"},
      {3.0, "3"},            {123.456, "123.456"},  {1.0 / 3, "0.3333333333333333"},
  };
  for (const Float& f : doubles) EXPECT_EQ(LogFieldString(f.v), f.want) << f.want;
  EXPECT_EQ(LogFieldString(0.1f), "0.1");
  EXPECT_EQ(LogFieldString(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(LogFieldString(1.0f / 3), "0.33333334");
}

TEST(HostLogHook, EventsFromEntries) {
  {
    auto ev = StructuredLogEventFromEntry(
        Entry(LogLevel::kInfo, "m", {{"plugin-id", ""}, {"instance_key", ""}, {"k", "v"}}));
    EXPECT_EQ(ev.plugin_id, "plugin-host");
    EXPECT_EQ(ev.instance_key, "");
    EXPECT_EQ(ev.stream, STRUCTURED_LOG_STREAM_LOGGER);
    EXPECT_EQ(ev.level, STRUCTURED_LOG_LEVEL_INFO);
    EXPECT_EQ(ev.message, "m");
    EXPECT_EQ(ev.fields.size(), 3u);
    EXPECT_EQ(ev.fields["k"], "v");
    EXPECT_EQ(ev.sequence, 0u);
    EXPECT_FALSE(ev.timestamp);
  }
  {
    auto ev = StructuredLogEventFromEntry(Entry(LogLevel::kWarn, "host", {{"error", "x"}}));
    EXPECT_EQ(ev.plugin_id, "plugin-host");
    EXPECT_EQ(ev.fields["error"], "x");
  }
  {
    // A line of script guest output names no instance.
    auto ev = StructuredLogEventFromEntry(Entry(
        LogLevel::kDebug, "console line", {{"plugin-id", "core"}, {"plugin-instance-id", "7"}}));
    EXPECT_EQ(ev.plugin_id, "core");
    EXPECT_EQ(ev.instance_key, "");
    EXPECT_EQ(ev.fields["plugin-instance-id"], "7");
  }
  {
    auto ev = StructuredLogEventFromEntry(
        Entry(LogLevel::kError, "m", {{"plugin_id", "snake"}, {"instance-key", "ik"}}));
    EXPECT_EQ(ev.plugin_id, "snake");
    EXPECT_EQ(ev.instance_key, "ik");
  }
  {
    LogEntry e = Entry(LogLevel::kInfo, "m", {{"caller-line", "1"}, {"caller-file", "f"}});
    e.caller = logfile::LogCaller{"host.cc", "kiln::Run", 42};
    auto ev = StructuredLogEventFromEntry(e);
    EXPECT_EQ(ev.fields["caller-line"], "42");
    EXPECT_EQ(ev.fields["caller-file"], "host.cc");
    EXPECT_EQ(ev.fields["caller-function"], "kiln::Run");
  }
  const std::pair<LogLevel, StructuredLogLevel> levels[] = {
      {LogLevel::kPanic, STRUCTURED_LOG_LEVEL_FATAL}, {LogLevel::kFatal, STRUCTURED_LOG_LEVEL_FATAL},
      {LogLevel::kError, STRUCTURED_LOG_LEVEL_ERROR}, {LogLevel::kWarn, STRUCTURED_LOG_LEVEL_WARN},
      {LogLevel::kInfo, STRUCTURED_LOG_LEVEL_INFO},   {LogLevel::kDebug, STRUCTURED_LOG_LEVEL_DEBUG},
      {LogLevel::kTrace, STRUCTURED_LOG_LEVEL_TRACE}, {LogLevel(9), STRUCTURED_LOG_LEVEL_UNSPECIFIED},
  };
  for (const auto& [in, want] : levels) EXPECT_EQ(StructuredLogLevelFromLogger(in), want);
}

class OrderHook final : public logfile::Hook {
 public:
  OrderHook(std::vector<LogLevel> levels, std::vector<std::string>* seen, std::string name)
      : levels_(std::move(levels)), seen_(seen), name_(std::move(name)) {}
  std::vector<LogLevel> Levels() const override { return levels_; }
  base::errors::Error Fire(const LogEntry&) override {
    seen_->push_back(name_);
    return nullptr;
  }

 private:
  std::vector<LogLevel> levels_;
  std::vector<std::string>* seen_;
  std::string name_;
};

std::shared_ptr<logfile::HookLogger> NewLogger() {
  return std::make_shared<logfile::HookLogger>(logfile::DiscardWriter(),
                                               std::make_unique<logfile::TextFormatter>(),
                                               LogLevel::kTrace);
}

size_t HookCount(logfile::HookLogger& logger, LogLevel level) {
  logfile::HookTable t = logger.ReplaceHooks({});
  size_t n = t.count(level) ? t[level].size() : 0;
  (void)logger.ReplaceHooks(std::move(t));
  return n;
}

TEST(HostLogHook, AttachAndReleasePerBus) {
  auto bus = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(base::context::Background()));
  auto first = NewLogger();
  auto second = NewLogger();
  std::vector<std::string> seen;
  first->AddHook(std::make_shared<OrderHook>(std::vector<LogLevel>{LogLevel::kInfo}, &seen, "a"));
  first->AddHook(std::make_shared<OrderHook>(logfile::LevelsUpTo(LogLevel::kDebug), &seen, "b"));

  auto hub1 = NewHub();
  auto hub2 = NewHub();
  auto v1 = hub1->OpenView(nullptr, nullptr);
  auto v2 = hub2->OpenView(nullptr, nullptr);
  auto r1 = AttachHostLogrusHook(bus.get(), first, hub1);
  auto r2 = AttachHostLogrusHook(bus.get(), second, hub2);
  EXPECT_EQ(HookCount(*first, LogLevel::kTrace), 1u);
  EXPECT_EQ(HookCount(*second, LogLevel::kTrace), 0u);

  base::log::Logger le(first);
  le.WithField("plugin-id", "core").Info("hello");
  second->LogAt(LogLevel::kInfo, "elsewhere", {});
  first->LogAt(LogLevel::kTrace, "fine", {});
  for (auto* hub : {hub1.get(), hub2.get()}) {
    auto st = hub->Snapshot(nullptr, nullptr);
    ASSERT_EQ(st.events.size(), 2u);
    EXPECT_EQ(st.events[0]->plugin_id, "core");
    EXPECT_EQ(st.events[0]->message, "hello");
    EXPECT_EQ(st.events[0]->fields["plugin-id"], "core");
    EXPECT_EQ(st.events[1]->level, STRUCTURED_LOG_LEVEL_TRACE);
  }

  r1();
  r1();  // counts once
  EXPECT_EQ(HookCount(*first, LogLevel::kTrace), 1u);
  first->LogAt(LogLevel::kInfo, "after one", {});
  EXPECT_EQ(hub1->Snapshot(nullptr, nullptr).events.size(), 2u);
  EXPECT_EQ(hub2->Snapshot(nullptr, nullptr).events.size(), 3u);
  r2();
  // No hook of this kind is left; the others keep their levels and order.
  EXPECT_EQ(HookCount(*first, LogLevel::kTrace), 0u);
  EXPECT_EQ(HookCount(*first, LogLevel::kInfo), 2u);
  EXPECT_EQ(HookCount(*first, LogLevel::kDebug), 1u);
  seen.clear();
  first->LogAt(LogLevel::kInfo, "x", {});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hub2->Snapshot(nullptr, nullptr).events.size(), 3u);

  // A later attach for the bus makes a new hook in the logger given then.
  auto r3 = AttachHostLogrusHook(bus.get(), second, hub1);
  EXPECT_EQ(HookCount(*second, LogLevel::kTrace), 1u);
  r3();
  EXPECT_EQ(HookCount(*second, LogLevel::kTrace), 0u);

  // The same hub attached twice counts twice.
  auto d1 = AttachHostLogrusHook(bus.get(), first, hub1);
  auto d2 = AttachHostLogrusHook(bus.get(), first, hub1);
  d1();
  first->LogAt(LogLevel::kInfo, "still", {});
  EXPECT_EQ(hub1->Snapshot(nullptr, nullptr).events.back()->message, "still");
  d2();
  EXPECT_EQ(HookCount(*first, LogLevel::kTrace), 0u);
  (void)bus->Close();
}

TEST(HostLogHook, ThroughTheProcessLogger) {
  auto bus = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(base::context::Background()));
  auto logger = NewLogger();
  base::log::Logger le(logger);
  auto hub = NewHub();
  auto v = hub->OpenView(nullptr, nullptr);
  auto release = AttachHostLogrusHook(bus, le, hub);
  le.WithField("plugin-id", "p").WithField("n", 1e6).Warn("w");
  auto st = hub->Snapshot(nullptr, nullptr);
  ASSERT_EQ(st.events.size(), 1u);
  EXPECT_EQ(st.events[0]->plugin_id, "p");
  EXPECT_EQ(st.events[0]->level, STRUCTURED_LOG_LEVEL_WARN);
  release();

  // A logger that takes no hooks says so and attaches nothing.
  auto mem = std::make_shared<base::log::MemorySink>();
  auto none = AttachHostLogrusHook(bus, base::log::Logger(mem), hub);
  none();
  ASSERT_EQ(mem->Entries().size(), 1u);
  EXPECT_EQ(mem->Entries()[0].message, "plugin log hub not attached: the logger takes no hooks");
  (void)bus->Close();
}

// Every entry logged by many tasks reaches every attached hub exactly once.
TEST(HostLogHook, EveryEntryExactlyOnce) {
  constexpr int kTasks = 4, kPerTask = 500;
  auto bus = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(base::context::Background()));
  auto logger = NewLogger();
  std::vector<std::shared_ptr<Hub>> hubs;
  std::vector<std::shared_ptr<View>> views;
  std::vector<std::function<void()>> releases;
  StructuredLogRange follow;
  follow.follow = true;
  follow.tail = true;
  follow.limit = 8;
  for (int i = 0; i < 5; ++i) {  // one more than fits the hook's inline list
    hubs.push_back(NewHub({WithRetainedEventLimit(kTasks * kPerTask)}));
    views.push_back(hubs.back()->OpenView(nullptr, nullptr));
    releases.push_back(AttachHostLogrusHook(bus.get(), logger, hubs.back()));
  }
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      base::log::Logger le = base::log::Logger(logger).WithField("plugin-id", "t" + std::to_string(t));
      for (int i = 0; i < kPerTask; ++i) le.Infof("{}", i);
    });
  }
  // A reader follows meanwhile.
  auto follower = hubs[1]->OpenView(nullptr, &follow);
  std::thread reader([&] {
    for (;;) {
      auto got = follower->Updates().Recv(base::context::Background());
      if (!got || !*got) break;
      (void)follower->Snapshot();
    }
  });
  for (auto& t : tasks) t.join();
  follower->Release();
  reader.join();
  for (auto& r : releases) r();
  for (auto& hub : hubs) {
    auto st = hub->Snapshot(nullptr, nullptr);
    ASSERT_EQ(st.events.size(), size_t{kTasks * kPerTask});
    std::set<std::pair<std::string, std::string>> distinct;
    uint64_t prev = 0;
    for (const auto& e : st.events) {
      distinct.emplace(e->plugin_id, e->message);
      EXPECT_EQ(e->sequence, prev + 1);
      prev = e->sequence;
    }
    EXPECT_EQ(distinct.size(), size_t{kTasks * kPerTask});
  }
  (void)bus->Close();
}

}  // namespace
}  // namespace kiln::plugin::host::logs
