// The store reset, tidying, the unowned-entry report and the paced sweep.
#include "core/footprint/upkeep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "core/footprint/root.h"
#include "core/testing/tempdir.h"
#include "platform/file/file.h"

namespace core::footprint {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Prepare(log_, layout_)); }
  std::string L(const std::string& rel) const { return layout_.Local + "/" + rel; }
  std::string S(const std::string& rel) const { return layout_.Session + "/" + rel; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) out.push_back(e.message);
    return out;
  }

  TempHome t_;
  Layout layout_{"ostravine", t_.Path("session"), t_.Path("local")};
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger log_{sink_};
  BusyFunc idle_ = [] { return false; };
};

TEST_F(Upkeep, StoreVersion) {
  struct Case {
    const char* content;
    ResetResult want;
  } cases[] = {{"1", kCurrent}, {" 1 \n", kCurrent}, {"1\n\n", kCurrent}, {"2", kCleaned},
               {"11", kCleaned}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome::Write(L("store-version"), c.content);
    EXPECT_EQ(Reset(log_, layout_, idle_), c.want);
  }
  EXPECT_EQ(TempHome::Read(L("store-version")), "1\n");
  t_.Set("OSTRAVINE_DISK_CLEANUP", "keep");
  fs::remove(L("store-version"));
  EXPECT_EQ(Reset(log_, layout_, idle_), kKept);
  EXPECT_FALSE(TempHome::Exists(L("store-version")));
}

TEST_F(Upkeep, ResetKeepsOwnedEntriesAndStagesTheRest) {
  for (const char* f : {"results.db", "logs/a.log", "clips/c", "desktop.lock", "game-dir",
                        "p/plugin", "runtimes/r/x", "mods/m", "state.q9fern", "updates/u",
                        "delivered-results/d", ".old.deleting/z"}) {
    TempHome::Write(L(f), "x");
  }
  TempHome::Write(S("session.json"), "{}");
  TempHome::Write(S("updates/u"), "x");
  // Generation folders of a result handoff.
  TempHome::Write(L("course-results/00ff/last_attempt"), "");
  TempHome::Write(L("course-results/00ff/recording_3.pb"), "");
  TempHome::Write(L("course-results/0a/recording_1.json"), "");
  TempHome::Write(L("course-results/0a/other"), "");
  TempHome::Write(L("course-results/tmp/last_attempt"), "");

  EXPECT_EQ(Reset(log_, layout_, [] { return true; }), kBusy);
  EXPECT_TRUE(TempHome::Exists(L("p/plugin")));
  {
    // Another process holds a reader slot of the storage volume.
    auto held = platform::file::File::Open(L("state.q9fern"), true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Lock((1ull << 40) + 7, false).value_or(false));
    EXPECT_EQ(Reset(log_, layout_, idle_), kBusy);
    EXPECT_TRUE(TempHome::Exists(L("p/plugin")));
  }

  EXPECT_EQ(Reset(log_, layout_, idle_), kCleaned);
  for (const char* kept : {"results.db", "logs/a.log", "clips/c", "desktop.lock", "game-dir",
                           ".ostravine-root", "updates/u", ".old.deleting/z",
                           "course-results/0a/other", "course-results/tmp/last_attempt"}) {
    EXPECT_TRUE(TempHome::Exists(L(kept))) << kept;
  }
  EXPECT_TRUE(TempHome::Exists(S("session.json")));
  EXPECT_FALSE(TempHome::Exists(L("state.q9fern")));
  EXPECT_FALSE(TempHome::Exists(L("course-results/00ff")));
  for (const char* staged : {".p.deleting/plugin", ".runtimes.deleting/r/x", ".mods.deleting/m",
                             ".delivered-results.deleting/d"}) {
    EXPECT_TRUE(TempHome::Exists(L(staged))) << staged;
  }
  EXPECT_TRUE(TempHome::Exists(S(".updates.deleting/u")));
  bool kept_logged = false;
  for (const auto& e : sink_->Entries()) {
    if (e.message == "kept a folder of saved results for the result spool") {
      kept_logged = true;
      EXPECT_EQ(*e.Get("folder"), "course-results/0a");
      EXPECT_EQ(*e.Get("kept"), "1");
    }
  }
  EXPECT_TRUE(kept_logged);

  // The staged copies go with the sweep.
  ASSERT_FALSE(Sweep(base::context::Background(), log_, layout_, idle_));
  EXPECT_FALSE(TempHome::Exists(L(".p.deleting")));
  EXPECT_FALSE(TempHome::Exists(L(".old.deleting")));
  EXPECT_FALSE(TempHome::Exists(S(".updates.deleting")));
  EXPECT_EQ(Messages().back(), "deleted the data the cleanup set aside");
}

