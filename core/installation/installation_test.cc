// The mount removal from gameinfo.gi (golden files in both line-ending styles, hand edits around
// the blocks, refusals) and the pruning of the product's content from the game folder.
#include "core/installation/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/testing/tempdir.h"

namespace core::installation {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

const std::string kHex(64, 'a');

// A gameinfo.gi with both blocks, hand-edited around them; \n is replaced for the CR LF form.
std::string Mounted() {
  return "\"GameInfo\"\n{\n\tFileSystem\n\t{\n\t\tSearchPaths   \n\t\t{\n"
         "// OSTRAVINE STARTUP BEGIN\n"
         "\t\t\tMod ostravine\n"
         "\t\t\tGame \"citadel/whatever\"\n"
         "\t\t\tKeep me\n"
         "// OSTRAVINE STARTUP END\n"
         "\t\t\t// a player's comment\n"
         "// OSTRAVINE PANORAMA BEGIN\n"
         "\t\t\tgame \"citadel/ostravine_panorama\" // ours\n"
         "\t\t\tGame citadel/ostravine/" + kHex + "\n"
         "\t\t\tGame citadel/theirs\n"
         "\t\t\tAddonRoot citadel/ostravine_addons\n"
         "\n"
         "// OSTRAVINE PANORAMA END\n"
         "\t\t\tGame citadel \t\n"
         "\t\t}\n\t}\n}\n";
}

std::string Unmounted() {
  return "\"GameInfo\"\n{\n\tFileSystem\n\t{\n\t\tSearchPaths   \n\t\t{\n"
         "\t\t\tKeep me\n"
         "\t\t\t// a player's comment\n"
         "\t\t\tGame citadel/theirs\n"
         "\n"
         "\t\t\tGame citadel \t\n"
         "\t\t}\n\t}\n}\n";
}

std::string Crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(Unmount, GoldenFiles) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF" : "LF");
    std::string in = crlf ? Crlf(Mounted()) : Mounted();
    auto out = withoutClientMount(in);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, crlf ? Crlf(Unmounted()) : Unmounted());
    auto again = withoutClientMount(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
  }
}

