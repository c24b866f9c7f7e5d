// The data folder layout, its markers and moves, and the guarded deletion roots.
#include "core/footprint/footprint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/footprint/root.h"
#include "core/testing/tempdir.h"

namespace core::footprint {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

std::string Local(const TempHome& t, const char* name) {
  return t.home() + "/.local/share/" + name;
}
std::string Session(const TempHome& t, const char* name) { return t.home() + "/.config/" + name; }

TEST(Layout, Resolve) {
  TempHome t;
  auto def = Resolve();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Name, "ostravine");
  EXPECT_EQ(def->Local, Local(t, "ostravine"));
  EXPECT_EQ(def->Session, Session(t, "ostravine"));

  t.Set("OSTRAVINE_DATA_DIR", Local(t, "ostravine-staging") + "/");
  auto staging = Resolve();
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->Name, "ostravine-staging");
  EXPECT_EQ(staging->Session, Session(t, "ostravine-staging"));

  // Linux folds no case: another letter case is another folder.
  t.Set("OSTRAVINE_DATA_DIR", Local(t, "Ostravine-Staging"));
  auto other_case = Resolve();
  ASSERT_TRUE(other_case);
  EXPECT_TRUE(other_case->Explicit());

  t.Set("OSTRAVINE_DATA_DIR", t.Path("elsewhere"));
  auto explicit_layout = Resolve();
  ASSERT_TRUE(explicit_layout);
  EXPECT_TRUE(explicit_layout->Explicit());
  EXPECT_EQ(explicit_layout->Session, t.Path("elsewhere"));
  EXPECT_EQ(LockRoot().first, t.Path("elsewhere"));

  fs::current_path(t.root());
  t.Set("OSTRAVINE_STATE_PATH", "rel/dir");
  auto relative = Resolve();
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Local, t.Path("rel/dir"));
  fs::current_path("/");

  t.Set("OSTRAVINE_STATE_PATH", "");
  t.Set("OSTRAVINE_DATA_DIR", "");
  EXPECT_EQ(LockRoot().first, Session(t, "ostravine"));
}

TEST(Layout, PathPrefersWhereTheEntryIs) {
  TempHome t;
  Layout l{"ostravine", t.Path("s"), t.Path("l")};
  EXPECT_EQ(l.Path("config.json"), t.Path("s/config.json"));
  EXPECT_EQ(l.Path("logs"), t.Path("l/logs"));
  TempHome::Write(t.Path("l/config.json"), "{}");
  EXPECT_EQ(l.Path("config.json"), t.Path("l/config.json"));
  TempHome::Write(t.Path("s/config.json"), "{}");
  EXPECT_EQ(l.Path("config.json"), t.Path("s/config.json"));
  EXPECT_EQ(l.roots(), (std::vector<std::string>{t.Path("l"), t.Path("s")}));
  EXPECT_EQ((Layout{"", t.Path("x"), t.Path("x/")}.roots()), std::vector<std::string>{t.Path("x/")});
}

