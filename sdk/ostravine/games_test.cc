// Game definition, lobby and match setup rules.
#include "sdk/ostravine/games.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk/ostravine/lobby.h"

namespace ostravine {
namespace {

std::string Msg(const Error& err) { return err ? err.Message() : ""; }
template <class T>
std::string Msg(const base::errors::Result<T>& r) {
  return r.has_value() ? "" : r.error().Message();
}

ModeDefinition ModeOf(std::string key, uint32_t max = 0) {
  ModeDefinition m;
  m.key = key;
  m.name = "Mode " + key;
  m.max_team_size = max;
  return m;
}

SettingDefinition SettingOf(std::string key, int64_t lo, int64_t hi,
                            std::vector<std::string> modes = {}) {
  SettingDefinition s;
  s.key = key;
  s.name = "Setting " + key;
  s.minimum = lo;
  s.maximum = hi;
  s.value = lo;
  s.modes = std::move(modes);
  return s;
}

// A game with modes duel (4 a side) and brawl, and settings rounds (both modes) and time (brawl).
GameDefinition Arena() {
  GameDefinition g;
  g.game_id = "arena";
  g.name = "Arena";
  g.modes.emplace_back(ModeOf("duel", 4));
  g.modes.emplace_back(ModeOf("brawl"));
  g.settings.emplace_back(SettingOf("rounds", -5, 9));
  g.settings.emplace_back(SettingOf("time", 1, 60, {"brawl"}));
  return g;
}

MatchSeat Seat(std::string account, uint32_t team, std::string hero) {
  MatchSeat s;
  s.account_id = account;
  s.team = team;
  s.hero = hero;
  return s;
}

TEST(GameRules, Validate) {
  struct Case {
    const char* name;
    std::function<void(GameDefinition&)> set;
    std::string want;
  };
  const std::string stable = "A game requires a stable ID, name and bounded description";
  Case cases[] = {
      {"valid", [](GameDefinition&) {}, ""},
      {"128-byte name", [](GameDefinition& g) { g.name = std::string(128, 'n'); }, ""},
      {"129-byte name", [](GameDefinition& g) { g.name = std::string(129, 'n'); }, stable},
      {"empty name", [](GameDefinition& g) { g.name.clear(); }, stable},
      {"long description", [](GameDefinition& g) { g.description = std::string(1025, 'd'); },
       stable},
      {"bad id", [](GameDefinition& g) { g.game_id = "-arena"; }, stable},
      {"route editor", [](GameDefinition& g) { g.selection.emplace().route_editor = true; },
       "The route editor requires a dedicated Freestyle session"},
      {"retired route editor",
       [](GameDefinition& g) {
         g.selection.emplace().route_editor = true;
         g.status = GAME_STATUS_RETIRED;
       },
       ""},
      {"retired admission",
       [](GameDefinition& g) {
         g.selection.emplace().admitted_steam_id = 5;
         g.status = GAME_STATUS_RETIRED;
       },
       "Game definitions cannot grant player admission"},
      {"match with an empty side",
       [](GameDefinition& g) {
         g.match.emplace().amber_size = 0;
         g.match->sapphire_size = 6;
       },
       "The Hidden King team size must be between 1 and 6 players"},
      {"selection and match",
       [](GameDefinition& g) {
         g.selection.emplace().freestyle = true;
         g.match.emplace().amber_size = 2;
         g.match->sapphire_size = 2;
       },
       "A game definition selects one runtime configuration"},
      {"rotation with a match",
       [](GameDefinition& g) {
         g.seating = GAME_SEATING_ROTATION;
         g.match.emplace().amber_size = 2;
         g.match->sapphire_size = 2;
       },
       R"(Game "arena" seats its own players, so it declares no match)"},
      {"match too large for the first mode",
       [](GameDefinition& g) {
         g.match.emplace().amber_size = 5;
         g.match->sapphire_size = 2;
       },
       "This mode seats one to 4 players per team"},
      {"repeated mode", [](GameDefinition& g) { g.modes.emplace_back(ModeOf("duel")); },
       R"(Game "arena" declares an unnamed or repeated mode)"},
      {"mode too large", [](GameDefinition& g) { g.modes.emplace_back(ModeOf("big", 7)); },
       R"(Game "arena" mode "big" seats more than 6 a side)"},
      {"same setting name",
       [](GameDefinition& g) {
         auto s = SettingOf("other", 0, 1);
         s.name = "Setting rounds";
         g.settings.emplace_back(s);
       },
       R"(Game "arena" declares an unnamed or repeated setting)"},
      {"default out of bounds", [](GameDefinition& g) { g.settings[0]->value = 10; },
       R"(Game "arena" setting "rounds" needs a default between its bounds)"},
      {"undeclared mode", [](GameDefinition& g) { g.settings[1]->modes = {"solo"}; },
       R"(Game "arena" setting "time" names an undeclared mode)"},
  };
  for (const Case& c : cases) {
    GameDefinition g = Arena();
    c.set(g);
    EXPECT_EQ(Msg(Validate(&g)), c.want) << c.name;
  }
}

TEST(GameRules, Predicates) {
  GameDefinition paused;
  paused.status = GAME_STATUS_PAUSED;
  EXPECT_TRUE(Listed(&paused));
  EXPECT_FALSE(Live(&paused));
  GameDefinition live_mod;
  live_mod.status = GAME_STATUS_LIVE;
  live_mod.mod = "arena";
  EXPECT_FALSE(Listed(&live_mod));
  EXPECT_FALSE(Live(&live_mod));
  live_mod.release_version = "1.0";
  EXPECT_TRUE(Live(&live_mod));
  EXPECT_FALSE(InDevelopment(&live_mod));
  live_mod.status = GAME_STATUS_DRAFT;
  EXPECT_TRUE(InDevelopment(&live_mod));
  live_mod.selection.emplace().freestyle = true;
  EXPECT_EQ(PlayedMod(&live_mod), "arena");
  EXPECT_TRUE(AppliesLive(&live_mod));
  live_mod.selection->route_editor = true;
  EXPECT_FALSE(AppliesLive(&live_mod));

  GameDefinition freestyle;
  freestyle.game_id = "freestyle";
  freestyle.selection.emplace().freestyle = true;
  EXPECT_TRUE(StageGame(&freestyle));
  EXPECT_FALSE(StageGame(nullptr));
  GameDefinition staged;
  staged.place.emplace().stage = true;
  EXPECT_TRUE(StageGame(&staged));
  EXPECT_EQ(TypeID(&staged), "ostravine/game-definition");
}

TEST(GameRules, Screenshots) {
  struct Case {
    std::string url;
    bool build, ok;
  } cases[] = {
      {"https://cdn.example.com/a.png", false, true},
      {"HTTPS://cdn.example.com/a.png", false, true},
      {"/media/a.png", false, true},
      {"//cdn.example.com/a.png", true, false},
      {"http://cdn.example.com/a.png", false, false},
      {"https:///a.png", false, false},
      {"shots/a.png", false, false},
      {"shots/a.png", true, true},
      {".", true, false},
      {"shots/../../a.png", true, false},
      // Backslashes and drive prefixes would leave the build once joined on Windows.
      {"shots\\..\\..\\a.png", true, false},
      {"C:a.png", true, false},
      {std::string("a\0b", 3), true, false},
      {"shots\\a.png", true, true},
  };
  for (const Case& c : cases) {
    Screenshots shots;
    shots.emplace_back().emplace().url = c.url;
    EXPECT_EQ(!ValidateScreenshots(shots, c.build), c.ok) << c.url << " " << c.build;
  }
  Screenshots nine(9);
  EXPECT_EQ(Msg(ValidateScreenshots(nine, true)), "A page shows up to 8 screenshots");
  Screenshots long_caption;
  auto& shot = long_caption.emplace_back().emplace();
  shot.url = "/a.png";
  shot.caption = std::string(201, 'c');
  EXPECT_EQ(Msg(ValidateScreenshots(long_caption, true)),
            "Each screenshot needs an https address or a file in the build, and a short caption");
}

MapMarker Marker(std::string key) {
  MapMarker m;
  m.key = key;
  m.label = "Label";
  m.shape = MAP_MARKER_SHAPE_POINT;
  m.maximum = 2;
  return m;
}

TEST(GameRules, MapMarkers) {
  struct Case {
    const char* name;
    std::function<void(MapMarker&)> set;
    std::string want;
  };
  Case cases[] = {
      {"valid", [](MapMarker&) {}, ""},
      {"key with a digit first", [](MapMarker& m) { m.key = "1spawn"; },
       R"(mod.json mapSetup marker "1spawn": key must be lowercase letters, digits and dashes)"},
      {"no label", [](MapMarker& m) { m.label.clear(); },
       R"(mod.json mapSetup marker "spawn": needs a short label and a bounded description)"},
      {"no shape", [](MapMarker& m) { m.shape = MAP_MARKER_SHAPE_UNSPECIFIED; },
       R"(mod.json mapSetup marker "spawn": needs a shape)"},
      {"maximum below minimum", [](MapMarker& m) { m.minimum = 3; },
       R"(mod.json mapSetup marker "spawn": needs a maximum from 1 to 256, at least its minimum)"},
      {"repeated kind",
       [](MapMarker& m) {
         MapMarkerKind k;
         k.key = "red";
         k.label = "Red";
         m.kinds.emplace_back(k);
         m.kinds.emplace_back(k);
       },
       R"(mod.json mapSetup marker "spawn": declares the kind "red" twice)"},
      {"part with parts",
       [](MapMarker& m) {
         MapMarker part = Marker("inner");
         part.parts.emplace_back(Marker("deep"));
         m.parts.emplace_back(part);
       },
       R"(mod.json mapSetup marker "spawn": mod.json mapSetup marker "inner": is a part, which has no parts)"},
  };
  for (const Case& c : cases) {
    MapMarker m = Marker("spawn");
    c.set(m);
    MapMarkers list;
    list.emplace_back(m);
    EXPECT_EQ(Msg(ValidateMapMarkers(list, false)), c.want) << c.name;
  }
  MapMarkers twice;
  twice.emplace_back(Marker("a"));
  twice.emplace_back(Marker("a"));
  EXPECT_EQ(Msg(ValidateMapMarkers(twice, false)),
            R"(mod.json mapSetup declares the marker "a" twice)");
  MapMarkers many(17);
  EXPECT_EQ(Msg(ValidateMapMarkers(many, false)),
            "mod.json mapSetup declares more than 16 markers in one list");
}

TEST(GameRules, SelectionAndCourse) {
  CourseRuntime c;
  EXPECT_EQ(Msg(Validate(&c)), "course runtime requires a verified Steam player");
  c.selection.emplace().admitted_steam_id = 9;
  EXPECT_EQ(Msg(Validate(&c)), "Choose Freestyle");
  c.selection->freestyle = true;
  c.pinward_sha256 = std::string(64, 'A');
  c.game_sha256 = std::string(64, 'a');
  EXPECT_EQ(Msg(Validate(&c)), "course runtime requires lowercase SHA-256 fingerprints");
  c.pinward_sha256 = std::string(64, 'b');
  EXPECT_EQ(Msg(Validate(&c)), "");
  EXPECT_FALSE(AuthoringEnabled(nullptr));
  EXPECT_TRUE(AuthoringEnabled(c.selection.get()));
}

TEST(LobbyRules, Lookups) {
  GameDefinition g = Arena();
  g.settings.emplace_back(SettingOf("secret", 0, 1)).get()->hidden = true;
  EXPECT_EQ(PlayedMode(&g, "")->key, "duel");
  EXPECT_EQ(PlayedMode(&g, "nope"), nullptr);
  EXPECT_EQ(Setting(&g, "secret")->key, "secret");
  auto keys = [](std::vector<const SettingDefinition*> v) {
    std::vector<std::string> out;
    for (auto* s : v) out.push_back(s->key);
    return out;
  };
  EXPECT_EQ(keys(ModeSettings(&g, "")), std::vector<std::string>{"rounds"});
  EXPECT_EQ(keys(ModeSettings(&g, "brawl")), (std::vector<std::string>{"rounds", "time"}));
  EXPECT_EQ(TeamLimit(nullptr), 6u);
  EXPECT_EQ(LobbyLimit(&g, 0), 14u);
  EXPECT_EQ(LobbyLimit(&g, 20), 14u);
  g.seating = GAME_SEATING_ROTATION;
  EXPECT_EQ(LobbyLimit(&g, 0), 64u);
  EXPECT_EQ(LobbyLimit(&g, 20), 20u);
}

TEST(LobbyRules, Change) {
  const GameDefinition g = Arena();
  auto change = [](auto member) {
    LobbySetupChange c;
    c.change = member;
    return c;
  };
  auto setting = [&](std::string key, int64_t v) {
    LobbySettingValue s;
    s.key = key;
    s.value = v;
    return change(LobbySetupChange_Setting{s});
  };

  auto c = change(LobbySetupChange_TeamSize{3});
  EXPECT_EQ(Msg(Change(nullptr, &c, nullptr)), "Choose a game from the current lobby catalog");
  EXPECT_EQ(Msg(Change(nullptr, nullptr, &g)), "Choose a change to the lobby's setup");

  auto sized = Change(nullptr, &c, &g);
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->GetMatch().amber_size, 3u);
  EXPECT_EQ(sized->GetMatch().sapphire_size, 3u);
  auto seven = change(LobbySetupChange_TeamSize{7});
  GameDefinition plain = g;
  plain.modes.clear();
  EXPECT_EQ(Msg(Change(nullptr, &seven, &plain)), "This mode seats one to 6 players per team");

