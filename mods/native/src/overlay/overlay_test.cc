// Forms, copy, equality and readers of the in-game overlay records.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/overlay/overlay.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::overlay {
namespace {

using namespace proto::testing;  // the record form checks

TEST(OverlayEnvelope, Forms) {
  const FormCase<OverlayEnvelope> cases[] = {
      {"empty", [](OverlayEnvelope&) {}, {"", "{}", "OverlayEnvelope {}"}},
      {"body after the plain fields",
       [](OverlayEnvelope& e) {
         e.sequence = 5;
         e.about_revision = 1;
         e.body = OverlayEnvelope_Freestyle{FreestyleBody()};
       },
       {"50 05 98 02 01 5A 00", R"({"sequence":"5","freestyle":{},"aboutRevision":"1"})",
        "OverlayEnvelope {freestyle: FreestyleBody {} sequence: 5 about_revision: 1}"}},
      {"body printed after time seconds",
       [](OverlayEnvelope& e) {
         e.time_seconds = 1.5;
         e.stream_id = "s";
         e.body = OverlayEnvelope_Run{};
       },
       {"21 00 00 00 00 00 00 F8 3F 4A 01 73 32 00",
        R"({"timeSeconds":1.5,"run":null,"streamId":"s"})",
        R"(OverlayEnvelope {time_seconds: 1.5 run: RunBody {} stream_id: "s"})"}},
      {"mod without a record",
       [](OverlayEnvelope& e) { e.body = OverlayEnvelope_Mod{}; },
       {"72 00", R"({"mod":null})", "OverlayEnvelope {mod: ModOverlay {}}"}},
      {"idle with an empty body",
       [](OverlayEnvelope& e) { e.body = OverlayEnvelope_Idle{IdleBody()}; },
       {"42 00", R"({"idle":{}})", "OverlayEnvelope {idle: IdleBody {}}"}},
      {"idle without a record",
       [](OverlayEnvelope& e) { e.body = OverlayEnvelope_Idle{}; },
       {"42 00", R"({"idle":null})", "OverlayEnvelope {idle: IdleBody {}}"}},
      {"players present at 0",
       [](OverlayEnvelope& e) { e.players = 0; },
       {"C0 01 00", R"({"players":0})", "OverlayEnvelope {players: 0}"}},
      {"slot -1",
       [](OverlayEnvelope& e) { e.slot = -1; },
       {"10 FF FF FF FF FF FF FF FF FF 01", R"({"slot":-1})", "OverlayEnvelope {slot: -1}"}},
      {"empty announcement",
       [](OverlayEnvelope& e) { e.announcement.emplace(); },
       {"92 01 00", R"({"announcement":{}})",
        "OverlayEnvelope {announcement: OverlayAnnouncement {}}"}},
      {"rerecord",
       [](OverlayEnvelope& e) { e.rerecord.emplace(); },
       {"BA 02 00", nullptr, nullptr}},
      {"route", [](OverlayEnvelope& e) { e.route.emplace(); }, {"8A 01 00", nullptr, nullptr}},
      {"playlist revision",
       [](OverlayEnvelope& e) { e.playlist_revision = 1; },
       {"B8 01 01", R"({"playlistRevision":"1"})", "OverlayEnvelope {playlist_revision: 1}"}},
      {"opaque frame",
       [](OverlayEnvelope& e) { e.frame = std::string("\x01\x02\x03", 3); },
       {"9A 01 03 01 02 03", R"({"frame":"AQID"})", R"(OverlayEnvelope {frame: "AQID"})"}},
  };
  ExpectFormsTable(cases);
}

TEST(OverlayViews, Forms) {
  ModOverlay mod;
  mod.steam_id = 7;
  mod.client_slot = -2;
  ExpectForms(mod, {"18 07 20 FE FF FF FF FF FF FF FF FF 01", R"({"steamId":"7","clientSlot":-2})",
                    "ModOverlay {steam_id: 7 client_slot: -2}"});
  ModOverlay body;
  body.steam_id = 12;
  body.body = "\x01\x02\x03";
  ExpectForms(body, {nullptr, R"({"body":"AQID","steamId":"12"})", nullptr});
  PlayerPose pose;
  pose.yaw_degrees = 90;
  ExpectForms(
      pose, {"11 00 00 00 00 00 80 56 40", R"({"yawDegrees":90})", "PlayerPose {yaw_degrees: 90}"});
  RouteDigest digest;
  digest.par_seconds = 0;
  ExpectForms(digest, {"11 00 00 00 00 00 00 00 00", R"({"parSeconds":0})",
                       "RouteDigest {par_seconds: 0}"});
  BriefingBody briefing;
  briefing.start_countdown_seconds = 3;
  briefing.segments.emplace_back();
  ExpectForms(briefing, {"1A 00 29 00 00 00 00 00 00 08 40",
                         R"({"segments":[null],"startCountdownSeconds":3})",
                         "BriefingBody {segments: [SegmentBrief {}] start_countdown_seconds: 3}"});
  RunBody run;
  run.wrong_gate_index = -1;
  run.unranked = true;
  ExpectForms(run,
              {"48 FF FF FF FF FF FF FF FF FF 01 60 01", R"({"wrongGateIndex":-1,"unranked":true})",
               "RunBody {wrong_gate_index: -1 unranked: true}"});
  RunBody cast;
  cast.cast.emplace();
  cast.splits.resize(2, OverlaySplit());
  ExpectForms(cast, {"42 00 42 00 72 00", R"({"splits":[{},{}],"cast":{}})", nullptr});
  BoxTally tally;
  tally.boxes = 3;
  tally.passed = 2;
  ExpectForms(tally, {"08 03 28 02", R"({"boxes":3,"passed":2})", "BoxTally {boxes: 3 passed: 2}"});
  CastCue cue;
  cue.tone = CAST_TONE_HAND;
  ExpectForms(cue, {"28 02", R"({"tone":2})", R"(CastCue {tone: "CAST_TONE_HAND"})"});
  EXPECT_EQ(JsonNames(cue), R"({"tone":"CAST_TONE_HAND"})");
  cue.tone = CastTone(7);
  EXPECT_EQ(JsonNames(cue), R"({"tone":"7"})");
  EXPECT_EQ(cue.String(), R"(CastCue {tone: "7"})");
  SegmentBrief segment;
  segment.tag_slugs = {"a", "b"};
  ExpectForms(segment, {"12 01 61 12 01 62", R"({"tagSlugs":["a","b"]})",
                        R"(SegmentBrief {tag_slugs: ["a", "b"]})"});

  DebriefBody debrief;
  debrief.abandoned_reason = "";
  debrief.quality_pending = true;
  debrief.flow_combo.emplace();
  debrief.abandoned_course.emplace();
  ExpectForms(
      debrief,
      {"12 00 20 01 42 00 52 00",
       R"({"abandonedReason":"","qualityPending":true,"flowCombo":{},"abandonedCourse":{}})",
       R"(DebriefBody {abandoned_reason: "" quality_pending: true flow_combo: FlowCombo {} )"
       "abandoned_course: CourseProgress {}}"});
  OverlayRunSummary summary;
  summary.grade = gold;
  summary.passed = true;
  summary.broken_restrictions = {route::ROUTE_RESTRICTION_HERO, route::ROUTE_RESTRICTION_BOXES};
  ExpectForms(summary,
              {"10 01 18 02 32 02 01 08", R"({"passed":true,"grade":2,"brokenRestrictions":[1,8]})",
               R"(OverlayRunSummary {passed: true grade: "gold" broken_restrictions: )"
               R"(["ROUTE_RESTRICTION_HERO", "ROUTE_RESTRICTION_BOXES"]})"});
  EXPECT_EQ(
      JsonNames(summary),
      R"({"passed":true,"grade":"gold","brokenRestrictions":["ROUTE_RESTRICTION_HERO","ROUTE_RESTRICTION_BOXES"]})");
  OverlayRunSummary unnamed;
  unnamed.broken_restrictions = {route::RouteRestriction(12), route::RouteRestriction(-1)};
  EXPECT_EQ(Hex(unnamed.MarshalVT()), "32 0B 0C FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(unnamed.String(), R"(OverlayRunSummary {broken_restrictions: ["12", "-1"]})");
  PuzzleFailureFeedback failure;
  failure.step_index = -2;
  EXPECT_EQ(Hex(failure.MarshalVT()), "18 FE FF FF FF FF FF FF FF FF 01");
  ComponentScore score;
  score.score = 0;
  ExpectForms(score, {"11 00 00 00 00 00 00 00 00", R"({"score":0})", "ComponentScore {score: 0}"});
}

TEST(OverlayViews, RerecordAndLobbies) {
  const FormCase<OverlayRerecord> rerecords[] = {
      {"none", [](OverlayRerecord&) {}, {"", "{}", "OverlayRerecord {}"}},
      {"armed empty",
       [](OverlayRerecord& r) { r.state = OverlayRerecord_Armed{RerecordArmed()}; },
       {"0A 00", R"({"armed":{}})", "OverlayRerecord {armed: RerecordArmed {}}"}},
      {"armed absent",
       [](OverlayRerecord& r) { r.state = OverlayRerecord_Armed{}; },
       {"0A 00", R"({"armed":null})", "OverlayRerecord {armed: RerecordArmed {}}"}},
      {"refused",
       [](OverlayRerecord& r) {
         std::get<OverlayRerecord_Refused>(r.state = OverlayRerecord_Refused{})
             .refused.emplace()
             .reason = "x";
       },
       {"22 03 0A 01 78", R"({"refused":{"reason":"x"}})",
        R"(OverlayRerecord {refused: RerecordRefused {reason: "x"}})"}},
      {"adopted",
       [](OverlayRerecord& r) {
         RerecordAdopted a;
         a.seconds = 1.5;
         r.state = OverlayRerecord_Adopted{a};
       },
       {"1A 09 09 00 00 00 00 00 00 F8 3F", R"({"adopted":{"seconds":1.5}})",
        "OverlayRerecord {adopted: RerecordAdopted {seconds: 1.5}}"}},
  };
  ExpectFormsTable(rerecords);

  TapewickReplayView replay;
  replay.match_id = 300;
  ExpectForms(replay, {"08 AC 02", R"({"matchId":"300"})", "TapewickReplayView {match_id: 300}"});
  LobbySettingView setting;
  setting.key = "k";
  setting.value = -1;
  ExpectForms(setting, {"0A 01 6B 18 FF FF FF FF FF FF FF FF FF 01", R"({"key":"k","value":"-1"})",
                        R"(LobbySettingView {key: "k" value: -1})"});
  LobbySetupView setup;
  setup.games.emplace_back(LobbySetupChoice()).get_or_create().key = "a";
  setup.games.emplace_back();
  setup.game = "a";
  setup.amber_size = 3;
  ExpectForms(
      setup,
      {"0A 03 0A 01 61 0A 00 12 01 61 28 03",
       R"({"games":[{"key":"a"},null],"game":"a","amberSize":3})",
       R"(LobbySetupView {games: [LobbySetupChoice {key: "a"}, LobbySetupChoice {}] game: "a" amber_size: 3})"});
  LobbyMapsView maps;
  maps.maps = {"", "x"};
  maps.current = "x";
  EXPECT_EQ(Hex(maps.MarshalVT()), "0A 00 0A 01 78 12 01 78");
  LobbySwitchView sw;
  sw.stage = LOBBY_SWITCH_STAGE_FAILED;
  ExpectForms(
      sw, {"28 03", R"({"stage":3})", R"(LobbySwitchView {stage: "LOBBY_SWITCH_STAGE_FAILED"})"});
  EXPECT_EQ(JsonNames(sw), R"({"stage":"LOBBY_SWITCH_STAGE_FAILED"})");
  sw.stage = LobbySwitchStage(-1);
  EXPECT_EQ(JsonNames(sw), R"({"stage":"-1"})");
  LobbySwitchView deadline;
  deadline.deadline_unix_millis = 1700000000000;
  ExpectForms(deadline,
              {"10 80 D0 95 FF BC 31", R"({"deadlineUnixMillis":"1700000000000"})", nullptr});
  LobbySwitchView players;
  players.players.emplace_back();
  players.vote.emplace();
  ExpectForms(players,
              {"1A 00 22 00", R"({"players":[null],"vote":{}})",
               "LobbySwitchView {players: [LobbySwitchPlayer {}] vote: LobbyVoteView {}}"});
  OverlayLoad load;
  load.heading = "h";
  load.stages = {"a", ""};
  load.stage = 2;
  ExpectForms(load,
              {"0A 01 68 1A 01 61 1A 00 20 02", R"({"heading":"h","stages":["a",""],"stage":2})",
               R"(OverlayLoad {heading: "h" stages: ["a", ""] stage: 2})"});
  CommonsView commons;
  commons.players.emplace_back();
  commons.challenges_off = true;
  ExpectForms(commons, {"0A 00 20 01", R"({"players":[null],"challengesOff":true})",
                        "CommonsView {players: [CommonsPlayerView {}] challenges_off: true}"});
  ChallengeView challenge;
  challenge.state = ChallengeState(11);
  ExpectForms(challenge, {"20 0B", R"({"state":11})", R"(ChallengeView {state: "11"})"});
}

TEST(OverlayEnvelope, BinaryReading) {
  // Numbers 15 and 16 are kept as unknown bytes.
  OverlayEnvelope unknown = FromHex<OverlayEnvelope>("78 01 80 01 02 08 01");
  EXPECT_EQ(unknown.schema_version, 1u);
  EXPECT_EQ(Hex(unknown.MarshalVT()), "08 01 78 01 80 01 02");
  // Another body case replaces; the same case merges; a failing case keeps the earlier one.
  EXPECT_TRUE(
      std::holds_alternative<OverlayEnvelope_Mod>(FromHex<OverlayEnvelope>("42 00 72 00").body));
  OverlayEnvelope twice = FromHex<OverlayEnvelope>("72 03 0A 01 61 72 02 20 02");
  const ModOverlay& m = twice.GetMod();
  EXPECT_EQ(m.slug, "a");
  EXPECT_EQ(m.client_slot, 2);
  OverlayEnvelope failed;
  EXPECT_NE(failed.UnmarshalVT(Bytes("42 00 32 02 10 01")), nullptr);
  EXPECT_TRUE(std::holds_alternative<OverlayEnvelope_Idle>(failed.body));
  EXPECT_TRUE(FromHex<OverlayEnvelope>("42 00").GetBody().index() != 0);
  // An optional scalar sent at 0 is present; bytes sent twice keep the second.
  EXPECT_EQ(FromHex<OverlayEnvelope>("C0 01 00").players, 0u);
  EXPECT_FALSE(FromHex<OverlayEnvelope>("").players.has_value());
  EXPECT_EQ(FromHex<OverlayEnvelope>("9A 01 01 61 9A 01 01 62").frame, "b");
  // Lists of enumerations read packed, unpacked and mixed.
  EXPECT_EQ(FromHex<OverlayRunSummary>("32 03 01 07 0B 10 01 30 02").broken_restrictions,
            (std::vector<route::RouteRestriction>{
                route::RouteRestriction(1), route::RouteRestriction(7), route::RouteRestriction(11),
                route::RouteRestriction(2)}));
  // DebriefBody keeps field 9 and reads the fields after it.
  DebriefBody debrief = FromHex<DebriefBody>("48 05 4A 01 00 52 00");
  EXPECT_TRUE(debrief.abandoned_course);
  EXPECT_EQ(Hex(debrief.unknown_fields_), "48 05 4A 01 00");

  struct Case {
    std::string (*read)(std::string_view);
    const char* hex;
    const char* want;
  } errors[] = {
      {BinaryError<OverlayEnvelope>, "20 00", "proto: wrong wireType = 0 for field TimeSeconds"},
      {BinaryError<OverlayEnvelope>, "B0 02 00",
       "proto: wrong wireType = 0 for field TapewickReplay"},
      {BinaryError<OverlayEnvelope>, "40 00", "proto: wrong wireType = 0 for field Idle"},
      {BinaryError<OverlayEnvelope>, "7C",
       "proto: OverlayEnvelope: wiretype end group for non-group"},
      {BinaryError<OverlayEnvelope>, "02", "proto: OverlayEnvelope: illegal tag 0 (wire type 2)"},
      {BinaryError<OverlayEnvelope>, "FA FF FF FF 7F 00",
       "proto: OverlayEnvelope: illegal tag -1 (wire type 2)"},
      {BinaryError<RunBody>, "10 00", "proto: wrong wireType = 0 for field ElapsedSeconds"},
      {BinaryError<RunBody>, "18 00", "proto: wrong wireType = 0 for field Position"},
      {BinaryError<CastCue>, "02", "proto: CastCue: illegal tag 0 (wire type 2)"},
      {BinaryError<CastCue>, "0C", "proto: CastCue: wiretype end group for non-group"},
      {BinaryError<OverlayRunSummary>, "31",
       "proto: wrong wireType = 1 for field BrokenRestrictions"},
      {BinaryError<LobbyLoadingView>, "08 00", "proto: wrong wireType = 0 for field Game"},
      {BinaryError<LobbyLoadingView>, "12 00", "proto: wrong wireType = 2 for field Percent"},
      {BinaryError<LobbySwitchView>, "20 00", "proto: wrong wireType = 0 for field Vote"},
      {BinaryError<LobbyVoteView>, "02", "proto: LobbyVoteView: illegal tag 0 (wire type 2)"},
      {BinaryError<LobbySetupView>, "1C",
       "proto: LobbySetupView: wiretype end group for non-group"},
  };
  for (const Case& c : errors) EXPECT_EQ(c.read(c.hex), c.want) << c.hex;
}

TEST(OverlayEnvelope, JsonReading) {
  OverlayEnvelope idle = FromJson<OverlayEnvelope>(R"({"run":{},"idle":null})");
  ASSERT_TRUE(std::holds_alternative<OverlayEnvelope_Idle>(idle.body));
  EXPECT_FALSE(std::get<OverlayEnvelope_Idle>(idle.body).idle);
  OverlayEnvelope mod = FromJson<OverlayEnvelope>(R"({"mod":{"slug":"a"},"mod":{"clientSlot":2}})");
  EXPECT_EQ(mod.GetMod().slug, "");
  EXPECT_EQ(mod.GetMod().client_slot, 2);
  for (const char* key : {"teamBattle", "team_battle"}) {
    OverlayEnvelope e = FromJson<OverlayEnvelope>(std::string("{\"") + key + "\":{}}");
    EXPECT_TRUE(std::holds_alternative<OverlayEnvelope_TeamBattle>(e.body)) << key;
  }
  EXPECT_EQ(FromJson<OverlayEnvelope>(R"({"TeamBattle":{}})").body.index(), 0u);
  EXPECT_EQ(FromJson<OverlayEnvelope>(R"({"players":0})").players, 0u);
  EXPECT_FALSE(FromJson<OverlayEnvelope>(R"({"players":1,"players":null})").players.has_value());
  EXPECT_EQ(FromJson<OverlayLoad>(R"({"stages":["a"],"stages":["b","c"]})").stages,
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(
      FromJson<RouteDigest>(R"({"gateLabels":["a"],"gate_labels":["b","c"]})").gate_labels.size(),
      2u);
  BriefingBody routes =
      FromJson<BriefingBody>(R"({"route":{"title":"t"},"route":{"parSeconds":1}})");
  EXPECT_EQ(routes.route->title, "");
  EXPECT_EQ(routes.route->par_seconds, 1);
  EXPECT_EQ(FromJson<RunBody>(R"({"splits":[{}],"splits":[{},null]})").splits.size(), 3u);
  EXPECT_EQ(FromJson<RunBody>(R"({"speed_units_s":2,"SpeedUnitsS":3})").speed_units_s, 2);
  EXPECT_EQ(
      FromJson<OverlayRunSummary>(
          R"({"brokenRestrictions":["ROUTE_RESTRICTION_BATS",null,5],"broken_restrictions":[1]})")
          .broken_restrictions,
      (std::vector<route::RouteRestriction>{route::RouteRestriction(9), route::RouteRestriction(0),
                                            route::RouteRestriction(5),
                                            route::RouteRestriction(1)}));
  for (const char* in : {R"({"grade":"silver"})", R"({"grade":3})", R"({"grade":"3"})"})
    EXPECT_EQ(FromJson<OverlayRunSummary>(in).grade, silver) << in;
  EXPECT_EQ(FromJson<PartnerView>(R"({"partyId":"a","party_id":"b"})").party_id, "b");
  EXPECT_NE(JsonError<OverlayEnvelope>("[]"), "");
  RunBody kept;
  EXPECT_EQ(kept.UnmarshalJSON(R"({"routeSlug":"r","cast":{"tone":"GRADE_UNKNOWN"}})").Message(),
            R"(unmarshal error at path "cast": unknown value for enum: "GRADE_UNKNOWN")");
  EXPECT_EQ(kept.route_slug, "r");
}

TEST(OverlayEnums, Forms) {
  EXPECT_EQ(String(diamond), "diamond");
  EXPECT_EQ(MarshalJSON(diamond), "1");
  EXPECT_EQ(String(Grade(7)), "7");
  EXPECT_EQ(String(ChallengeState(-1)), "-1");
  struct Case {
    const char* text;
    bool ok;
    int want;
  } texts[] = {{"silver", true, 3},
               {"3", true, 3},
               {"99", true, 99},
               {"Silver", false, 0},
               {"CAST_TONE_HAND", false, 0},
               {" 3", false, 0},
               {"", false, 0},
               {"2147483648", false, 0},
               {"-2147483648", true, INT32_MIN}};
  for (const Case& c : texts) {
    Grade g = bronze;
    base::errors::Error err = UnmarshalText(c.text, &g);
    EXPECT_EQ(!err, c.ok) << c.text;
    EXPECT_EQ(g, c.ok ? c.want : bronze) << c.text;
  }
  Grade g = bronze;
  EXPECT_FALSE(UnmarshalJSON(R"("gold")", &g));
  EXPECT_EQ(g, gold);
  EXPECT_FALSE(UnmarshalJSON("null", &g));
  EXPECT_EQ(g, 0);
  g = bronze;
  EXPECT_EQ(UnmarshalJSON("true", &g).Message(),
            "unmarshal error: invalid value type for enum: Bool");
  EXPECT_EQ(UnmarshalJSON(R"("CAST_TONE_HAND")", &g).Message(),
            R"(unmarshal error: unknown value for enum: "CAST_TONE_HAND")");
  EXPECT_EQ(g, bronze);
}

TEST(OverlayEnvelope, CopyAndEquality) {
  OverlayEnvelope e;
  e.frame = "ab";
  e.rune_authoring.emplace();
  e.commons.emplace().players.emplace_back(CommonsPlayerView());
  e.body = OverlayEnvelope_Run{};
  e.players = 0;
  OverlayEnvelope copy = e.CloneVT();
  EXPECT_TRUE(copy.EqualVT(e));
  copy.frame[0] = 'x';
  copy.commons->players[0]->name = "n";
  EXPECT_EQ(e.frame, "ab");
  EXPECT_EQ(e.commons->players[0]->name, "");
  ASSERT_TRUE(std::holds_alternative<OverlayEnvelope_Run>(copy.body));
  EXPECT_FALSE(std::get<OverlayEnvelope_Run>(copy.body).run);

  OverlayEnvelope nan;
  nan.time_seconds = NAN;
  EXPECT_TRUE(nan.EqualVT(nan));
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  OverlayEnvelope neg, pos;
  neg.time_seconds = -0.0;
  EXPECT_TRUE(neg.EqualVT(pos));

  RouteDigest unset, zero;
  zero.par_seconds = 0;
  EXPECT_FALSE(unset.EqualVT(zero));
  RunBody slug_unset, slug_empty;
  slug_empty.upcoming_tag_slug = "";
  EXPECT_FALSE(slug_unset.EqualVT(slug_empty));
  OverlayEnvelope no_route, empty_route;
  empty_route.route.emplace();
  EXPECT_FALSE(no_route.EqualVT(empty_route));
  RunBody absent_split, empty_split, gate_split;
  absent_split.splits.emplace_back();
  empty_split.splits.emplace_back(OverlaySplit());
  gate_split.splits.emplace_back(OverlaySplit()).get_or_create().gate_index = 1;
  EXPECT_TRUE(absent_split.EqualVT(empty_split));
  EXPECT_FALSE(absent_split.EqualVT(gate_split));
  OverlayEnvelope no_body, idle_absent, idle_empty, briefing, run;
  idle_absent.body = OverlayEnvelope_Idle{};
  idle_empty.body = OverlayEnvelope_Idle{IdleBody()};
  briefing.body = OverlayEnvelope_Briefing{BriefingBody()};
  run.body = OverlayEnvelope_Run{RunBody()};
  EXPECT_FALSE(no_body.EqualVT(idle_absent));
  EXPECT_TRUE(idle_absent.EqualVT(idle_empty));
  EXPECT_FALSE(briefing.EqualVT(run));
  OverlayRerecord armed, saving;
  armed.state = OverlayRerecord_Armed{};
  saving.state = OverlayRerecord_Saving{};
  EXPECT_FALSE(armed.EqualVT(saving));
  EXPECT_FALSE(RerecordArmed().EqualMessageVT(RerecordSaving()));
  EXPECT_TRUE(RerecordArmed().EqualMessageVT(RerecordArmed()));
  OverlayEnvelope with_unknown = FromHex<OverlayEnvelope>("78 01");
  EXPECT_FALSE(with_unknown.EqualVT(OverlayEnvelope()));
  // Reset leaves a record equal to a new one.
  e.Reset();
  EXPECT_TRUE(e.EqualVT(OverlayEnvelope()));
}

}  // namespace
}  // namespace mods::native::src::overlay
