// The kit's records: the byte, JSON and text forms that peers and files rely on, and the reader
// errors of the two codec families (the game file and the connector file).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "proto/runtime/json.h"
#include "sdk/ostravine/connector.pb.h"
#include "sdk/ostravine/enums.pb.h"
#include "sdk/ostravine/game.pb.h"

namespace ostravine {
namespace {

using proto::runtime::JsonWriteOptions;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

template <class T>
T Read(std::string_view in) {
  T m;
  base::errors::Error err = m.UnmarshalVT(in);
  EXPECT_FALSE(err) << err.Message();
  return m;
}

template <class T>
T ReadJSON(std::string_view in) {
  T m;
  base::errors::Error err = m.UnmarshalJSON(in);
  EXPECT_FALSE(err) << in << ": " << err.Message();
  return m;
}

std::string JSON(const proto::runtime::Message& m, bool names = false) {
  auto out = names ? m.MarshalJSON(JsonWriteOptions::WithEnums(JsonWriteOptions::Enums::kNames))
                   : m.MarshalJSON();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(GameRecords, BinaryForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  PingRequest ping;
  ping.held_version = "x";
  DesktopAccount account;
  account.signed_in = true;
  account.steam_id64 = 5;
  LocalHostSelection editor;
  editor.route_editor = true;
  LocalHostSelection admitted;
  admitted.admitted_steam_id = 300;
  admitted.freestyle = true;
  CourseRuntime course;
  course.selection.emplace();
  LocalHostState ended;
  ended.match_ended = true;
  LocalHostState exited;
  exited.exit.emplace();
  GameDefinition legacy;
  legacy.legacy_dedicated_steam_ids = {1, 300};
  GameDefinition placed;
  placed.player_placements[7] = PLAYER_PLACEMENT_DEDICATED;
  GameDefinition placed_zero;
  placed_zero.player_placements[0] = PLAYER_PLACEMENT_AUTO;
  GameDefinition released;
  released.released_at_unix_millis = -1;
  LobbySetup lobby;
  lobby.game_id = "g";
  lobby.map_revision = 7;
  LobbySetup empty_match;
  empty_match.match.emplace();
  LobbySetupChange zero_team;
  zero_team.change = LobbySetupChange_TeamSize{0};
  LobbySetupChange empty_game;
  empty_game.change = LobbySetupChange_GameId{""};
  LobbySetupChange bare_setting;
  bare_setting.change = LobbySetupChange_Setting{};
  ModRelease boards;
  boards.any_map = true;
  boards.boards.resize(2);
  boards.boards[0].emplace();

  Case cases[] = {
      {"held_version takes a two-byte tag", ping.MarshalVT(), B({0xC2, 0x3E, 0x01, 'x'})},
      {"account", account.MarshalVT(), B({0x10, 0x01, 0x48, 0x05})},
      {"route editor only", editor.MarshalVT(), B({0x48, 0x01})},
      {"admitted freestyle", admitted.MarshalVT(), B({0x18, 0xAC, 0x02, 0x20, 0x01})},
      {"present empty selection", course.MarshalVT(), B({0x0A, 0x00})},
      {"match ended", ended.MarshalVT(), B({0xE0, 0x01, 0x01})},
      {"present empty exit", exited.MarshalVT(), B({0xC2, 0x01, 0x00})},
      {"packed legacy ids", legacy.MarshalVT(), B({0x82, 0x02, 0x03, 0x01, 0xAC, 0x02})},
      {"placement entry", placed.MarshalVT(), B({0xB2, 0x02, 0x04, 0x08, 0x07, 0x10, 0x02})},
      {"zero placement entry", placed_zero.MarshalVT(),
       B({0xB2, 0x02, 0x04, 0x08, 0x00, 0x10, 0x00})},
      {"negative time", released.MarshalVT(),
       B({0xA0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"lobby", lobby.MarshalVT(), B({0x1A, 0x01, 'g', 0x30, 0x07})},
      {"present empty match", empty_match.MarshalVT(), B({0x12, 0x00})},
      {"team size zero", zero_team.MarshalVT(), B({0x18, 0x00})},
      {"empty game id", empty_game.MarshalVT(), B({0x0A, 0x00})},
      {"setting case without record", bare_setting.MarshalVT(), B({0x22, 0x00})},
      {"boards after any_map", boards.MarshalVT(),
       B({0xA0, 0x02, 0x01, 0xAA, 0x02, 0x00, 0xAA, 0x02, 0x00})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(GameRecords, BinaryReading) {
  // Unknown fields come back after the known ones.
  auto ping = Read<PingRequest>(B({0x08, 0x01, 0xC2, 0x3E, 0x01, 'x'}));
  EXPECT_EQ(ping.held_version, "x");
  EXPECT_EQ(ping.MarshalVT(), B({0xC2, 0x3E, 0x01, 'x', 0x08, 0x01}));
  EXPECT_EQ(ping.String(), R"(PingRequest {held_version: "x"})");

  // Two selections merge.
  auto course = Read<CourseRuntime>(B({0x0A, 0x02, 0x20, 0x01, 0x0A, 0x02, 0x48, 0x01}));
  EXPECT_TRUE(course.GetSelection().freestyle);
  EXPECT_TRUE(course.GetSelection().route_editor);

  // Single and packed elements mix.
  auto legacy = Read<GameDefinition>(B({0x80, 0x02, 0x01, 0x80, 0x02, 0xAC, 0x02}));
  EXPECT_EQ(legacy.legacy_dedicated_steam_ids, (std::vector<uint64_t>{1, 300}));

  // Map entries with missing parts; a repeated key keeps the later value.
  auto placements = Read<GameDefinition>(B({0xB2, 0x02, 0x02, 0x10, 0x01, 0xB2, 0x02, 0x02, 0x08,
                                            0x05, 0xB2, 0x02, 0x04, 0x08, 0x05, 0x10, 0x02}));
  EXPECT_EQ(placements.player_placements.size(), 2u);
  EXPECT_EQ(placements.player_placements.at(0), PLAYER_PLACEMENT_SELF_HOST);
  EXPECT_EQ(placements.player_placements.at(5), PLAYER_PLACEMENT_DEDICATED);

  // The later oneof case wins; two setting fields merge into one record.
  auto change = Read<LobbySetupChange>(B({0x0A, 0x01, 'a', 0x18, 0x04}));
  EXPECT_EQ(change.GetTeamSize(), 4u);
  auto setting = Read<LobbySetupChange>(B({0x22, 0x03, 0x0A, 0x01, 'k', 0x22, 0x02, 0x10, 0x05}));
  EXPECT_EQ(setting.GetSetting().key, "k");
  EXPECT_EQ(setting.GetSetting().value, 5);

  // Two exits merge; two build reports stay two.
  auto state = Read<LocalHostState>(B({0xC2, 0x01, 0x03, 0x12, 0x01, 'a', 0xC2, 0x01, 0x03, 0x12,
                                       0x01, 'b', 0xDA, 0x01, 0x00, 0xDA, 0x01, 0x00}));
  EXPECT_EQ(state.GetExit().log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state.build_reports.size(), 2u);
}

TEST(GameRecords, ReaderErrors) {
  struct Case {
    const char* name;
    base::errors::Error err;
    std::string want;
  };
  Case cases[] = {
      {"field zero names the wire type", LobbySetup().UnmarshalVT(B({0x02})),
       "proto: LobbySetup: illegal tag 0 (wire type 2)"},
      {"end group", DesktopAccount().UnmarshalVT(B({0x0C})),
       "proto: DesktopAccount: wiretype end group for non-group"},
      {"wrong wire type", PingRequest().UnmarshalVT(B({0xC0, 0x3E, 0x01})),
       "proto: wrong wireType = 0 for field HeldVersion"},
      {"map with a varint", GameDefinition().UnmarshalVT(B({0xB0, 0x02, 0x01})),
       "proto: wrong wireType = 0 for field PlayerPlacements"},
      {"packed list with a fixed32", GameDefinition().UnmarshalVT(B({0x85, 0x02, 0, 0, 0, 0})),
       "proto: wrong wireType = 5 for field LegacyDedicatedSteamIds"},
      {"enum as bytes", GameDefinition().UnmarshalVT(B({0xAA, 0x02, 0x00})),
       "proto: wrong wireType = 2 for field Seating"},
      {"oneof member", LobbySetupChange().UnmarshalVT(B({0x1A, 0x00})),
       "proto: wrong wireType = 2 for field TeamSize"},
      {"negative length",
       PingResponse().UnmarshalVT(
           B({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
       "proto: negative length found"},
      {"nested error unchanged", CourseRuntime().UnmarshalVT(B({0x0A, 0x01, 0x0C})),
       "proto: LocalHostSelection: wiretype end group for non-group"},
      {"cut off", HostPreparation().UnmarshalVT(B({0x18})), "unexpected EOF"},
      {"integer overflow",
       HostPreparation().UnmarshalVT(
           B({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
       "proto: integer overflow"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.Message(), c.want) << c.name;
  }
}

TEST(GameRecords, JsonForms) {
  DesktopAccount account;
  account.signed_in = true;
  account.display_name = "Ann";
  account.steam_id64 = 42;
  EXPECT_EQ(JSON(account), R"({"signedIn":true,"displayName":"Ann","steamId64":"42"})");

  IssuedBuild build;
  build.id = 7;
  build.slug = "duel";
  build.state = ISSUED_BUILD_STATE_LOADED;
  EXPECT_EQ(JSON(build), R"({"id":7,"slug":"duel","state":3})");
  EXPECT_EQ(JSON(build, true), R"({"id":7,"slug":"duel","state":"ISSUED_BUILD_STATE_LOADED"})");

  GameDefinition status;
  status.status = static_cast<GameStatus>(9);
  EXPECT_EQ(JSON(status), R"({"status":9})");
  EXPECT_EQ(JSON(status, true), R"({"status":"9"})");

  auto placements = ReadJSON<GameDefinition>(
      R"({"playerPlacements":{"10":"PLAYER_PLACEMENT_SELF_HOST","9":"PLAYER_PLACEMENT_DEDICATED"}})");
  EXPECT_EQ(JSON(placements), R"({"playerPlacements":{"9":2,"10":1}})");
  auto empty_map = ReadJSON<GameDefinition>(R"({"player_placements":{}})");
  EXPECT_EQ(JSON(empty_map), R"({"playerPlacements":{}})");
  EXPECT_EQ(empty_map.MarshalVT(), "");
  EXPECT_EQ(empty_map.String(), "GameDefinition {}");
  EXPECT_TRUE(empty_map.EqualVT(GameDefinition()));

  LobbySetup lobby;
  lobby.game_id = "g";
  lobby.map_revision = 7;
  EXPECT_EQ(JSON(lobby), R"({"gameId":"g","mapRevision":"7"})");

  auto later = ReadJSON<LobbySetupChange>(R"({"mode":"m","teamSize":3})");
  EXPECT_EQ(later.GetTeamSize(), 3u);
  auto bare = ReadJSON<LobbySetupChange>(R"({"setting":null})");
  EXPECT_EQ(JSON(bare), R"({"setting":null})");
  EXPECT_EQ(bare.MarshalVT(), B({0x22, 0x00}));
  EXPECT_EQ(bare.String(), "LobbySetupChange {setting: LobbySettingValue {}}");
  LobbySetupChange empty_setting;
  empty_setting.change = LobbySetupChange_Setting{LobbySettingValue()};
  EXPECT_TRUE(bare.EqualVT(empty_setting));

  // Both key forms; other spellings are skipped.
  for (const char* in : {R"({"steam_id64":"42"})", R"({"steamId64":42})", R"({"steamId64":"42"})",
                         R"({"SteamId64":1,"steamId64":"42"})"}) {
    EXPECT_EQ(ReadJSON<DesktopAccount>(in).steam_id64, 42u) << in;
  }
  // A record list appends, a string list is replaced, null of a record makes it absent.
  auto game = ReadJSON<GameDefinition>(
      R"({"modes":[{}],"modes":[null],"highlights":["a"],"highlights":["b"],"selection":{},"selection":null})");
  EXPECT_EQ(game.modes.size(), 2u);
  EXPECT_FALSE(game.modes[1]);
  EXPECT_EQ(game.highlights, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(game.selection);

  auto prep = ReadJSON<HostPreparation>(
      R"({"step":"HOST_PREPARATION_STEP_DOWNLOADING","item":null,"done":18446744073709551615})");
  EXPECT_EQ(prep.step, HOST_PREPARATION_STEP_DOWNLOADING);
  EXPECT_EQ(JSON(prep), R"({"step":3,"done":"18446744073709551615"})");
}

TEST(GameRecords, JsonErrors) {
  struct Case {
    base::errors::Error err;
    std::string want;
  };
  Case cases[] = {
      {DesktopAccount().UnmarshalJSON(R"({"steamId64":null})"),
       "unmarshal error: invalid value type for uint64: Null"},
      {HostPreparation().UnmarshalJSON(R"({"done":null})"),
       "unmarshal error: invalid value type for uint64: Null"},
      {LobbySetupChange().UnmarshalJSON(R"({"teamSize":null})"),
       "unmarshal error: invalid value type for uint32: Null"},
      {HostPreparation().UnmarshalJSON(R"({"step":"HOST_PREPARATION_STEP_NOPE"})"),
       R"(unmarshal error: unknown value for enum: "HOST_PREPARATION_STEP_NOPE")"},
      {HostPreparation().UnmarshalJSON(R"({"done":1.5})"),
       R"(unmarshal error: invalid value for uint64: parsing "1.5": invalid syntax)"},
      {GameDefinition().UnmarshalJSON(R"({"playerPlacements":{"x":1}})"),
       R"(unmarshal error: invalid map key "x" for uint64 map)"},
      {CourseRuntime().UnmarshalJSON(R"({"selection":{"admittedSteamId":[]}})"),
       R"(unmarshal error at path "selection": invalid value type for uint64: Array)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err.Message(), c.want);
  }
  // A failed enumeration keeps its old value; an error inside a sub-record names its path.
  HostPreparation prep;
  prep.step = HOST_PREPARATION_STEP_STARTING;
  EXPECT_TRUE(prep.UnmarshalJSON(R"({"step":true})"));
  EXPECT_EQ(prep.step, HOST_PREPARATION_STEP_STARTING);
}

TEST(GameRecords, TextAndEquality) {
  CourseRuntime course;
  course.selection.emplace().admitted_steam_id = 42;
  course.selection->freestyle = true;
  course.pinward_sha256 = "ab12";
  EXPECT_EQ(
      course.String(),
      R"(CourseRuntime {selection: LocalHostSelection {admitted_steam_id: 42 freestyle: true} pinward_sha256: "ab12"})");

  GameDefinition game;
  game.player_placements[7] = PLAYER_PLACEMENT_DEDICATED;
  game.player_placements[5] = PLAYER_PLACEMENT_SELF_HOST;
  game.status = static_cast<GameStatus>(9);
  EXPECT_EQ(
      game.String(),
      R"(GameDefinition {status: "9" player_placements: { 5: "PLAYER_PLACEMENT_SELF_HOST" 7: "PLAYER_PLACEMENT_DEDICATED" }})");

  LocalHostState a, b;
  a.build_reports.emplace_back();  // an absent entry equals an empty one
  b.build_reports.emplace_back(HostBuildReport());
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(a.String(), "LocalHostState {build_reports: [HostBuildReport {}]}");
  LocalHostState c = a.CloneVT();
  EXPECT_FALSE(c.build_reports[0]);
  c.exit.emplace();
  EXPECT_FALSE(c.EqualVT(a));

  ServerExit one_line;
  one_line.log = {""};
  EXPECT_FALSE(one_line.EqualVT(ServerExit()));
  EXPECT_EQ(one_line.MarshalVT(), B({0x12, 0x00}));
}

// The connector file follows its own reader family: the whole key in the illegal-tag error and
// the long negative-length text.
TEST(ConnectorRecords, ReaderFamily) {
  base::errors::Error tag = NativeConnectorState().UnmarshalVT(B({0x02}));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag.Message(), "proto: NativeConnectorState: illegal tag 0 (wire type 2)");
  base::errors::Error neg = NativePlayGame().UnmarshalVT(
      B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg.Message(), "proto: negative length found during unmarshaling");
  base::errors::Error wt = NativeJoin().UnmarshalVT(B({0x1A - 2, 0x00}));
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt.Message(), "proto: wrong wireType = 0 for field Console");
}

TEST(ConnectorRecords, Forms) {
  NativeConnectorState state;
  state.phase = NATIVE_CONNECTOR_PHASE_ONLINE;
  auto& game = state.play_games.emplace_back().emplace();
  game.game_id = "freestyle";
  game.name = "Freestyle";
  EXPECT_EQ(
      state.String(),
      R"(NativeConnectorState {phase: "NATIVE_CONNECTOR_PHASE_ONLINE" play_games: [NativePlayGame {game_id: "freestyle" name: "Freestyle"}]})");
  EXPECT_EQ(Read<NativeConnectorState>(state.MarshalVT()), state);

  DeviceHost host;
  host.development = true;
  host.standing = true;
  host.mod_recycle.emplace().max_age_minutes = 1;
  EXPECT_EQ(host.MarshalVT(), B({0x78, 0x01, 0x80, 0x01, 0x01, 0x8A, 0x01, 0x02, 0x08, 0x01}));

  DeviceJoin join;
  join.host_peer_id = "\x01\x02";
  join.host_generation = 5;
  EXPECT_EQ(JSON(join), R"({"hostPeerId":"AQI=","hostGeneration":"5"})");
  EXPECT_EQ(ReadJSON<DeviceJoin>(R"({"host_peer_id":"AQI"})").host_peer_id, "\x01\x02");

  // An unknown field of a nested record makes two states differ.
  NativeConnectorState with_unknown = state.CloneVT();
  with_unknown.account.emplace();
  NativeConnectorState with_account = with_unknown.CloneVT();
  EXPECT_FALSE(state.EqualVT(with_account));
  with_unknown.account->unknown_fields_ = B({0x38, 0x01});
  EXPECT_FALSE(with_unknown.EqualVT(with_account));
  EXPECT_EQ(Read<NativeConnectorState>(with_unknown.MarshalVT()), with_unknown);

  // An unnamed phase survives and prints as its digits.
  auto nine = Read<NativeConnectorState>(B({0x08, 0x09}));
  EXPECT_EQ(String(nine.phase), "9");
  EXPECT_EQ(nine.MarshalVT(), B({0x08, 0x09}));

  DesktopApplyUpdateRequest req = Read<DesktopApplyUpdateRequest>(B({0x08, 0x01}));
  EXPECT_EQ(req.String(), "DesktopApplyUpdateRequest {}");
  EXPECT_EQ(req.MarshalVT(), B({0x08, 0x01}));
  EXPECT_EQ(JSON(req), "{}");
}

}  // namespace
}  // namespace ostravine

namespace ostravine {
namespace {

// One manifest, written once with lowerCamel keys and once with snake_case keys; unknown keys of
// any shape are skipped.
constexpr const char* kManifestCamel = R"({
  "slug": "arena", "version": "1.0.0", "name": "Arena", "map": "ovn_arena",
  "revision": 1.2e1, "publishedAtUnixMillis": "-5", "reviewState": 9,
  "highlights": ["fast"], "subMods": ["ui-kit"], "runtime": "MOD_RUNTIME_WASM",
  "entry": "bin/mod.wasm", "anyMap": false, "playerDataWriters": 2,
  "objectTypes": [{"name": "stats", "maxBytes": 512, "fields": [{"name": "score",
    "kind": "number", "optional": true}], "indexes": ["score"]}],
  "settings": [{"key": "speed", "label": "Speed", "kind": "MOD_SETTING_KIND_NUMBER",
    "min": "-Infinity", "max": null, "step": 0.5, "defaultValue": "1"}],
  "metrics": [{"name": "kills", "kind": 1, "labels": ["red"]}],
  "games": [{"gameId": "duel", "name": "Duel", "modes": [{"key": "one", "maxTeamSize": 1}],
    "match": {"amberSize": 1, "sapphireSize": 1, "settings": {"a": "1", "a": "2"}},
    "playerPlacements": {"42": "PLAYER_PLACEMENT_DEDICATED"},
    "releasedAtUnixMillis": -1, "legacyDedicatedSteamIds": [1, "2"]}],
  "mapSetup": [{"key": "spawn", "shape": 2, "parts": [{"key": "inner",
    "kinds": [{"key": "red", "label": "Red"}]}]}],
  "unknownKey": {"deep": [1, {"x": null}]}, "Slug": "ignored"
})";
constexpr const char* kManifestSnake = R"({
  "slug": "arena", "version": "1.0.0", "name": "Arena", "map": "ovn_arena",
  "revision": "12", "published_at_unix_millis": -5, "review_state": "9",
  "highlights": ["fast"], "sub_mods": ["ui-kit"], "runtime": 1,
  "entry": "bin/mod.wasm", "any_map": false, "player_data_writers": "MOD_OBJECT_WRITERS_SERVERS",
  "object_types": [{"name": "stats", "max_bytes": 512, "fields": [{"name": "score",
    "kind": "number", "optional": true}], "indexes": ["score"]}],
  "settings": [{"key": "speed", "label": "Speed", "kind": 3,
    "min": "-Infinity", "step": "0.5", "default_value": "1"}],
  "metrics": [{"name": "kills", "kind": "MOD_METRIC_KIND_COUNT", "labels": ["red"]}],
  "games": [{"game_id": "duel", "name": "Duel", "modes": [{"key": "one", "max_team_size": 1}],
    "match": {"amber_size": 1, "sapphire_size": 1, "settings": {"a": "2"}},
    "player_placements": {"42": 2},
    "released_at_unix_millis": "-1", "legacy_dedicated_steam_ids": ["1", 2]}],
  "map_setup": [{"key": "spawn", "shape": "MAP_MARKER_SHAPE_CIRCLE", "parts": [{"key": "inner",
    "kinds": [{"key": "red", "label": "Red"}]}]}],
  "unknown_key": [[[]]]
})";

TEST(ManifestJson, BothKeyForms) {
  auto camel = ReadJSON<ModRelease>(kManifestCamel);
  auto snake = ReadJSON<ModRelease>(kManifestSnake);
  EXPECT_EQ(camel, snake) << camel.String() << "\n" << snake.String();
  EXPECT_EQ(camel.slug, "arena");
  EXPECT_EQ(camel.revision, 12u);
  EXPECT_EQ(camel.published_at_unix_millis, -5);
  EXPECT_EQ(camel.review_state, 9);
  EXPECT_EQ(camel.player_data_writers, MOD_OBJECT_WRITERS_SERVERS);
  EXPECT_TRUE(std::isinf(camel.settings[0]->min));
  EXPECT_TRUE(std::isnan(ReadJSON<ModSetting>(R"({"min":"NaN"})").min));
  const GameDefinition& g = *camel.games[0];
  EXPECT_EQ(g.GetMatch().settings.at("a"), "2");
  EXPECT_EQ(g.player_placements.at(42), PLAYER_PLACEMENT_DEDICATED);
  EXPECT_EQ(g.legacy_dedicated_steam_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(camel.map_setup[0]->parts[0]->kinds[0]->label, "Red");
  // What the writer writes reads back to the same record.
  auto json = camel.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(ReadJSON<ModRelease>(*json), camel);
}

TEST(ManifestJson, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"anyMap":"true"})",
       R"(ReadBool: expect t or f, but found ", error found in #10 byte of ...|{"anyMap":"true"}|..., bigger context ...|{"anyMap":"true"}|...)"},
      {R"({"revision":null})", "unmarshal error: invalid value type for uint64: Null"},
      {R"({"revision":" 12"})",
       R"(unmarshal error: invalid value for uint64: parsing " 12": invalid syntax)"},
      {R"({"reviewState":"NOPE"})", R"(unmarshal error: unknown value for enum: "NOPE")"},
      {R"({"games":[{}, {"featuredAtUnixMillis":-1}]})",
       R"(unmarshal error at path "games": invalid value for uint64: parsing "-1": value out of range)"},
      {R"({"games":[{"settings":[{"value":true}]}]})",
       R"(unmarshal error at path "games.settings": invalid value type for int64: Bool)"},
      {R"({"games":[{"playerPlacements":{"x":1}}]})",
       R"(unmarshal error at path "games": invalid map key "x" for uint64 map)"},
      {R"({"clientRoot":"0OIl"})",
       R"(unmarshal error at path "client_root": base58: invalid digit '0' at offset 0)"},
  };
  for (const Case& c : cases) {
    ModRelease r;
    base::errors::Error err = r.UnmarshalJSON(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // A block reference's text reads back to the same reference; null leaves none.
  ModRelease r;
  auto& h = r.client_root.emplace().hash.emplace();
  h.hash_type = net::hash::HashType_SHA256;
  h.hash = std::string(32, '\x07');
  auto json = r.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  auto back = ReadJSON<ModRelease>(*json);
  EXPECT_EQ(back, r);
  EXPECT_FALSE(ReadJSON<ModRelease>(R"({"clientRoot":null})").client_root);
  EXPECT_TRUE(ReadJSON<ModRelease>(R"({"clientRoot":{"hash":{}}})").client_root);
}

}  // namespace
}  // namespace ostravine

namespace ostravine {
namespace {

TEST(KitEnums, Tables) {
  EXPECT_EQ(String(APP_COMPONENT_BACKEND), "APP_COMPONENT_BACKEND");
  EXPECT_EQ(static_cast<int>(APP_COMPONENT_BACKEND), 6);
  EXPECT_EQ(String(static_cast<AppComponent>(5)), "5");
  EXPECT_EQ(String(static_cast<ResultKind>(2)), "2");
  EXPECT_EQ(static_cast<int>(COACHING_LANE_GRADE_A), 5);
  EXPECT_EQ(WelcomeOutcome_Desc().Number("WELCOME_OUTCOME_FAILED"), 4);
}

}  // namespace
}  // namespace ostravine