TEST(Layout, PrepareWritesMarkers) {
  TempHome t;
  base::log::Logger quiet(std::make_shared<base::log::MemorySink>());
  Layout named{"ostravine", t.Path("s"), t.Path("l")};
  TempHome::Write(t.Path("s/session.json"), "{}");
  TempHome::Write(t.Path("l/.ostravine-root"), "kept as it is");
  ASSERT_FALSE(Prepare(quiet, named));
  EXPECT_EQ(TempHome::Read(t.Path("s/.ostravine-root")), kMarkerText);
  EXPECT_EQ(TempHome::Read(t.Path("l/.ostravine-root")), "kept as it is");
  EXPECT_EQ(fs::status(t.Path("s/.ostravine-root")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  Layout fresh{"", t.Path("new/deep"), t.Path("new/deep")};
  ASSERT_FALSE(Prepare(quiet, fresh));
  EXPECT_EQ(TempHome::Read(t.Path("new/deep/.ostravine-root")), kMarkerText);
  EXPECT_EQ(fs::status(t.Path("new/deep")).permissions(), fs::perms::owner_all);

  auto sink = std::make_shared<base::log::MemorySink>();
  Layout foreign{"", t.Path("foreign"), t.Path("foreign")};
  TempHome::Write(t.Path("foreign/photo.jpg"), "x");
  ASSERT_FALSE(Prepare(base::log::Logger(sink), foreign));
  EXPECT_FALSE(TempHome::Exists(t.Path("foreign/.ostravine-root")));
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "this data folder was not created by Ostravine; cleanup keeps its data");
  EXPECT_EQ(*entries[0].Get("root"), t.Path("foreign"));
}

TEST(Layout, Arrange) {
  TempHome t;
  auto sink = std::make_shared<base::log::MemorySink>();
  Layout l{"ostravine", t.Path("s"), t.Path("l")};
  ASSERT_FALSE(Prepare(base::log::Logger(sink), l));
  TempHome::Write(t.Path("l/game-dir"), "local");
  TempHome::Write(t.Path("s/game-dir"), "session");
  TempHome::Write(t.Path("l/notifications"), "on");
  TempHome::Write(t.Path("s/clips/a.mp4"), "clip");
  Arrange(base::log::Logger(sink), l);
  EXPECT_EQ(TempHome::Read(t.Path("l/game-dir")), "local");
  EXPECT_EQ(TempHome::Read(t.Path("s/game-dir")), "session");
  EXPECT_EQ(TempHome::Read(t.Path("s/notifications")), "on");
  EXPECT_EQ(TempHome::Read(t.Path("l/clips/a.mp4")), "clip");
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "both data folders hold this entry; keeping both");
  EXPECT_EQ(*entries[0].Get("entry"), "game-dir");
}

// Moves between two file systems: /dev/shm (tmpfs) and the temporary folder.
TEST(Layout, ArrangeAcrossVolumes) {
  TempHome t;
  std::string tmpl = "/dev/shm/ost-core-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(tmpl.data()) ||
      fs::status(tmpl).type() != fs::file_type::directory) {
    GTEST_SKIP() << "no second file system";
  }
  struct Cleanup {
    std::string p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{tmpl};
  auto sink = std::make_shared<base::log::MemorySink>();
  for (const char* mode : {"", "keep"}) {
    SCOPED_TRACE(mode);
    t.Set("OSTRAVINE_DISK_CLEANUP", mode);
    Layout l{"ostravine", t.Path(std::string("s") + mode), tmpl + "/l" + mode};
    ASSERT_FALSE(Prepare(base::log::Logger(sink), l));
    TempHome::Write(l.Local + "/session.json", "{\"a\":1}");
    TempHome::Write(l.Session + "/clips/x", "clip");
    Arrange(base::log::Logger(sink), l);
    EXPECT_EQ(TempHome::Read(l.Session + "/session.json"), "{\"a\":1}");
    EXPECT_FALSE(TempHome::Exists(l.Session + "/.session.json.moving"));
    EXPECT_EQ(TempHome::Exists(l.Local + "/session.json"), std::string(mode) == "keep");
    // A folder does not cross volumes: it stays with a warning.
    EXPECT_TRUE(TempHome::Exists(l.Session + "/clips/x"));
  }
  int warnings = 0;
  for (const auto& e : sink->Entries()) {
    if (e.message == "cannot move this entry to its new folder; it stays where it is") warnings++;
  }
  EXPECT_EQ(warnings, 2);
}