  // A mode with a smaller limit fits both sides and drops settings it does not offer.
  LobbySetup lobby;
  lobby.game_id = "arena";
  lobby.map_revision = 4;
  MatchSetup& m = lobby.match.emplace();
  m.mode = "brawl";
  m.amber_size = 6;
  m.sapphire_size = 5;
  m.settings["time"] = "30";
  m.settings["rounds"] = "3";
  auto duel = change(LobbySetupChange_Mode{"duel"});
  auto fitted = Change(&lobby, &duel, &g);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->GetMatch().amber_size, 4u);
  EXPECT_EQ(fitted->GetMatch().sapphire_size, 4u);
  EXPECT_EQ(fitted->GetMatch().settings.size(), 1u);
  EXPECT_EQ(fitted->GetMatch().settings.at("rounds"), "3");
  EXPECT_EQ(lobby.GetMatch().amber_size, 6u);  // the receiver is untouched
  auto solo = change(LobbySetupChange_Mode{"solo"});
  EXPECT_EQ(Msg(Change(&lobby, &solo, &g)), R"(Arena has no mode "solo")");

  auto negative = setting("rounds", -5);
  auto set = Change(&lobby, &negative, &g);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->GetMatch().settings.at("rounds"), "-5");
  auto above = setting("rounds", 10);
  EXPECT_EQ(Msg(Change(&lobby, &above, &g)), "Setting rounds must be a whole number from -5 to 9");
  auto other_mode = setting("time", 10);
  auto duel_lobby = fitted.value();
  EXPECT_EQ(Msg(Change(&duel_lobby, &other_mode, &g)),
            "The selected game's settings changed; choose them again");

  LobbyMapProposal map;
  map.map = "ovn_pit";
  auto propose = change(LobbySetupChange_Map{map});
  auto mapped = Change(&lobby, &propose, &g);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->map, "ovn_pit");
  EXPECT_EQ(mapped->map_revision, 4u);

  // A change of game keeps the old sides unless the game declares its own, fitted to its first
  // mode, and drops everything else.
  auto switch_game = change(LobbySetupChange_GameId{"ignored"});
  auto switched = Change(&lobby, &switch_game, &g);
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->game_id, "arena");
  EXPECT_EQ(switched->GetMatch().amber_size, 4u);
  EXPECT_EQ(switched->GetMatch().sapphire_size, 4u);
  EXPECT_TRUE(switched->GetMatch().mode.empty());
  EXPECT_EQ(switched->map_revision, 0u);
  GameDefinition own = g;
  own.match.emplace().amber_size = 2;
  own.match->sapphire_size = 1;
  auto owned = Change(&lobby, &switch_game, &own);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->GetMatch().amber_size, 2u);
  EXPECT_EQ(owned->GetMatch().sapphire_size, 1u);
}

