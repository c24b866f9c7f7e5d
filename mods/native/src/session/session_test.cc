// Forms of the native session records.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/session/session.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::session {
namespace {

using namespace proto::testing;  // the record form checks

TEST(OstravineSessionStatus, Forms) {
  const FormCase<OstravineSessionStatus> cases[] = {
      {"empty", [](OstravineSessionStatus&) {}, {"", "{}", "OstravineSessionStatus {}"}},
      {"keepalive and match ended",
       [](OstravineSessionStatus& s) {
         s.keepalive_seconds = 30;
         s.match_ended = true;
       },
       {"70 1E 98 01 01", R"({"keepaliveSeconds":30,"matchEnded":true})",
        "OstravineSessionStatus {keepalive_seconds: 30 match_ended: true}"}},
      {"one empty connection",
       [](OstravineSessionStatus& s) {
         s.connections.emplace_back(SessionConnection());
         s.keepalive_seconds = 30;
         s.match_ended = true;
       },
       {"1A 00 70 1E 98 01 01", R"({"connections":[{}],"keepaliveSeconds":30,"matchEnded":true})",
        "OstravineSessionStatus {connections: [SessionConnection {}] keepalive_seconds: 30 "
        "match_ended: true}"}},
      {"absent connection",
       [](OstravineSessionStatus& s) { s.connections.emplace_back(); },
       {"1A 00", R"({"connections":[null]})",
        "OstravineSessionStatus {connections: [SessionConnection {}]}"}},
      {"empty progress",
       [](OstravineSessionStatus& s) { s.progress.emplace(); },
       {"5A 00", R"({"progress":{}})", "OstravineSessionStatus {progress: GameProgress {}}"}},
      {"mod start above 2^53",
       [](OstravineSessionStatus& s) { s.mod_start = 9007199254740993ull; },
       {nullptr, R"({"modStart":"9007199254740993"})",
        "OstravineSessionStatus {mod_start: 9007199254740993}"}},
  };
  ExpectFormsTable(cases);
  OstravineSessionStatus size;
  size.match_ended = true;
  EXPECT_EQ(size.SizeVT(), 3u);
  // Unused numbers are kept and written after field 19, also when they came first.
  OstravineSessionStatus unknown =
      FromHex<OstravineSessionStatus>("08 01 12 00 98 01 01 40 02 4A 00");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "98 01 01 08 01 12 00 40 02 4A 00");
  OstravineSessionStatus merged = FromHex<OstravineSessionStatus>("5A 03 0A 01 61 5A 02 18 05");
  EXPECT_EQ(merged.progress->title, "a");
  EXPECT_EQ(merged.progress->seconds_left, 5u);
  OstravineSessionStatus replaced = FromJson<OstravineSessionStatus>(
      R"({"progress":{"title":"a"},"progress":{"secondsLeft":5}})");
  EXPECT_EQ(replaced.progress->title, "");
  OstravineSessionStatus no_progress, empty_progress;
  empty_progress.progress.emplace();
  EXPECT_FALSE(no_progress.EqualVT(empty_progress));

