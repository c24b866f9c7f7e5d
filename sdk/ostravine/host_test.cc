// Device command rules, the preparation progress text and the host command rules.
#include "sdk/ostravine/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <tuple>

namespace ostravine {
namespace {

TEST(DeviceCommand, TerminalAndOperation) {
  for (int s : {3, 4, 5, 6}) {
    DeviceCommand c;
    c.state = static_cast<DeviceCommandState>(s);
    EXPECT_TRUE(Terminal(&c)) << s;
  }
  for (int s : {0, 1, 2, 7, -1}) {
    DeviceCommand c;
    c.state = static_cast<DeviceCommandState>(s);
    EXPECT_FALSE(Terminal(&c)) << s;
  }
  EXPECT_FALSE(Terminal(nullptr));

  struct Case {
    const char* name;
    void (*set)(DeviceCommand&);
    std::string_view want;
  } cases[] = {
      {"no body", [](DeviceCommand&) {}, "join"},
      {"join end only", [](DeviceCommand& c) { c.join_end.emplace(); }, "join"},
      {"game restart only", [](DeviceCommand& c) { c.game_restart.emplace(); }, "join"},
      {"join", [](DeviceCommand& c) { c.join.emplace(); }, "join"},
      {"host before replay",
       [](DeviceCommand& c) {
         c.host.emplace();
         c.replay.emplace();
       },
       "host"},
      {"stop host before apply",
       [](DeviceCommand& c) {
         c.stop_host.emplace();
         c.apply_activity.emplace();
       },
       "stop_host"},
      {"apply activity", [](DeviceCommand& c) { c.apply_activity.emplace(); }, "apply_activity"},
      {"replay", [](DeviceCommand& c) { c.replay.emplace(); }, "replay"},
  };
  for (const Case& c : cases) {
    DeviceCommand d;
    c.set(d);
    EXPECT_EQ(Operation(&d), c.want) << c.name;
  }
  EXPECT_EQ(Operation(nullptr), "join");
  EXPECT_EQ(TypeID(static_cast<const DeviceCommand*>(nullptr)), "ostravine/device-command");
}

TEST(HostPreparationText, StatusAndPercent) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    HostPreparationStep step;
    HostPreparationItem item;
    uint64_t done, total;
    std::string want;
  } cases[] = {
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_MAP, 37, 100,
       "Downloading map\u2026 35%"},
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_MAP, 300, 100,
       "Downloading map\u2026 100%"},
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_MODE, 99, 100,
       "Downloading game mode\u2026 95%"},
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_SERVER_FILES, 450'000'000, 0,
       "Downloading server files\u2026 400 MB"},
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_UNSPECIFIED, 0, 0,
       "Downloading server files\u2026"},
      {HOST_PREPARATION_STEP_INSTALLING, HOST_PREPARATION_ITEM_MODE, 12345, 0,
       "Installing game mode\u2026"},
      {HOST_PREPARATION_STEP_INSTALLING, HOST_PREPARATION_ITEM_INTERFACE, 1, 2,
       "Updating game interface\u2026 50%"},
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_INTERFACE, 5, 0,
       "Updating game interface\u2026 1 KB"},
      // Counts near the top of the range: done times 100 would overflow 64 bits.
      {HOST_PREPARATION_STEP_DOWNLOADING, HOST_PREPARATION_ITEM_MAP, kMax - 1, kMax,
       "Downloading map\u2026 95%"},
      {HOST_PREPARATION_STEP_WAITING_FOR_FILES, HOST_PREPARATION_ITEM_MAP, 0, 0,
       "Waiting for game files\u2026"},
      {HOST_PREPARATION_STEP_WAITING_FOR_STEAM, HOST_PREPARATION_ITEM_MAP, 0, 0,
       "Waiting for Steam to update Deadlock\u2026"},
      {HOST_PREPARATION_STEP_STARTING, HOST_PREPARATION_ITEM_MAP, 0, 0, "Starting server\u2026"},
      {HOST_PREPARATION_STEP_CHECKING, HOST_PREPARATION_ITEM_MAP, 0, 0,
       "Checking server files\u2026"},
      {static_cast<HostPreparationStep>(42), HOST_PREPARATION_ITEM_MAP, 1, 2,
       "Checking server files\u2026"},
  };
  for (const Case& c : cases) {
    HostPreparation p;
    p.step = c.step;
    p.item = c.item;
    p.done = c.done;
    p.total = c.total;
    EXPECT_EQ(Status(&p), c.want) << c.done << "/" << c.total;
  }
  EXPECT_EQ(Status(nullptr), "Checking server files\u2026");

  HostPreparation p;
  EXPECT_FALSE(Percent(&p).has_value());
  p.total = kMax;
  p.done = kMax;
  EXPECT_EQ(Percent(&p), 100u);
  p.done = kMax / 2;
  EXPECT_EQ(Percent(&p), 49u);
}

