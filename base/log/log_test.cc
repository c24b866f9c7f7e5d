#include "base/log/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(Logger, DerivingAddsFieldsAndLeavesTheOriginal) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(sink);
  Logger plugin = base.WithField("plugin-id", "core").WithField("attempt", 3);
  Logger failed = plugin.WithError(errors::New("exec failed")).WithError(nullptr);
  base.Info("base");
  plugin.Warn("plugin");
  failed.Errorf("routine {}", "exited");
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].fields.empty());
  EXPECT_EQ(entries[1].level, Level::kWarn);
  ASSERT_EQ(entries[1].fields.size(), 2u);
  EXPECT_EQ(entries[1].fields[0].key, "plugin-id");
  EXPECT_EQ(*entries[1].Get("attempt"), "3");
  EXPECT_EQ(entries[2].message, "routine exited");
  EXPECT_EQ(*entries[2].Get("error"), "exec failed");
  EXPECT_EQ(entries[2].Get("missing"), nullptr);
}

TEST(Logger, EntriesBelowTheSinkLevelAreDropped) {
  auto sink = std::make_shared<MemorySink>();
  sink->SetLevel(Level::kWarn);
  Logger log(sink);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "w");
  EXPECT_FALSE(log.Enabled(Level::kInfo));
}

TEST(Level, NamesReadBack) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    Level parsed;
    ASSERT_TRUE(ParseLevel(LevelName(l), &parsed));
    EXPECT_EQ(parsed, l);
  }
  Level parsed;
  EXPECT_TRUE(ParseLevel("WARNING", &parsed));
  EXPECT_EQ(parsed, Level::kWarn);
  EXPECT_FALSE(ParseLevel("verbose", &parsed));
}

}  // namespace
}  // namespace base::log