  struct Case {
    const char* hex;
    const char* want;
  } errors[] = {
      {"04", "proto: OstravineSessionStatus: wiretype end group for non-group"},
      {"00", "proto: OstravineSessionStatus: illegal tag 0 (wire type 0)"},
      {"FA FF FF FF 7F 00", "proto: OstravineSessionStatus: illegal tag -1 (wire type 2)"},
      {"1D", "proto: wrong wireType = 5 for field Connections"},
      {"18 00", "proto: wrong wireType = 0 for field Connections"},
      {"9A 01 00", "proto: wrong wireType = 2 for field MatchEnded"},
      {"68 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"68 FF", "unexpected EOF"},
      {"1A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"0C", "proto: OstravineSessionStatus: wiretype end group for non-group"},
      {"0E", "proto: illegal wireType 6"},
  };
  for (const Case& c : errors)
    EXPECT_EQ(BinaryError<OstravineSessionStatus>(c.hex), c.want) << c.hex;
  EXPECT_EQ(JsonError<OstravineSessionStatus>(R"({"modStart":null})"),
            "unmarshal error: invalid value type for uint64: Null");
  EXPECT_EQ(FromJson<OstravineSessionStatus>(R"({"mod_start":5})").mod_start, 5u);
  EXPECT_EQ(FromJson<OstravineSessionStatus>(R"({"modStart":"5"})").mod_start, 5u);
  EXPECT_EQ(JsonError<OstravineSessionStatus>(R"({"connections":[{"load":{"stage":"x"}}]})")
                .find(R"(unmarshal error at path "connections.load": invalid value for uint32: )"),
            0u);
}

TEST(SessionRecords, Forms) {
  SessionConnection gate;
  gate.next_gate = 0;
  ExpectForms(gate, {"40 00", R"({"nextGate":0})", "SessionConnection {next_gate: 0}"});
  EXPECT_FALSE(gate.EqualVT(SessionConnection()));
  EXPECT_EQ(gate.GetNextGate(), SessionConnection().GetNextGate());
  gate.next_gate = -1;
  ExpectForms(gate, {"40 FF FF FF FF FF FF FF FF FF 01", nullptr, nullptr});
  EXPECT_FALSE(FromJson<SessionConnection>(R"({"nextGate":null})").next_gate.has_value());
  EXPECT_EQ(FromJson<SessionConnection>(R"({"next_gate":5})").next_gate, 5);
  EXPECT_EQ(Hex(FromHex<SessionConnection>("20 01 08 02").MarshalVT()), "08 02 20 01");
  SessionConnection load;
  load.load.emplace();
  ExpectForms(load, {"72 00", R"({"load":{}})", "SessionConnection {load: OverlayLoad {}}"});
  SessionConnection merged = FromHex<SessionConnection>("72 03 0A 01 68 72 03 12 01 74");
  EXPECT_EQ(merged.load->heading, "h");
  EXPECT_EQ(merged.load->title, "t");
  EXPECT_EQ(
      FromJson<SessionConnection>(R"({"load":{"heading":"h"},"load":{"title":"t"}})").load->heading,
      "");

  PlayerOverlay frame;
  frame.frame = "\x01\x02";
  ExpectForms(frame, {"1A 02 01 02", R"({"frame":"AQI="})", R"(PlayerOverlay {frame: "AQI="})"});
  EXPECT_EQ(FromJson<PlayerOverlay>(R"({"frame":"AQI"})").frame, "\x01\x02");
  EXPECT_EQ(FromJson<PlayerOverlay>(R"({"frame":"-_8="})").frame, "\xfb\xff");
  EXPECT_EQ(FromHex<PlayerOverlay>("1A 01 01 1A 01 02").frame, "\x02");
  PlayerOverlay empty_frame = FromHex<PlayerOverlay>("1A 00");
  EXPECT_EQ(empty_frame.MarshalVT(), "");
  EXPECT_TRUE(empty_frame.EqualVT(PlayerOverlay()));
  EXPECT_EQ(JsonError<PlayerOverlay>(R"({"frame":"!!"})").find("unmarshal error: invalid value: "),
            0u);

  GameDataGaps gaps;
  gaps.signatures = {"a", ""};
  ExpectForms(gaps, {"0A 01 61 0A 00", R"({"signatures":["a",""]})",
                     R"(GameDataGaps {signatures: ["a", ""]})"});
  EXPECT_EQ(FromJson<GameDataGaps>(R"({"slots":["x"],"slots":["y","z"]})").slots,
            (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(FromJson<GameDataGaps>(R"({"slots":["x"],"slots":null})").slots.empty());
  PlayerRoutePresentation route;
  route.steam_id = 1;
  route.overlay.emplace();
  ExpectForms(route, {"08 01 12 00", R"({"steamId":"1","overlay":{}})",
                      "PlayerRoutePresentation {steam_id: 1 overlay: OverlayEnvelope {}}"});
}

TEST(ApplyActivityRequest, Forms) {
  ApplyActivityRequest r;
  r.activity_id = "a";
  r.development = true;
  r.mod_build_id = 7;
  r.configuration = ApplyActivityRequest_Freestyle{ActivityFreestyle()};
  ExpectForms(
      r,
      {"0A 01 61 48 01 50 07 32 00",
       R"({"activityId":"a","freestyle":{},"development":true,"modBuildId":7})",
       R"(ApplyActivityRequest {activity_id: "a" freestyle: ActivityFreestyle {} development: true mod_build_id: 7})"});
  r.configuration = ApplyActivityRequest_Match{};
  r.mod_recycle.emplace();
  EXPECT_EQ(Hex(r.MarshalVT()), "0A 01 61 48 01 50 07 5A 00 2A 00");
  EXPECT_EQ(r.SizeVT(), 11u);
  // An unknown field 7 is written back last.
  EXPECT_EQ(Hex(FromHex<ApplyActivityRequest>("38 01 32 00").MarshalVT()), "32 00 38 01");
  EXPECT_TRUE(std::holds_alternative<ApplyActivityRequest_Freestyle>(
      FromHex<ApplyActivityRequest>("2A 00 32 00").GetConfiguration()));
  ApplyActivityRequest match = FromHex<ApplyActivityRequest>("32 00 2A 00");
  ASSERT_TRUE(std::holds_alternative<ApplyActivityRequest_Match>(match.configuration));
  EXPECT_TRUE(std::get<ApplyActivityRequest_Match>(match.configuration).match);
  ApplyActivityRequest two = FromHex<ApplyActivityRequest>("2A 03 0A 01 73 2A 02 10 07");
  EXPECT_EQ(two.GetMatch().setup_id, "s");
  EXPECT_EQ(two.GetMatch().leader_steam_id, 7u);
  ApplyActivityRequest json_two =
      FromJson<ApplyActivityRequest>(R"({"match":{"setupId":"s"},"match":{"leaderSteamId":"7"}})");
  EXPECT_EQ(json_two.GetMatch().setup_id, "");
  ApplyActivityRequest failed = FromHex<ApplyActivityRequest>("32 00");
  EXPECT_NE(failed.UnmarshalVT(Bytes("2A 01 10")), nullptr);
  EXPECT_TRUE(std::holds_alternative<ApplyActivityRequest_Freestyle>(failed.configuration));

  ApplyActivityRequest null_match = FromJson<ApplyActivityRequest>(R"({"match":null})");
  ASSERT_TRUE(std::holds_alternative<ApplyActivityRequest_Match>(null_match.configuration));
  EXPECT_FALSE(std::get<ApplyActivityRequest_Match>(null_match.configuration).match);
  ExpectForms(null_match,
              {"2A 00", R"({"match":null})", "ApplyActivityRequest {match: MatchSetup {}}"});
  ApplyActivityRequest empty_match;
  empty_match.configuration = ApplyActivityRequest_Match{match::MatchSetup()};
  EXPECT_TRUE(null_match.EqualVT(empty_match));
  EXPECT_FALSE(null_match.EqualVT(ApplyActivityRequest()));
  EXPECT_TRUE(null_match.CloneVT().EqualVT(null_match));
  EXPECT_FALSE(std::get<ApplyActivityRequest_Match>(null_match.CloneVT().configuration).match);
  EXPECT_TRUE(std::holds_alternative<ApplyActivityRequest_Freestyle>(
      FromJson<ApplyActivityRequest>(R"({"match":{},"freestyle":{}})").configuration));
  EXPECT_TRUE(std::holds_alternative<ApplyActivityRequest_Match>(
      FromJson<ApplyActivityRequest>(R"({"freestyle":{},"match":{}})").configuration));
  ApplyActivityRequest freestyle, recycle;
  freestyle.configuration = ApplyActivityRequest_Freestyle{ActivityFreestyle()};
  EXPECT_FALSE(freestyle.EqualVT(empty_match));
  recycle.mod_recycle.emplace();
  EXPECT_FALSE(recycle.EqualVT(ApplyActivityRequest()));

  RunningMods mods;
  mods.mods.emplace_back(RunningMod()).get_or_create().build_id = 3;
  mods.mods.emplace_back();
  ExpectForms(mods, {"0A 02 18 03 0A 00", R"({"mods":[{"buildId":3},null]})",
                     "RunningMods {mods: [RunningMod {build_id: 3}, RunningMod {}]}"});
  EXPECT_EQ(FromJson<RunningMods>(R"({"mods":[{}],"mods":[null]})").mods.size(), 2u);
  ActivityFreestyle kept = FromHex<ActivityFreestyle>("08 01");
  EXPECT_EQ(Hex(kept.MarshalVT()), "08 01");
  EXPECT_FALSE(kept.EqualVT(ActivityFreestyle()));
  EXPECT_EQ(kept.String(), "ActivityFreestyle {}");
  EXPECT_EQ(*kept.MarshalJSON(), "{}");
  EXPECT_EQ(String(FREESTYLE_AUTHORING_ACTION_DRIVE), "FREESTYLE_AUTHORING_ACTION_DRIVE");
  EXPECT_EQ(FREESTYLE_AUTHORING_ACTION_DRIVE, 5);
}

TEST(ModRecycle, Forms) {
  ModRecyclePolicy policy;
  policy.max_age_minutes = 30;
  policy.mod_frame_p50_ms = 20;
  policy.sustain_minutes = 5;
  ExpectForms(policy,
              {"08 1E 15 00 00 A0 41 18 05",
               R"({"maxAgeMinutes":30,"modFrameP50Ms":20,"sustainMinutes":5})",
               "ModRecyclePolicy {max_age_minutes: 30 mod_frame_p50_ms: 20 sustain_minutes: 5}"});
  ModRecycleStatus status;
  status.state = MOD_RECYCLE_STATE_WAITING;
  status.reason = MOD_RECYCLE_REASON_FRAMES;
  status.restarts = 3;
  status.started_unix_millis = 1700000000000;
  status.frame_p99_ms = 33.5;
  status.policy.emplace().max_age_minutes = 60;
  ExpectForms(
      status,
      {"08 01 10 02 20 03 30 80 D0 95 FF BC 31 45 00 00 06 42 5A 02 08 3C",
       R"({"state":1,"reason":2,"restarts":3,"startedUnixMillis":"1700000000000","frameP99Ms":33.5,"policy":{"maxAgeMinutes":60}})",
       R"(ModRecycleStatus {state: "MOD_RECYCLE_STATE_WAITING" reason: "MOD_RECYCLE_REASON_FRAMES" restarts: 3 )"
       R"(started_unix_millis: 1700000000000 frame_p99_ms: 33.5 policy: ModRecyclePolicy {max_age_minutes: 60}})"});
  status.error = "x";
  EXPECT_EQ(Hex(status.MarshalVT()),
            "08 01 10 02 20 03 30 80 D0 95 FF BC 31 45 00 00 06 42 52 01 78 5A 02 08 3C");
  ModRecyclePolicy nan;
  nan.mod_frame_p50_ms = NAN;
  ExpectForms(nan, {"15 00 00 C0 7F", R"({"modFrameP50Ms":"NaN"})",
                    "ModRecyclePolicy {mod_frame_p50_ms: NaN}", false});
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  ModRecyclePolicy neg;
  neg.mod_frame_p50_ms = -0.0f;
  ExpectForms(neg, {"", "{}", "ModRecyclePolicy {}"});
  ModRecycleStatus max;
  max.frame_max_ms = 1000000;
  ExpectForms(max,
              {nullptr, R"({"frameMaxMs":1000000})", "ModRecycleStatus {frame_max_ms: 1e+06}"});
  max.frame_max_ms = 0.00001f;
  ExpectForms(max,
              {nullptr, R"({"frameMaxMs":0.00001})", "ModRecycleStatus {frame_max_ms: 1e-05}"});
  ModRecycleStatus read = FromJson<ModRecycleStatus>(
      R"({"frameP50Ms":"Infinity","frame_p99_ms":"16.5","frameMaxMs":null})");
  EXPECT_EQ(*read.MarshalJSON(), R"({"frameP50Ms":"Infinity","frameP99Ms":16.5})");
  for (const char* in :
       {R"({"startedUnixMillis":"1700000000000"})", R"({"startedUnixMillis":1700000000000})",
        R"({"started_unix_millis":1.7e12})"})
    EXPECT_EQ(FromJson<ModRecycleStatus>(in).started_unix_millis, 1700000000000) << in;
  ModRecycleStatus nulls =
      FromJson<ModRecycleStatus>(R"({"state":null,"frameP50Ms":null,"error":null,"policy":null})");
  EXPECT_TRUE(nulls.EqualVT(ModRecycleStatus()));
  for (const char* in :
       {R"({"state":"MOD_RECYCLE_STATE_FAILED"})", R"({"state":"3"})", R"({"state":3})"})
    EXPECT_EQ(FromJson<ModRecycleStatus>(in).state, MOD_RECYCLE_STATE_FAILED) << in;
  ModRecycleStatus seven = FromJson<ModRecycleStatus>(R"({"state":7})");
  EXPECT_EQ(String(seven.state), "7");
  EXPECT_EQ(seven.String(), R"(ModRecycleStatus {state: "7"})");
  EXPECT_EQ(seven.UnmarshalJSON(R"({"state":"FAILED"})").Message(),
            R"(unmarshal error: unknown value for enum: "FAILED")");
  EXPECT_EQ(seven.state, 7);
  ModRecycleStatus negative = FromJson<ModRecycleStatus>(R"({"state":-1})");
  EXPECT_EQ(Hex(negative.MarshalVT()), "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(FromHex<ModRecycleStatus>("08 81 80 80 80 10").state, 1);
  ModRecycleStatus policies = FromHex<ModRecycleStatus>("5A 02 08 3C 5A 02 18 05");
  EXPECT_EQ(policies.policy->max_age_minutes, 60u);
  EXPECT_EQ(policies.policy->sustain_minutes, 5u);
  EXPECT_EQ(
      FromJson<ModRecycleStatus>(R"({"policy":{"maxAgeMinutes":60},"policy":{"sustainMinutes":5}})")
          .policy->max_age_minutes,
      0u);
  EXPECT_EQ(Hex(FromHex<ModRecycleStatus>("60 01 08 01").MarshalVT()), "08 01 60 01");

  ReloadHolds holds;
  holds.slugs = {"a", ""};
  ExpectForms(holds,
              {"0A 01 61 0A 00", R"({"slugs":["a",""]})", R"(ReloadHolds {slugs: ["a", ""]})"});
  ExpectForms(ReloadHolds(), {"", "{}", "ReloadHolds {}"});
  EXPECT_EQ(FromJson<ReloadHolds>(R"({"slugs":["a"],"slugs":["b","c"]})").slugs.size(), 2u);
  EXPECT_TRUE(FromJson<ReloadHolds>(R"({"slugs":null})").slugs.empty());
}

}  // namespace
}  // namespace mods::native::src::session