TEST(Unmount, RefusesEditedBlocks) {
  auto block = [](std::string inside) {
    return "x\n// OSTRAVINE PANORAMA BEGIN\n" + inside + "// OSTRAVINE PANORAMA END\ny\n";
  };
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {block("Game citadel/elsewhere\n"),
       "Ostravine's search-path entry changed; the game configuration was left unchanged"},
      {block("Game citadel/ostravine_panorama Mod x\n"),
       "Ostravine's mount shares another configuration entry; the file was left unchanged"},
      {"x\n// OSTRAVINE PANORAMA BEGIN\nGame citadel/ostravine_panorama\nKeep 1 // OSTRAVINE PANORAMA END\n",
       "Ostravine's markers share another configuration line; the file was left unchanged"},
      {"// OSTRAVINE PANORAMA END\n// OSTRAVINE PANORAMA BEGIN\n",
       "Ostravine's search-path markers are out of order; the game configuration was left unchanged"},
      {block("") + "// OSTRAVINE PANORAMA END\n",
       "Ostravine's search-path markers changed; the game configuration was left unchanged"},
      {"// OSTRAVINE STARTUP BEGIN\nGame x\n",
       "gameinfo.gi has more or fewer than one OSTRAVINE STARTUP block; it was left unchanged"},
      {block("Game citadel/ostravine_panorama /* open\n"),
       "Deadlock's configuration has an unfinished comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = withoutClientMount(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  auto bare = withoutClientMount(block("Game citadel/ostravine_panorama\n"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "x\ny\n");
}

TEST(Unmount, OwnSearchPaths) {
  struct Case {
    std::string value;
    bool own;
  } cases[] = {
      {"citadel/ostravine_panorama", true},
      {"citadel/ostravine/" + kHex, true},
      {"citadel/ostravine/" + std::string(64, 'F'), true},
      {"citadel/ostravine/my-mod2." + kHex, true},
      {"citadel/ostravine/" + std::string(63, 'a'), false},
      {"citadel/ostravine/" + std::string(66, 'a'), false},
      {"citadel/ostravine/my--mod." + kHex, false},
      {"citadel/ostravine/My." + kHex, false},
      {"citadel/ostravine/a." + kHex + ".x", false},
      {"Citadel/ostravine_panorama", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnSearchPath(c.value), c.own) << c.value;
}

class GameFolder : public ::testing::Test {
 protected:
  std::string Gi() const { return game_ + "/game/citadel/gameinfo.gi"; }
  std::vector<std::string> CitadelNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(game_ + "/game/citadel")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempHome t_;
  std::string game_ = t_.Path("Deadlock");
  base::log::Logger log_{std::make_shared<base::log::MemorySink>()};
};

TEST_F(GameFolder, DeactivateRewritesOnlyWhenNeeded) {
  EXPECT_FALSE(DeactivateClient(game_).changed);
  EXPECT_FALSE(DeactivateClient(game_).err);
  fs::create_directories(game_ + "/game/citadel");
  EXPECT_FALSE(DeactivateClient(game_).err);

  TempHome::Write(Gi(), "\"GameInfo\" {}\r\n");
  auto mtime = fs::last_write_time(Gi());
  auto none = DeactivateClient(game_);
  EXPECT_FALSE(none.changed);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(fs::last_write_time(Gi()), mtime);
  EXPECT_EQ(CitadelNames(), std::vector<std::string>{"gameinfo.gi"});

  TempHome::Write(Gi(), Crlf(Mounted()));
  fs::permissions(Gi(), fs::perms::owner_read | fs::perms::group_read);
  auto done = DeactivateClient(game_);
  EXPECT_TRUE(done.changed);
  EXPECT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(TempHome::Read(Gi()), Crlf(Unmounted()));
  EXPECT_EQ(fs::status(Gi()).permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(CitadelNames(), std::vector<std::string>{"gameinfo.gi"});
}

TEST_F(GameFolder, DeactivateLeavesForeignFilesAlone) {
  TempHome::Write(t_.Path("real.gi"), Mounted());
  fs::create_directories(game_ + "/game/citadel");
  fs::create_symlink(t_.Path("real.gi"), Gi());
  auto link = DeactivateClient(game_);
  EXPECT_EQ(link.err.Message(), "Ostravine left gameinfo.gi unchanged because it is not an ordinary file");
  EXPECT_EQ(TempHome::Read(t_.Path("real.gi")), Mounted());
  fs::remove(Gi());

  // Another program edits the file between the read and the rename.
  TempHome::Write(Gi(), Mounted());
  auto raced = DeactivateClientWith(game_, [&] { TempHome::Write(Gi(), "edited by a mod manager\n"); });
  EXPECT_EQ(raced.err, ErrConfigChanged());
  EXPECT_FALSE(raced.changed);
  EXPECT_EQ(TempHome::Read(Gi()), "edited by a mod manager\n");
  EXPECT_EQ(CitadelNames(), std::vector<std::string>{"gameinfo.gi"});

  TempHome::Write(Gi(), "// OSTRAVINE STARTUP BEGIN\nGame x\n");
  EXPECT_NE(DeactivateClient(game_).err.Message().find("more or fewer than one"), std::string::npos);
  EXPECT_EQ(TempHome::Read(Gi()), "// OSTRAVINE STARTUP BEGIN\nGame x\n");

  if (::geteuid() != 0) {
    TempHome::Write(Gi(), Mounted());
    fs::permissions(game_ + "/game/citadel", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(DeactivateClient(game_).err, ErrGameRunning());
    fs::permissions(game_ + "/game/citadel", fs::perms::owner_all);
  }
}

TEST_F(GameFolder, AddonRootOfTheSearchPaths) {
  struct Case {
    const char* text;
    const char* root;  // null: fails with err
    const char* err;
  } cases[] = {
      {"x { SearchPaths { Game a AddonRoot \"a\\\\b\" [$WIN64] addonroot c/d } }", "c/d", nullptr},
      {"SearchPaths { Game a AddonRoot x\\y }", "x/y", nullptr},
      {"searchpaths {}", "", nullptr},
      {"SearchPaths \"{\" }", nullptr, "Deadlock has no supported SearchPaths section"},
      {"SearchPaths { Game }", nullptr, "Deadlock's SearchPaths section is incomplete; Ostravine left it unchanged"},
      {"SearchPaths { Game a", nullptr, "Deadlock's SearchPaths section is incomplete; Ostravine left it unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = gameAddonRoot(c.text);
    if (c.root) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.root);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST_F(GameFolder, RemoveClientPrunesTheProductsContent) {
  std::string c = game_ + "/game/citadel/";
  TempHome::Write(Gi(), "SearchPaths { AddonRoot citadel/addons }\n" + Mounted());
  TempHome::Write(c + "ostravine/pack." + kHex + "/pak01.vpk", "x");
  TempHome::Write(c + "ostravine/addons.txt", "citadel/addons/vpks/ostravine-s1.vpk\n  \n citadel/addons/vpks/ostravine-gone.vpk\n");
  TempHome::Write(c + "cfg/ostravine_" + kHex + ".cfg", "x");
  TempHome::Write(c + "cfg/autoexec.cfg", "x");
  TempHome::Write(c + "ostravine_addons/vpks/ostravine-a.vpk", "x");
  TempHome::Write(c + "addons/vpks/ostravine-s1.vpk", "x");
  TempHome::Write(c + "addons/vpks/ostravine-unrecorded.vpk", "x");
  ASSERT_FALSE(RemoveClient(log_, game_));
  EXPECT_FALSE(TempHome::Exists(c + "ostravine"));
  EXPECT_FALSE(TempHome::Exists(c + "cfg/ostravine_" + kHex + ".cfg"));
  EXPECT_TRUE(TempHome::Exists(c + "cfg/autoexec.cfg"));
  EXPECT_FALSE(TempHome::Exists(c + "ostravine_addons"));
  EXPECT_FALSE(TempHome::Exists(c + "addons/vpks/ostravine-s1.vpk"));
  EXPECT_TRUE(TempHome::Exists(c + "addons/vpks/ostravine-unrecorded.vpk"));
  EXPECT_EQ(TempHome::Read(Gi()), "SearchPaths { AddonRoot citadel/addons }\n" + Unmounted());
}

TEST_F(GameFolder, RemoveClientKeepsTheRecordWhenPruningFails) {
  std::string c = game_ + "/game/citadel/";
  TempHome::Write(Gi(), "SearchPaths { AddonRoot ../../outside }\n");
  TempHome::Write(c + "ostravine/pack/pak01.vpk", "x");
  TempHome::Write(c + "ostravine/addons.txt", "citadel/ostravine_addons/vpks/ostravine-Big.vpk\n");
  TempHome::Write(c + "ostravine_addons/vpks/ostravine-ok.vpk", "x");
  TempHome::Write(c + "ostravine_addons/vpks/ostravine-Big.vpk", "x");
  base::errors::Error err = RemoveClient(log_, game_);
  EXPECT_NE(err.Message().find("the addon folder leaves the game folder"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("ostravine-Big.vpk"), std::string::npos) << err.Message();
  EXPECT_FALSE(TempHome::Exists(c + "ostravine_addons/vpks/ostravine-ok.vpk"));
  EXPECT_TRUE(TempHome::Exists(c + "ostravine_addons/vpks/ostravine-Big.vpk"));
  EXPECT_EQ(TempHome::Read(c + "ostravine/addons.txt"), "citadel/ostravine_addons/vpks/ostravine-Big.vpk\n");
  EXPECT_FALSE(TempHome::Exists(c + "ostravine/pack"));

  // Without gameinfo.gi nothing is deleted.
  fs::remove(Gi());
  EXPECT_TRUE(RemoveClient(log_, game_));
  EXPECT_TRUE(TempHome::Exists(c + "ostravine/addons.txt"));
  // A configuration that cannot be unmounted deletes nothing.
  TempHome::Write(Gi(), "// OSTRAVINE STARTUP BEGIN\n");
  EXPECT_TRUE(RemoveClient(log_, game_));
  EXPECT_TRUE(TempHome::Exists(c + "ostravine_addons/vpks/ostravine-Big.vpk"));
}

}  // namespace
}  // namespace core::installation