TEST(Root, DataFolderCheck) {
  TempHome t;
  fs::create_directories(t.home() + "/Documents");
  TempHome::Write(t.Path("steamroot/steam.exe"), "");
  struct Case {
    std::string folder;
    std::string want;  // "" when accepted
  } cases[] = {
      {"relative", "\"relative\" is not an absolute path: not a Ostravine data folder"},
      {"/", "/ is a volume root: not a Ostravine data folder"},
      {t.Path("lib/SteamApps/common/x"),
       t.Path("lib/SteamApps/common/x") + " is inside a Steam library: not a Ostravine data folder"},
      {t.Path("steamroot"), t.Path("steamroot") + " holds steam.exe: not a Ostravine data folder"},
      {t.home(), t.home() + " is or contains " + t.home() + ": not a Ostravine data folder"},
      {t.root(), t.root() + " is or contains " + t.home() + ": not a Ostravine data folder"},
      {t.home() + "/.local/share/ostravine", ""},
      {t.home() + "/Documents/ostravine", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    base::errors::Error err = checkDataRoot(c.folder);
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      EXPECT_TRUE(base::errors::Is(err, ErrNotData()));
    }
  }
  auto sink = std::make_shared<base::log::MemorySink>();
  Layout named{"ostravine", t.home(), t.home()};
  EXPECT_FALSE(openData(base::log::Logger(sink), named, t.home()));
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0].message, "keeping the data: the folder is not on the delete allowlist");
  EXPECT_EQ(*sink->Entries()[0].Get("root"), t.home());

  // An explicit folder needs its marker.
  Layout unmarked{"", t.Path("data"), t.Path("data")};
  fs::create_directories(t.Path("data"));
  auto refused = openData(base::log::Logger(sink), unmarked, t.Path("data"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrNoMarker());
  TempHome::Write(t.Path("data/.ostravine-root"), "");
  EXPECT_TRUE(openData(base::log::Logger(sink), unmarked, t.Path("data")));
}

class Citadel : public ::testing::Test {
 protected:
  void SetUp() override {
    TempHome::Write(game_ + "/game/citadel/gameinfo.gi", "\"GameInfo\" {}\n");
    auto root = OpenCitadel(log_, game_);
    ASSERT_TRUE(root) << root.error().Message();
    root_.emplace(*root);
  }
  std::string At(const std::string& rel) const { return game_ + "/game/citadel/" + rel; }

  TempHome t_;
  std::string game_ = t_.Path("Deadlock");
  base::log::Logger log_{std::make_shared<base::log::MemorySink>()};
  std::optional<Root> root_;
};