TEST(LobbyRules, ValidateLobby) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"arena", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "Choose a game from the current lobby catalog"},
      {"Arena", "Choose a game from the current lobby catalog"},
      {"-arena", "Choose a game from the current lobby catalog"},
  };
  for (const Case& c : cases) {
    LobbySetup l;
    l.game_id = c.id;
    l.match.emplace().amber_size = 1;
    l.match->sapphire_size = 1;
    EXPECT_EQ(Msg(Validate(&l)), c.want) << c.id;
  }
  LobbySetup l;
  l.game_id = "arena";
  EXPECT_EQ(Msg(Validate(&l)), "Team settings are required");
  l.match.emplace().observer_slot = true;
  EXPECT_EQ(Msg(Validate(&l)), "Change player seats separately from team settings");
  l.match->observer_slot = false;
  l.match->sapphire_size = 3;
  EXPECT_EQ(Msg(Validate(&l)), "The Hidden King team size must be between 1 and 6 players");
  l.match->amber_size = 3;
  l.match->sapphire_size = 7;
  EXPECT_EQ(Msg(Validate(&l)), "Archmother team size must be between 1 and 6 players");
}

TEST(MatchRules, Validate) {
  auto base = [] {
    MatchSetup m;
    m.amber_size = 2;
    m.sapphire_size = 1;
    m.assignments.emplace_back(Seat("", 2, "hero_haze"));
    m.assignments.emplace_back(Seat("", 2, "hero_atlas"));
    m.assignments.emplace_back(Seat("ann", 3, "hero_haze"));
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(MatchSetup&)> set;
    std::string want;
  };
  Case cases[] = {
      {"two bots and a player", [](MatchSetup&) {}, ""},
      {"absent seat", [](MatchSetup& m) { m.assignments[0] = nullptr; },
       "Every participant assignment needs a team and hero"},
      {"space before the account",
       [](MatchSetup& m) {
         m.assignments[1]->account_id = "ann";
         m.assignments[0]->account_id = " ann";
       },
       "Participant account identifiers cannot contain surrounding whitespace"},
      {"no-break space after the account",
       [](MatchSetup& m) { m.assignments[2]->account_id = "ann\u00a0"; },
       "Participant account identifiers cannot contain surrounding whitespace"},
      {"account twice", [](MatchSetup& m) { m.assignments[1]->account_id = "ann"; },
       "Each account may be assigned to only one slot"},
      {"team 1", [](MatchSetup& m) { m.assignments[0]->team = 1; },
       "Participant team must be 2 (amber) or 3 (sapphire)"},
      {"bad hero", [](MatchSetup& m) { m.assignments[0]->hero = "Haze"; },
       "Hero must be a native hero name such as hero_astro"},
      {"hero twice on a team", [](MatchSetup& m) { m.assignments[1]->hero = "hero_haze"; },
       "A team cannot assign the same hero twice"},
      {"amber count", [](MatchSetup& m) { m.amber_size = 3; },
       "The Hidden King assignments do not match the declared Hidden King team size"},
      {"only bots", [](MatchSetup& m) { m.assignments[2]->account_id.clear(); },
       "Seat a player on a team to start"},
      {"65 observers",
       [](MatchSetup& m) {
         for (int i = 0; i < 65; i++) m.observer_account_ids.push_back("o" + std::to_string(i));
       },
       "Choose at most one observer for each observer seat, using one roster"},
      {"64 observers",
       [](MatchSetup& m) {
         for (int i = 0; i < 64; i++) m.observer_account_ids.push_back("o" + std::to_string(i));
       },
       ""},
      {"observer without the slot", [](MatchSetup& m) { m.observer_account_id = "bo"; },
       "An observer was named without reserving the observer slot"},
      {"observer plays",
       [](MatchSetup& m) {
         m.observer_account_id = "ann";
         m.observer_slot = true;
       },
       "The observer cannot also play on a team or occupy another observer slot"},
      {"empty observer", [](MatchSetup& m) { m.observer_account_ids = {""}; },
       "Observer accounts cannot be empty"},
  };
  for (const Case& c : cases) {
    MatchSetup m = base();
    c.set(m);
    EXPECT_EQ(Msg(Validate(&m)), c.want) << c.name;
  }
  EXPECT_EQ(Msg(Validate(static_cast<const MatchSetup*>(nullptr))), "");
}