TEST_F(Upkeep, TidyTheVolumePastItsShare) {
  for (const char* mode : {"", "keep-state"}) {
    for (uint64_t size : {uint64_t(1) << 30, (uint64_t(1) << 30) + 1}) {
      SCOPED_TRACE(std::to_string(size) + mode);
      t_.Set("OSTRAVINE_DISK_CLEANUP", mode);
      TempHome::Write(L("state.q9fern"), "");
      fs::resize_file(L("state.q9fern"), size);
      Tidy(log_, layout_, idle_);
      bool past = size > (uint64_t(1) << 30) && std::string(mode).empty();
      EXPECT_EQ(TempHome::Exists(L("state.q9fern")), !past);
    }
  }
  t_.Set("OSTRAVINE_DISK_CLEANUP", "");
  fs::resize_file(L("state.q9fern"), (uint64_t(1) << 30) + 1);
  {
    auto held = platform::file::File::Open(L("state.q9fern"), true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Lock((1ull << 40) + 1, false).value_or(false));
    Tidy(log_, layout_, idle_);
    EXPECT_TRUE(TempHome::Exists(L("state.q9fern")));
    EXPECT_EQ(Messages().back(),
              "another program has the storage volume open; it is cleared at a later start");
  }
  TempHome::Write(S("updates/u"), "x");
  Tidy(log_, layout_, [] { return true; });
  EXPECT_TRUE(TempHome::Exists(L("state.q9fern")));
  Tidy(log_, layout_, idle_);
  EXPECT_FALSE(TempHome::Exists(L("state.q9fern")));
  EXPECT_TRUE(TempHome::Exists(S(".updates.deleting/u")));
}

TEST_F(Upkeep, Unlisted) {
  for (const char* f : {"route-editor-bridge.json", ".x.deleting", "delivered-results", "notes.txt",
                        "state.q9fern", "config.yml"}) {
    TempHome::Write(L(f), "");
  }
  auto got = Unlisted(layout_.Local);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"delivered-results", "notes.txt"}));
  EXPECT_TRUE(Unlisted(t_.Path("missing")).empty());
}

TEST_F(Upkeep, SweepStopsWhenTheGameStarts) {
  for (int i = 0; i < 300; i++) TempHome::Write(L(".big.deleting/f" + std::to_string(i)), "x");
  // A clock that moves a quarter second per look: the probe is asked every fourth entry.
  auto now = std::chrono::steady_clock::now();
  int probes = 0;
  bool game = false;
  base::errors::Error err = SweepWithClock(
      base::context::Background(), log_, layout_,
      [&] {
        probes++;
        if (probes == 3) game = true;  // the game starts during the sweep
        return game;
      },
      [&] { return now += std::chrono::milliseconds(250); });
  EXPECT_EQ(err, ErrBusy());
  EXPECT_EQ(probes, 3);
  EXPECT_TRUE(TempHome::Exists(L(".big.deleting")));
  size_t left = std::distance(fs::directory_iterator(L(".big.deleting")), fs::directory_iterator());
  EXPECT_GT(left, 280u);

  // A cancelled context pauses it at once with the context's error.
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  cancel();
  EXPECT_EQ(Sweep(ctx, log_, layout_, idle_), base::context::Canceled());
  EXPECT_EQ(Sweep(base::context::Background(), log_, layout_, [] { return true; }), ErrBusy());
  EXPECT_FALSE(Sweep(base::context::Background(), log_, layout_, idle_));
  EXPECT_FALSE(TempHome::Exists(L(".big.deleting")));
}

TEST_F(Upkeep, ClearRemovesBothRoots) {
  TempHome::Write(L("logs/x"), "");
  TempHome::Write(S("game-dir"), "");
  t_.Set("OSTRAVINE_DISK_CLEANUP", "keep");
  EXPECT_FALSE(Clear(log_, layout_));
  EXPECT_TRUE(TempHome::Exists(L("logs/x")));
  t_.Set("OSTRAVINE_DISK_CLEANUP", "");
  EXPECT_FALSE(Clear(log_, layout_));
  EXPECT_FALSE(TempHome::Exists(layout_.Local));
  EXPECT_FALSE(TempHome::Exists(layout_.Session));
}

// Random staging, removal and sweeping against a model of which names exist: the real folder
// always holds exactly the model's live names, and a full sweep leaves no staged copy.
TEST_F(Upkeep, StageAndSweepModel) {
  std::mt19937 rng(48);
  auto root = openData(log_, layout_, layout_.Local);
  ASSERT_TRUE(root);
  std::set<std::string> live;
  const char* names[] = {"a", "b", "c", "d"};
  for (int step = 0; step < 400; step++) {
    std::string name = names[rng() % 4];
    switch (rng() % 4) {
      case 0:  // create a folder with files
        TempHome::Write(L(name + "/f" + std::to_string(rng() % 3)), "x");
        live.insert(name);
        break;
      case 1: {  // stage: free staged names run out after eight copies
        base::errors::Error err = root->Stage(name);
        if (!err) live.erase(name);
        else EXPECT_NE(err.Message().find("staged copies waiting"), std::string::npos);
        break;
      }
      case 2:
        EXPECT_FALSE(root->remove(name, access::tree));
        live.erase(name);
        break;
      case 3:
        EXPECT_FALSE(root->Sweep(".", nullptr));
        break;
    }
    std::set<std::string> real;
    for (const auto& e : fs::directory_iterator(layout_.Local)) {
      std::string n = e.path().filename();
      if (n != ".ostravine-root" && !IsStagedName(n)) real.insert(n);
    }
    ASSERT_EQ(real, live) << "step " << step;
  }
  EXPECT_FALSE(root->Sweep(".", nullptr));
  for (const auto& e : fs::directory_iterator(layout_.Local)) {
    EXPECT_FALSE(IsStagedName(e.path().filename().string()));
  }
}

}  // namespace
}  // namespace core::footprint