TEST_F(Citadel, RefusesLinksAndWhatTheRuleKeeps) {
  std::string outside = t_.Path("outside");
  TempHome::Write(outside + "/precious/file", "keep");
  fs::create_symlink(outside, At("ostravine"));
  base::errors::Error err = root_->remove("ostravine/precious", access::tree);
  EXPECT_EQ(err.Message(), "ostravine/precious in " + root_->path() +
                               " passes through a link: not on the delete allowlist");
  EXPECT_EQ(TempHome::Read(outside + "/precious/file"), "keep");
  // The link itself is within the rule and goes as a link.
  EXPECT_FALSE(root_->remove("ostravine", access::tree));
  EXPECT_FALSE(TempHome::Exists(At("ostravine")));
  EXPECT_EQ(TempHome::Read(outside + "/precious/file"), "keep");

  std::string cfg = "cfg/ostravine_" + std::string(64, 'a') + ".cfg";
  fs::create_directories(At(cfg));
  EXPECT_EQ(root_->remove(cfg, access::tree).Message(),
            cfg + " in " + root_->path() + " is a folder: not on the delete allowlist");
  for (const char* rel : {"gameinfo.gi", "../citadel/gameinfo.gi", "/abs", "ostravine/", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(base::errors::Is(root_->remove(rel, access::tree), ErrNotAllowed()));
  }
  EXPECT_TRUE(TempHome::Exists(At("gameinfo.gi")));

  TempHome::Write(At("ostravine_addons/vpks/x.vpk"), "x");
  base::errors::Error not_empty = root_->remove("ostravine_addons/vpks", access::tree);
  EXPECT_NE(not_empty.Message().find("Directory not empty"), std::string::npos) << not_empty.Message();
}

TEST_F(Citadel, StagesAndSweeps) {
  // A missing folder whose staged copy survives an interrupted removal: the copy goes.
  TempHome::Write(At(".ostravine.deleting/a/b"), "x");
  EXPECT_FALSE(root_->remove("ostravine", access::tree));
  EXPECT_FALSE(TempHome::Exists(At(".ostravine.deleting")));

  TempHome::Write(At("ostravine/pack/f"), "x");
  TempHome::Write(At("ostravine/addons.txt"), "x");
  EXPECT_FALSE(root_->Stage("ostravine/addons.txt"));  // a file goes at once
  EXPECT_FALSE(TempHome::Exists(At("ostravine/addons.txt")));
  for (int i = 0; i < 8; i++) {
    TempHome::Write(At("ostravine/pack/f"), "x");
    ASSERT_FALSE(root_->Stage("ostravine/pack"));
    EXPECT_TRUE(TempHome::Exists(At("ostravine/" + StagedName("pack", i))));
  }
  TempHome::Write(At("ostravine/pack/f"), "x");
  EXPECT_EQ(root_->Stage("ostravine/pack").Message(),
            "ostravine/pack in " + root_->path() +
                " has 8 staged copies waiting: not on the delete allowlist");
  int paced = 0;
  EXPECT_FALSE(root_->Sweep("ostravine", [&]() -> base::errors::Error {
    paced++;
    return nullptr;
  }));
  EXPECT_EQ(paced, 8 * 2);  // each staged folder and its file
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(At("ostravine"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"pack"});

  // A pause stops the sweep at once and leaves the rest.
  ASSERT_FALSE(root_->Stage("ostravine/pack"));
  EXPECT_TRUE(base::errors::Is(root_->Sweep("ostravine", [] {
    return base::errors::Wrap(ErrPaused(), "stop");
  }),
                               ErrPaused()));
  EXPECT_TRUE(TempHome::Exists(At("ostravine/.pack.deleting/f")));
}

TEST_F(Citadel, AddonRoots) {
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger log(sink);
  for (const char* bad : {"../outside", "/abs", "citadel/../../x", "", "citadel/NUL"}) {
    SCOPED_TRACE(bad);
    auto r = OpenAddons(log, game_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the addon folder leaves the game folder: not a Ostravine data folder");
  }
  auto addons = OpenAddons(log, game_, "citadel/ostravine_addons");
  ASSERT_TRUE(addons);
  TempHome::Write(At("ostravine_addons/vpks/ostravine-a1.vpk"), "x");
  TempHome::Write(At("ostravine_addons/vpks/ostravine-A1.vpk"), "x");
  EXPECT_FALSE(addons->remove("ostravine-a1.vpk", access::tree));
  EXPECT_TRUE(base::errors::Is(addons->remove("ostravine-A1.vpk", access::tree), ErrNotAllowed()));
  EXPECT_TRUE(TempHome::Exists(At("ostravine_addons/vpks/ostravine-A1.vpk")));

  auto no_game = OpenCitadel(log, t_.Path("nothing"));
  ASSERT_FALSE(no_game);
  EXPECT_EQ(no_game.error().Message(),
            t_.Path("nothing") + " has no game/citadel/gameinfo.gi: not a Deadlock game folder");
}

TEST(Root, ClearRemovesEverythingThenTheFolder) {
  TempHome t;
  Layout l{"", t.Path("data"), t.Path("data")};
  TempHome::Write(t.Path("data/.ostravine-root"), std::string(kMarkerText));
  TempHome::Write(t.Path("data/a/b/c"), "x");
  TempHome::Write(t.Path("data/file"), "x");
  fs::create_symlink(t.home(), t.Path("data/link"));
  auto root = openData(base::log::Logger(), l, t.Path("data"));
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->clear());
  EXPECT_FALSE(TempHome::Exists(t.Path("data")));
  EXPECT_TRUE(fs::is_directory(t.home()));
  EXPECT_FALSE(root->clear());  // a missing root is nothing to do
}

}  // namespace
}  // namespace core::footprint