TEST(HostPreparationText, RoughBytes) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "1 KB"},
      {999, "1 KB"},
      {999'999, "900 KB"},
      {1'000'000, "1 MB"},
      {25'000'000'000, "20 GB"},
      {345'000, "300 KB"},
      {7'000'000, "7 MB"},
      {std::numeric_limits<uint64_t>::max(), "10000000000 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoughBytes(c.n), c.want) << c.n;
}

TEST(HostCommand, ModeRunAdmission) {
  auto full = [] {
    ModeRunAdmission a;
    a.generation = 1;
    a.native_process_generation = 2;
    a.revision = "r";
    a.scenario_identity = "s";
    a.host_account_key = "k";
    a.host_steam_id = 7;
    a.mod_slug = "arena";
    return a;
  };
  struct Case {
    void (*spoil)(ModeRunAdmission&);
    const char* want;
  } cases[] = {
      {[](ModeRunAdmission& a) { a.generation = 0; },
       "mode run admission requires its generations"},
      {[](ModeRunAdmission& a) { a.native_process_generation = 0; },
       "mode run admission requires its generations"},
      {[](ModeRunAdmission& a) { a.revision.clear(); },
       "mode run admission requires its revision and scenario identity"},
      {[](ModeRunAdmission& a) { a.host_steam_id = 0; },
       "mode run admission requires its hosting account and Steam identity"},
      {[](ModeRunAdmission& a) { a.mod_slug.clear(); }, "mode run admission requires its mod"},
  };
  for (const Case& c : cases) {
    ModeRunAdmission a = full();
    c.spoil(a);
    Error err = Validate(&a);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
  ModeRunAdmission ok = full();
  EXPECT_FALSE(Validate(&ok));  // the version may be empty
  EXPECT_EQ(Validate(static_cast<const ModeRunAdmission*>(nullptr)).Message(),
            "mode run admission requires its generations");
}

TEST(HostCommand, PlayedModAndModeRelease) {
  DeviceHost freestyle;
  freestyle.selection.emplace().freestyle = true;
  EXPECT_EQ(PlayedMod(&freestyle), "freestyle");
  freestyle.mod_release.emplace().slug = "arena";
  EXPECT_EQ(PlayedMod(&freestyle), "arena");
  EXPECT_EQ(ModeRelease(&freestyle), nullptr);

  DeviceHost mod;
  mod.mod_release.emplace().slug = "arena";
  EXPECT_EQ(ModeRelease(&mod), mod.mod_release.get());
  EXPECT_EQ(PlayedMod(nullptr), "");
  EXPECT_EQ(ModeRelease(nullptr), nullptr);
}

}  // namespace
}  // namespace ostravine

namespace ostravine {
namespace {

namespace session = mods::native::src::session;

TEST(HostCommand, ActivityRequest) {
  DeviceHost h;
  h.selection.emplace().freestyle = true;
  h.player_steam_id = 7;
  h.development = true;
  h.mod_recycle.emplace().max_age_minutes = 30;
  h.lobby_setup.emplace().game_id = "arena";
  auto free = ActivityRequest(&h, "act-1");
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->activity_id, "act-1");
  EXPECT_EQ(free->game_id, "arena");
  EXPECT_EQ(free->map, "dl_midtown");
  EXPECT_EQ(free->leader_steam_id, 7u);
  EXPECT_TRUE(free->development);
  EXPECT_EQ(free->GetModRecycle().max_age_minutes, 30u);
  EXPECT_TRUE(std::holds_alternative<session::ApplyActivityRequest_Freestyle>(free->configuration));

  // An admission wins over a freestyle selection.
  h.admission.emplace().native_setup.emplace().leader_steam_id = 9;
  h.mod_release.emplace().map = "ovn_pit";
  auto admitted = ActivityRequest(&h, "act-2");
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->leader_steam_id, 9u);
  EXPECT_EQ(admitted->map, "ovn_pit");
  auto* match = std::get_if<session::ApplyActivityRequest_Match>(&admitted->configuration);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->match->leader_steam_id, 9u);

  DeviceHost editor;
  editor.selection.emplace().freestyle = true;
  editor.selection->route_editor = true;
  auto refused = ActivityRequest(&editor, "act-3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "This activity requires a new server. Stop the current server before starting it.");
  editor.mod_release.emplace();
  auto plain = ActivityRequest(&editor, "act-4");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain->configuration));
}

