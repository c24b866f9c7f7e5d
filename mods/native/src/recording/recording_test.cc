// Forms of the route recording records.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/recording/recording.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::recording {
namespace {

using namespace proto::testing;  // the record form checks

TEST(RuneAuthoringState, Forms) {
  const FormCase<RuneAuthoringState> cases[] = {
      {"empty", [](RuneAuthoringState&) {}, {"", "{}", "RuneAuthoringState {}"}},
      {"large steam id",
       [](RuneAuthoringState& s) { s.steam_id = (1ull << 53) + 1; },
       {"10 81 80 80 80 80 80 80 10", R"({"steamId":"9007199254740993"})",
        "RuneAuthoringState {steam_id: 9007199254740993}"}},
      {"empty route",
       [](RuneAuthoringState& s) { s.route.emplace(); },
       {"2A 00", R"({"route":{}})", "RuneAuthoringState {route: Route {}}"}},
      {"absent draft",
       [](RuneAuthoringState& s) { s.drafts.emplace_back(); },
       {"52 00", R"({"drafts":[null]})",
        "RuneAuthoringState {drafts: [RuneAuthoringDraftSummary {}]}"}},
      {"unnamed stage",
       [](RuneAuthoringState& s) { s.stage = RuneAuthoringStage(9); },
       {"20 09", R"({"stage":9})", R"(RuneAuthoringState {stage: "9"})"}},
      {"countdown negative zero",
       [](RuneAuthoringState& s) { s.countdown_seconds = -0.0; },
       {"", "{}", "RuneAuthoringState {}"}},
  };
  ExpectFormsTable(cases);
  EXPECT_EQ(FromJson<RuneAuthoringState>(R"({"steamId":9007199254740993})").steam_id,
            (1ull << 53) + 1);
  RuneAuthoringState no_route, route;
  route.route.emplace();
  EXPECT_FALSE(no_route.EqualVT(route));
  // The binary reader merges two routes; JSON replaces the route, and null removes it.
  RuneAuthoringState merged = FromHex<RuneAuthoringState>("2A 03 0A 01 61 2A 03 12 01 62");
  EXPECT_EQ(merged.route->slug, "a");
  EXPECT_EQ(merged.route->title, "b");
  ASSERT_FALSE(merged.UnmarshalJSON(R"({"route":{"title":"c"}})"));
  EXPECT_EQ(merged.route->slug, "");
  ASSERT_FALSE(merged.UnmarshalJSON(R"({"route":null})"));
  EXPECT_FALSE(merged.route);
  RuneAuthoringState nan;
  nan.countdown_seconds = NAN;
  EXPECT_EQ(*nan.MarshalJSON(), R"({"countdownSeconds":"NaN"})");
  EXPECT_EQ(FromJson<RuneAuthoringState>(R"({"hero_id":3})").hero_id, 3u);
  EXPECT_EQ(FromJson<RuneAuthoringState>(R"({"heroId":3,"countdown_seconds":2})").countdown_seconds,
            2);

  RuneAuthoringDraftSummary draft;
  draft.difficulty = route::ROUTE_DIFFICULTY_INTERMEDIATE;
  ExpectForms(draft,
              {"18 02", R"({"difficulty":2})",
               R"(RuneAuthoringDraftSummary {difficulty: "ROUTE_DIFFICULTY_INTERMEDIATE"})"});
  EXPECT_EQ(
      FromJson<RuneAuthoringDraftSummary>(R"({"difficulty":"ROUTE_DIFFICULTY_EXPERT"})").difficulty,
      3);
  EXPECT_EQ(JsonError<RuneAuthoringDraftSummary>(R"({"difficulty":"HARD"})"),
            R"(unmarshal error: unknown value for enum: "HARD")");
}

}  // namespace
}  // namespace mods::native::src::recording
