// Steam's metadata files, the library list and the choice of installation, against a fake Steam
// root in a temporary home (the native and the Flatpak layout).
#include "core/steaminstall/steaminstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/steamclient/steamclient.h"
#include "core/steaminstall/vdf.h"
#include "core/testing/tempdir.h"

namespace core::steaminstall {
namespace {

namespace fs = std::filesystem;
using core::testing::TempHome;

TEST(Vdf, Reading) {
  auto v = ParseVdf("\"A\" { \"Path\" \"x\\ty\" /* c */ \"in\" { \"k\" \"\\x41\\u00e9\\101\" } } // end");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Get("a").Get("PATH").text, "x\ty");
  EXPECT_EQ(v->Get("a").Get("in").Get("k").text, "A\xc3\xa9" "A");
  EXPECT_EQ(v->Get("missing").Get("deeper").text, "");

  std::string eight, nine;
  for (int i = 0; i < 8; i++) eight += "\"k\" { ";
  for (int i = 0; i < 8; i++) eight += "} ";
  nine = "\"k\" { " + eight + "}";
  EXPECT_TRUE(ParseVdf(eight));
  struct Case {
    std::string text;
    const char* err;
  } cases[] = {
      {nine, "Steam metadata is nested too deeply"},
      {"\"a\" \"1\" \"A\" \"2\"", "Steam metadata has a duplicate key"},
      {"a \"1\"", "Steam metadata requires a quoted key"},
      {"\"a\" b", "Steam metadata requires a quoted value or record"},
      {"\"a\" [$WIN64]", "Steam metadata requires a quoted value or record"},
      {"\"a\" { \"b\" \"c\"", "Steam metadata requires a quoted key"},
      {"}", "Steam metadata requires a quoted key"},
      {"\"a\" \"b", "literal not terminated"},
      {"\"a\" \"b\nc\"", "literal not terminated"},
      {"\"a\" \"\\q\"", "invalid char escape"},
      {"\"a\" \"b\" /* open", "comment not terminated"},
      // A lexical fault wins over the parse's own.
      {"x \"\\q\"", "Steam metadata requires a quoted key"},
      {"\"a\" \"\\q\" }", "invalid char escape"},
      {std::string(kMaxVdfBytes + 1, ' '), "Steam metadata exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = ParseVdf(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_TRUE(ParseVdf(std::string(kMaxVdfBytes, ' ')));
}

class FakeSteam : public ::testing::Test {
 protected:
  // A complete installation in the library's steamapps/common/<dir>.
  void Install(const std::string& lib, const std::string& dir, const std::string& flags,
               const std::string& updated) {
    std::string game = lib + "/steamapps/common/" + dir;
    TempHome::Write(game + "/game/bin/win64/deadlock.exe", "");
    TempHome::Write(game + "/game/citadel/gameinfo.gi", "");
    Manifest(lib, "\"AppState\" { \"appid\" \"1422450\" \"installdir\" \"" + dir + "\" \"StateFlags\" \"" +
                      flags + "\" \"LastUpdated\" \"" + updated + "\" }");
  }
  void Manifest(const std::string& lib, const std::string& text) {
    TempHome::Write(lib + "/steamapps/appmanifest_1422450.acf", text);
  }
  void Libraries(const std::string& body) {
    TempHome::Write(steam_ + "/steamapps/libraryfolders.vdf", "\"libraryfolders\" { " + body + " }");
  }

  TempHome t_;
  std::string steam_ = t_.home() + "/.local/share/Steam";
};

TEST_F(FakeSteam, Libraries) {
  fs::create_directories(steam_ + "/steamapps");
  auto alone = steamLibraries(steam_);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<std::string>{steam_});
  Libraries("\"0\" { \"path\" \"" + steam_ + "\" } \"1\" \"/mnt/a//b/\" \"2\" { \"path\" \"" + steam_ +
            "/\" } \"x\" \"relative\" \"3\" { \"path\" \"/MNT/a/b\" }");
  auto libs = steamLibraries(steam_);
  ASSERT_TRUE(libs) << libs.error().Message();
  EXPECT_EQ(*libs, (std::vector<std::string>{steam_, "/mnt/a/b", "/MNT/a/b"}));
  Libraries("\"0\" \"relative/lib\"");
  EXPECT_EQ(steamLibraries(steam_).error().Message(), "Steam library path must be absolute");
  Libraries("\"0\" bad");
  EXPECT_EQ(steamLibraries(steam_).error().Message(),
            "read Steam libraries: Steam metadata requires a quoted value or record");
  EXPECT_EQ(steamLibraries("rel").error().Message(), "Steam installation path must be absolute");
}

TEST_F(FakeSteam, RankOfInstallations) {
  std::string a = t_.Path("libA"), b = t_.Path("libB"), c = t_.Path("libC");
  Libraries("\"1\" \"" + a + "\" \"2\" \"" + b + "\" \"3\" \"" + c + "\"");
  Install(a, "Deadlock", "4", "100");
  Install(b, "Deadlock", "6", "200");
  Install(c, "Deadlock", "1026", "999");
  auto best = FindDeadlock(steam_);
  ASSERT_TRUE(best) << best.error().Message();
  EXPECT_EQ(*best, b + "/steamapps/common/Deadlock");

  // An incomplete candidate is passed over.
  fs::remove(b + "/steamapps/common/Deadlock/game/bin/win64/deadlock.exe");
  EXPECT_EQ(*FindDeadlock(steam_), a + "/steamapps/common/Deadlock");

  struct Case {
    std::string manifest;
    const char* err;
  } cases[] = {
      {"\"AppState\" { \"appid\" \"01422450\" }", "Deadlock installation manifest has a different app ID"},
      {"\"AppState\" { \"appid\" \" 1422450\" }", "Deadlock installation manifest has a different app ID"},
      {"\"other\" {}", "Deadlock installation manifest has a different app ID"},
      {"\"AppState\" { \"appid\" \"1422450\" \"installdir\" \"..\" }",
       "Deadlock installation manifest has an invalid directory"},
      {"\"AppState\" { \"appid\" \"1422450\" \"installdir\" \"a\\\\b\" }",
       "Deadlock installation manifest has an invalid directory"},
      {"\"AppState\" { \"appid\" \"1422450\" \"installdir\" \"a:b\" }",
       "Deadlock installation manifest has an invalid directory"},
      {"\"AppState\" { \"appid\" \"1422450\" \"installdir\" \"NUL\" }",
       "Deadlock installation manifest has an invalid directory"},
      {"\"AppState\" { \"appid\" \"1422450\" \"APPID\" \"1\" }",
       "read Deadlock installation: Steam metadata has a duplicate key"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.manifest);
    Manifest(c, cs.manifest);
    auto got = FindDeadlock(steam_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), cs.err);
  }
  fs::remove_all(a);
  fs::remove_all(b);
  fs::remove_all(c);
  EXPECT_EQ(FindDeadlock(steam_).error().Message(),
            "Install Deadlock in Steam before hosting, or verify its installed files");
}

TEST_F(FakeSteam, SteamRootsAndTheChoice) {
  EXPECT_EQ(steamclient::Directory().error().Message().rfind("Find the signed-in Steam installation: ", 0), 0u);
  std::string flatpak = t_.home() + "/.var/app/com.valvesoftware.Steam/.local/share/Steam";
  Install(flatpak, "Deadlock", "4", "1");
  ASSERT_TRUE(steamclient::Directory());
  EXPECT_EQ(*steamclient::Directory(), flatpak);
  auto chosen = SelectGameDirectory("");
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, flatpak + "/steamapps/common/Deadlock");