TEST(HostCommand, HostReport) {
  LocalHostState s;
  s.seqno = 5;
  s.session_error = "boom";
  s.loading.emplace().percent = 50;
  s.message = "kept";
  auto& status = s.session_status.emplace();
  for (uint64_t id : {30, 10, 30, 0}) {
    auto& c = status.connections.emplace_back().emplace();
    c.steam_id = id;
    c.hint = "dropped";
  }
  status.match_ended = true;
  LocalHostState r = HostReport(s);
  EXPECT_EQ(r.seqno, 0u);
  EXPECT_TRUE(r.session_error.empty());
  EXPECT_FALSE(r.loading);
  EXPECT_EQ(r.message, "kept");
  ASSERT_EQ(r.GetSessionStatus().connections.size(), 2u);
  EXPECT_EQ(r.session_status->connections[0]->String(), "SessionConnection {steam_id: 10}");
  EXPECT_EQ(r.session_status->connections[1]->steam_id, 30u);
  EXPECT_FALSE(r.session_status->match_ended);
  EXPECT_EQ(s.seqno, 5u);  // the state itself is untouched
  LocalHostState no_status;
  EXPECT_FALSE(HostReport(no_status).session_status);
}

}  // namespace
}  // namespace ostravine

namespace ostravine {
namespace {

TEST(HostCommand, SessionAdmission) {
  auto full = [] {
    SessionAdmission a;
    a.generation = 1;
    a.party_key = "party";
    auto& setup = a.native_setup.emplace();
    setup.setup_id = "scenario";
    setup.leader_steam_id = 10;
    for (auto [id, team, hero] : {std::tuple{10ull, 2, "hero_haze"}, {11ull, 3, "hero_atlas"}}) {
      auto& p = setup.players.emplace_back().emplace();
      p.steam_id = id;
      p.team = team;
      p.hero = hero;
    }
    a.scenario_identity = "scenario";
    a.revision = "r1";
    a.native_process_generation = 3;
    for (auto [key, id, team] : {std::tuple{"ann", 10ull, 2}, {"bob", 11ull, 3}}) {
      auto& p = a.roster.emplace_back().emplace();
      p.account_key = key;
      p.steam_id64 = id;
      p.team = team;
    }
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(SessionAdmission&)> spoil;
    std::string want;
  } cases[] = {
      {"valid", [](SessionAdmission&) {}, ""},
      {"generation", [](SessionAdmission& a) { a.generation = 0; },
       "Session admission generation is required"},
      {"party", [](SessionAdmission& a) { a.party_key.clear(); },
       "Session admission party is required"},
      {"no native setup", [](SessionAdmission& a) { a.native_setup = nullptr; },
       "Match setup requires an identity and a leader"},
      {"revision", [](SessionAdmission& a) { a.revision.clear(); },
       "Session admission requires its scenario identity and revision"},
      {"process generation", [](SessionAdmission& a) { a.native_process_generation = 0; },
       "Session admission requires the native process generation"},
      {"identity disagrees", [](SessionAdmission& a) { a.scenario_identity = "other"; },
       "Session admission scenario identity disagrees with the native setup id"},
      {"empty roster", [](SessionAdmission& a) { a.roster.clear(); },
       "Session admission roster requires at least one participant"},
      {"absent participant", [](SessionAdmission& a) { a.roster[0] = nullptr; },
       "Session admission roster participant requires an account"},
      {"no Steam id", [](SessionAdmission& a) { a.roster[1]->steam_id64 = 0; },
       "Session admission roster participant requires a Steam identity"},
      {"team 1", [](SessionAdmission& a) { a.roster[1]->team = 1; },
       "Session admission roster participant team 1 outside the native team domain"},
      {"account twice", [](SessionAdmission& a) { a.roster[1]->account_key = "ann"; },
       "Session admission roster lists account ann twice"},
      {"Steam id twice", [](SessionAdmission& a) { a.roster[1]->steam_id64 = 10; },
       "Session admission roster maps two accounts to Steam identity 10"},
  };
  for (const Case& c : cases) {
    SessionAdmission a = full();
    c.spoil(a);
    Error err = Validate(&a);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  EXPECT_EQ(Validate(static_cast<const SessionAdmission*>(nullptr)).Message(),
            "Session admission generation is required");
}

}  // namespace
}  // namespace ostravine