TEST(MatchRules, ValidateGame) {
  const GameDefinition g = Arena();
  MatchSetup m;
  m.amber_size = 4;
  m.sapphire_size = 0;
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "");
  m.amber_size = 5;
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "This mode seats one to 4 players per team");
  GameDefinition rotation = g;
  rotation.seating = GAME_SEATING_ROTATION;
  EXPECT_EQ(Msg(ValidateGame(&m, &rotation)), "");
  m.amber_size = 1;
  m.mode = "solo";
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "The selected game's modes changed; choose a mode again");
  m.mode.clear();
  // Several wrong entries: the first by key is reported, every time.
  m.settings["zz"] = "1";
  m.settings["rounds"] = "12";
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "Setting rounds must be a whole number from -5 to 9");
  for (const char* bad : {"+-1", "", "1.0", " 1", "99999999999999999999"}) {
    m.settings = {};
    m.settings["rounds"] = bad;
    EXPECT_EQ(Msg(ValidateGame(&m, &g)), "Setting rounds must be a whole number from -5 to 9")
        << bad;
  }
  for (const char* good : {"+3", "-5", "9"}) {
    m.settings = {};
    m.settings["rounds"] = good;
    EXPECT_EQ(Msg(ValidateGame(&m, &g)), "") << good;
  }
  m.settings = {};
  m.settings["time"] = "30";  // a setting of another mode still names a declared setting
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "");
  m.settings = {};
  m.settings["zz"] = "1";
  EXPECT_EQ(Msg(ValidateGame(&m, &g)), "The selected game's settings changed; choose them again");
}

