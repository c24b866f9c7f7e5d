#include "kiln/util/childout/childout.h"

#include <gtest/gtest.h>

namespace kiln::util::childout {
namespace {

using logfile::LogLevel;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Keeps what the line writer logs, with the level and fields.
struct ChildLog {
  ChildLog()
      : sink(std::make_shared<logfile::HookLogger>(logfile::DiscardWriter(),
                                                   std::make_unique<logfile::TextFormatter>(),
                                                   LogLevel::kTrace)) {
    sink->AddHook(hook);
  }
  struct Keep final : logfile::Hook {
    std::vector<logfile::LogEntry> entries;
    std::vector<LogLevel> Levels() const override { return logfile::LevelsUpTo(LogLevel::kTrace); }
    base::errors::Error Fire(const logfile::LogEntry& e) override {
      entries.push_back(e);
      return nullptr;
    }
  };
  std::shared_ptr<Keep> hook = std::make_shared<Keep>();
  std::shared_ptr<logfile::HookLogger> sink;
};

TEST(LineWriter, SplitsLinesAndReadsLevels) {
  ChildLog log;
  LineWriter w(base::log::Logger(log.sink).WithField("plugin-id", "core"), LogLevel::kDebug);
  for (std::string_view chunk :
       {"a\r\nb", "\n", "\n\n", "level=warn disk slow\n", "level=loud x y\n", "level=warn\n",
        "level=TRACE deep\nlevel=warning  two blanks\n", "tail"}) {
    auto r = w.Write(Bytes(chunk));
    EXPECT_EQ(r.n, chunk.size());
    EXPECT_FALSE(r.err);
  }
  const std::pair<LogLevel, std::string> want[] = {
      {LogLevel::kDebug, "a"},          {LogLevel::kDebug, "b"},
      {LogLevel::kWarn, "disk slow"},   {LogLevel::kDebug, "level=loud x y"},
      {LogLevel::kDebug, "level=warn"}, {LogLevel::kTrace, "deep"},
      {LogLevel::kWarn, " two blanks"},
  };
  ASSERT_EQ(log.hook->entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(log.hook->entries[i].level, want[i].first) << i;
    EXPECT_EQ(log.hook->entries[i].message, want[i].second) << i;
    ASSERT_EQ(log.hook->entries[i].fields.size(), 1u);
    EXPECT_EQ(log.hook->entries[i].fields[0].value, "core");
  }
}

TEST(LineWriter, EndlessLineIsBounded) {
  ChildLog log;
  LineWriter w(base::log::Logger(log.sink), LogLevel::kInfo);
  std::string chunk(4096, 'x');
  for (size_t n = 0; n <= LineWriter::kMaxLineLen; n += chunk.size()) w.Write(Bytes(chunk));
  ASSERT_EQ(log.hook->entries.size(), 1u);
  EXPECT_GT(log.hook->entries[0].message.size(), LineWriter::kMaxLineLen);
}

// Accepts at most `limit` bytes of each write.
class ShortWriter final : public base::conn::Writer {
 public:
  explicit ShortWriter(size_t limit) : limit_(limit) {}
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    size_t n = std::min(limit_, data.size());
    got.append(reinterpret_cast<const char*>(data.data()), n);
    return {n, n < data.size() ? base::errors::New("short write") : base::errors::Error()};
  }
  std::string got;

 private:
  size_t limit_;
};

TEST(TailWriter, KeepsLastLines) {
  auto inner = std::make_shared<ShortWriter>(1 << 20);
  TailWriter t(inner, 20);
  std::string all;
  for (int i = 0; i < 25; ++i) all += "line " + std::to_string(i) + "\r\n\n";
  t.Write(Bytes(all));
  EXPECT_EQ(inner->got, all);
  std::vector<std::string> lines = t.Lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 5");
  EXPECT_EQ(lines.back(), "line 24");

  t.Write(Bytes("pending\r"));
  lines = t.Lines();
  EXPECT_EQ(lines.back(), "pending");
  EXPECT_EQ(t.Lines(), lines);
  t.Write(Bytes("next\n"));
  EXPECT_EQ(t.Lines().back(), "next");

  TailWriter none(inner, 0);
  none.Write(Bytes("a\nb\n"));
  EXPECT_TRUE(none.Lines().empty());
}

TEST(TailWriter, ShortInnerWrite) {
  auto inner = std::make_shared<ShortWriter>(7);
  TailWriter t(inner, 5);
  auto r = t.Write(Bytes("first\nsecond\n"));
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(r.err.Message(), "short write");
  EXPECT_EQ(t.Lines(), (std::vector<std::string>{"first", "s"}));
}

}  // namespace
}  // namespace kiln::util::childout