  Install(steam_, "Deadlock", "4", "1");
  fs::create_directories(t_.home() + "/.steam");
  fs::create_symlink(steam_, t_.home() + "/.steam/steam");
  EXPECT_EQ(*steamclient::Directory(), t_.home() + "/.steam/steam");
  EXPECT_EQ(*SelectGameDirectory(""), t_.home() + "/.steam/steam/steamapps/common/Deadlock");

  // An override is returned cleaned and unchecked; a saved, complete folder wins over Steam.
  EXPECT_EQ(*SelectGameDirectory("/no/game//here/"), "/no/game/here");
  std::string own = t_.Path("MyDeadlock");
  TempHome::Write(own + "/game/bin/win64/deadlock.exe", "");
  TempHome::Write(own + "/game/citadel/gameinfo.gi", "");
  ASSERT_FALSE(SetSavedGameDir(own + "//"));
  EXPECT_EQ(TempHome::Read(t_.home() + "/.config/ostravine/game-dir"), own + "\n");
  EXPECT_EQ(SavedGameDir(), own);
  EXPECT_EQ(*SelectGameDirectory(""), own);
  EXPECT_EQ(SetSavedGameDir("relative").Message(), "Game installation path must be absolute");
  ASSERT_FALSE(SetSavedGameDir(""));
  EXPECT_EQ(SavedGameDir(), "");
  ASSERT_FALSE(SetSavedGameDir(""));  // already gone
  for (const char* bad : {"../x\n", "/", "", " . "}) {
    TempHome::Write(t_.home() + "/.config/ostravine/game-dir", bad);
    EXPECT_EQ(SavedGameDir(), "") << bad;
  }
}

TEST_F(FakeSteam, ResolveWhatTheUserTyped) {
  std::string game = t_.Path("Games/Deadlock");
  TempHome::Write(game + "/game/bin/win64/deadlock.exe", "");
  TempHome::Write(game + "/game/citadel/gameinfo.gi", "");
  struct Case {
    std::string input;
    std::string want;
    const char* err;
  } cases[] = {
      {" \"" + game + "/game/citadel\" ", game, nullptr},
      {"'" + game + "/'", game, nullptr},
      {"  \"' ", "", nullptr},
      {"Games/Deadlock", "", "Enter the full path of the Deadlock folder"},
      {t_.Path("Games"), "", "Choose a folder with Deadlock's installed game files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ResolveGameDirectory(c.input);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace core::steaminstall