TEST(MatchRules, FillBotsAndHeroes) {
  MatchSetup m;
  m.amber_size = 6;
  m.sapphire_size = 6;
  m.assignments.emplace_back(Seat("ann", 2, "hero_haze"));
  FillBots(m);
  std::vector<std::string> amber, sapphire;
  for (const auto& s : m.assignments) (s->team == 2 ? amber : sapphire).push_back(s->hero);
  EXPECT_EQ(amber, (std::vector<std::string>{"hero_haze", "hero_inferno", "hero_atlas",
                                             "hero_hornet", "hero_dynamo", "hero_bebop"}));
  EXPECT_EQ(sapphire, (std::vector<std::string>{"hero_haze", "hero_inferno", "hero_atlas",
                                                "hero_hornet", "hero_dynamo", "hero_bebop"}));
  EXPECT_EQ(m.assignments[1]->account_id, "");

  MatchSetup h;
  h.assignments.emplace_back(Seat("a", 2, "hero_x"));
  h.assignments.emplace_back(Seat("b", 2, ""));
  h.assignments.emplace_back(Seat("c", 3, ""));
  FillHeroes(h, {"hero_x"});
  EXPECT_EQ(h.assignments[1]->hero, "");  // every hero is taken on its team
  EXPECT_EQ(h.assignments[2]->hero, "hero_x");
  FillHeroes(h, {"hero_x", "hero_y"});
  EXPECT_EQ(h.assignments[1]->hero, "hero_y");
}

}  // namespace
}  // namespace ostravine

namespace ostravine {
namespace {

TEST(MatchRules, NativeSetup) {
  MatchSetup m;
  m.mode = "duel";
  m.observer_account_ids = {"o1", "o2", "lead"};
  m.assignments.emplace_back(Seat("ann", 2, "hero_haze"));
  m.assignments.emplace_back(Seat("", 3, "hero_atlas"));
  std::vector<std::string> asked;
  auto resolve = [&](std::string_view account) -> uint64_t {
    asked.emplace_back(account);
    return account == "lead" ? 100 : account == "ann" ? 5 : 50 + asked.size();
  };
  auto n = NativeSetup(&m, "setup-1", 100, resolve);
  EXPECT_EQ(asked, (std::vector<std::string>{"o1", "o2", "lead", "ann"}));
  EXPECT_EQ(n.setup_id, "setup-1");
  EXPECT_EQ(n.arena, "team-battles-v1");
  EXPECT_EQ(n.observer_steam_ids, (std::vector<uint64_t>{51, 100}));
  EXPECT_FALSE(n.observer_slot);
  ASSERT_EQ(n.players.size(), 2u);
  EXPECT_EQ(n.players[0]->steam_id, 5u);
  EXPECT_EQ(n.players[1]->steam_id, 0u);  // a bot seat
  EXPECT_EQ(n.players[1]->team, 3);
  EXPECT_FALSE(n.settings.present());

  MatchSetup one;
  one.observer_account_id = "o1";
  one.observer_slot = true;
  auto single = NativeSetup(&one, "s", 1, [](std::string_view) -> uint64_t { return 8; });
  EXPECT_TRUE(single.observer_slot);
  EXPECT_EQ(single.observer_steam_id, 8u);
  EXPECT_TRUE(single.observer_steam_ids.empty());
}

}  // namespace
}  // namespace ostravine
