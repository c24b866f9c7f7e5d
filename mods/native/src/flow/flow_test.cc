// Forms of the flow combo records.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/flow/flow.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::flow {
namespace {

using namespace proto::testing;  // the record form checks

TEST(FlowCombo, Forms) {
  const FormCase<FlowCombo> cases[] = {
      {"empty", [](FlowCombo&) {}, {"", "{}", "FlowCombo {}"}},
      {"packed doubles",
       [](FlowCombo& c) {
         c.top_chain_scores = {1.5, 2.5};
       },
       {"62 10 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 04 40", R"({"topChainScores":[1.5,2.5]})",
        "FlowCombo {top_chain_scores: [1.5, 2.5]}"}},
      {"speed ratio",
       [](FlowCombo& c) { c.speed_ratio = 1; },
       {"81 01 00 00 00 00 00 00 F0 3F", R"({"speedRatio":1})", "FlowCombo {speed_ratio: 1}"}},
      {"warning",
       [](FlowCombo& c) { c.warning = true; },
       {"98 01 01", R"({"warning":true})", "FlowCombo {warning: true}"}},
      {"gaps found",
       [](FlowCombo& c) { c.gaps_found = 300; },
       {"A8 01 AC 02", R"({"gapsFound":300})", "FlowCombo {gaps_found: 300}"}},
      {"one empty goal",
       [](FlowCombo& c) { c.goals.emplace_back(FlowGoal()); },
       {"92 02 00", R"({"goals":[{}]})", "FlowCombo {goals: [FlowGoal {}]}"}},
      {"board with an absent middle",
       [](FlowCombo& c) {
         c.board.emplace_back(FlowBoardEntry()).get_or_create().you = true;
         c.board.emplace_back();
         c.board.emplace_back(FlowBoardEntry());
       },
       {"EA 01 02 18 01 EA 01 00 EA 01 00", R"({"board":[{"you":true},null,{}]})",
        "FlowCombo {board: [FlowBoardEntry {you: true}, FlowBoardEntry {}, FlowBoardEntry {}]}"}},
      {"empty puzzle",
       [](FlowCombo& c) { c.puzzle.emplace(); },
       {"FA 01 00", R"({"puzzle":{}})", "FlowCombo {puzzle: FlowPuzzle {}}"}},
      {"meter negative zero", [](FlowCombo& c) { c.meter = -0.0; }, {"", "{}", "FlowCombo {}"}},
  };
  ExpectFormsTable(cases);
  PlayerFlowCombo player;
  player.flow_combo.emplace();
  ExpectForms(player,
              {"1A 00", R"({"flowCombo":{}})", "PlayerFlowCombo {flow_combo: FlowCombo {}}"});
  player.client_slot = -1;
  EXPECT_EQ(Hex(player.MarshalVT()), "10 FF FF FF FF FF FF FF FF FF 01 1A 00");
  EXPECT_EQ(player.String(), "PlayerFlowCombo {client_slot: -1 flow_combo: FlowCombo {}}");

  // Single values and packed runs of one list mix, in the order read.
  EXPECT_EQ(FromHex<FlowCombo>("62 08 00 00 00 00 00 00 F8 3F 61 00 00 00 00 00 00 04 40")
                .top_chain_scores,
            (std::vector<double>{1.5, 2.5}));
  // Number 11 is not assigned: kept and written after all other fields.
  FlowCombo unknown = FromHex<FlowCombo>("58 05 10 01");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "10 01 58 05");
  FlowCombo nan;
  nan.meter = NAN;
  EXPECT_EQ(Hex(nan.MarshalVT()), "91 01 00 00 00 00 00 00 F8 7F");
  EXPECT_TRUE(nan.EqualVT(nan));
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  FlowCombo no_puzzle, puzzle;
  puzzle.puzzle.emplace();
  EXPECT_FALSE(no_puzzle.EqualVT(puzzle));

  FlowCombo json = FromJson<FlowCombo>(
      R"({"topChainScores":[1],"top_chain_scores":[2],"board":[{}],"board":[{},{}],"SpeedRatio":3})");
  EXPECT_EQ(json.top_chain_scores, (std::vector<double>{2}));
  EXPECT_EQ(json.board.size(), 3u);
  EXPECT_EQ(json.speed_ratio, 0);
  FlowCombo goals;
  goals.goals.resize(2);
  ASSERT_FALSE(goals.UnmarshalJSON(R"({"goals":[{"done":true}]})"));
  EXPECT_EQ(goals.goals.size(), 3u);
  EXPECT_TRUE(goals.goals[2]->done);
}

TEST(FlowChainReceipt, Forms) {
  const FormCase<FlowChainReceipt> cases[] = {
      {"empty", [](FlowChainReceipt&) {}, {"", "{}", "FlowChainReceipt {}"}},
      {"end",
       [](FlowChainReceipt& r) { r.end = FLOW_CHAIN_END_RETRY; },
       {"48 0B", R"({"end":11})", R"(FlowChainReceipt {end: "FLOW_CHAIN_END_RETRY"})"}},
      {"run -1",
       [](FlowChainReceipt& r) { r.run = FlowChainRun(-1); },
       {"58 FF FF FF FF FF FF FF FF FF 01", R"({"run":-1})", R"(FlowChainReceipt {run: "-1"})"}},
      {"empty earlier",
       [](FlowChainReceipt& r) { r.earlier.emplace(); },
       {"42 00", R"({"earlier":{}})", "FlowChainReceipt {earlier: FlowReceiptEarlier {}}"}},
      {"rows with an absent middle",
       [](FlowChainReceipt& r) {
         r.rows.resize(3);
         r.rows[0].emplace();
         r.rows[2].emplace();
       },
       {"3A 00 3A 00 3A 00", R"({"rows":[{},null,{}]})", nullptr}},
      {"goals met",
       [](FlowChainReceipt& r) {
         r.goals_met = {"", "x"};
       },
       {"62 00 62 01 78", R"({"goalsMet":["","x"]})",
        R"(FlowChainReceipt {goals_met: ["", "x"]})"}},
      {"unnamed end",
       [](FlowChainReceipt& r) { r.end = FlowChainEnd(12); },
       {"48 0C", R"({"end":12})", R"(FlowChainReceipt {end: "12"})"}},
  };
  ExpectFormsTable(cases);
  FlowChainReceipt named;
  named.end = FLOW_CHAIN_END_RETRY;
  EXPECT_EQ(JsonNames(named), R"({"end":"FLOW_CHAIN_END_RETRY"})");
  named.end = FlowChainEnd(12);
  EXPECT_EQ(JsonNames(named), R"({"end":"12"})");
  named.end = FlowChainEnd(0);
  named.run = FlowChainRun(-1);
  EXPECT_EQ(JsonNames(named), R"({"run":"-1"})");
  FlowReceiptEarlier earlier;
  earlier.rows = 3;
  EXPECT_EQ(Hex(earlier.MarshalVT()), "08 03");
  FlowCallout callout;
  callout.sequence = 300;
  ExpectForms(callout, {"08 AC 02", R"({"sequence":"300"})", "FlowCallout {sequence: 300}"});
  FlowChainReceipt json = FromJson<FlowChainReceipt>(
      R"({"goalsMet":["a"],"goals_met":["b"],"rows":[{}],"rows":[{}],"PeakMultiplier":1})");
  EXPECT_EQ(json.goals_met, (std::vector<std::string>{"b"}));
  EXPECT_EQ(json.rows.size(), 2u);
}

TEST(FlowPuzzle, Forms) {
  const FormCase<FlowPuzzle> cases[] = {
      {"empty", [](FlowPuzzle&) {}, {"", "{}", "FlowPuzzle {}"}},
      {"best seconds present at 0",
       [](FlowPuzzle& p) { p.best_seconds = 0; },
       {"51 00 00 00 00 00 00 00 00", R"({"bestSeconds":0})", "FlowPuzzle {best_seconds: 0}"}},
      {"time limit at -0",
       [](FlowPuzzle& p) { p.time_limit_seconds = -0.0; },
       {"61 00 00 00 00 00 00 00 80", R"({"timeLimitSeconds":-0})",
        "FlowPuzzle {time_limit_seconds: -0}"}},
      {"number",
       [](FlowPuzzle& p) { p.number = 300; },
       {"08 AC 02", R"({"number":300})", "FlowPuzzle {number: 300}"}},
      {"escaped",
       [](FlowPuzzle& p) { p.escaped = 1; },
       {"58 01", R"({"escaped":1})", "FlowPuzzle {escaped: 1}"}},
      {"stage",
       [](FlowPuzzle& p) { p.stage = FLOW_PUZZLE_STAGE_RUNNING; },
       {"30 02", R"({"stage":2})", R"(FlowPuzzle {stage: "FLOW_PUZZLE_STAGE_RUNNING"})"}},
      {"difficulty -1",
       [](FlowPuzzle& p) { p.difficulty = route::RouteDifficulty(-1); },
       {"20 FF FF FF FF FF FF FF FF FF 01", R"({"difficulty":-1})",
        R"(FlowPuzzle {difficulty: "-1"})"}},
      {"techniques with an absent entry",
       [](FlowPuzzle& p) {
         p.techniques.emplace_back(FlowPuzzleTechnique()).get_or_create().label = "a";
         p.techniques.emplace_back();
       },
       {"72 03 0A 01 61 72 00", R"({"techniques":[{"label":"a"},null]})",
        R"(FlowPuzzle {techniques: [FlowPuzzleTechnique {label: "a"}, FlowPuzzleTechnique {}]})"}},
  };
  ExpectFormsTable(cases);
  FlowPuzzle stage;
  stage.stage = FLOW_PUZZLE_STAGE_RUNNING;
  EXPECT_EQ(JsonNames(stage), R"({"stage":"FLOW_PUZZLE_STAGE_RUNNING"})");
  EXPECT_EQ(String(FlowPuzzleStage(7)), "7");
  FlowPuzzle best, none;
  best.best_seconds = 0;
  EXPECT_FALSE(best.EqualVT(none));
  FlowPuzzleTechnique done;
  done.done = true;
  EXPECT_EQ(Hex(done.MarshalVT()), "10 01");
  EXPECT_FALSE(
      FromJson<FlowPuzzle>(R"({"bestSeconds":null,"BestSeconds":1})").best_seconds.has_value());
  EXPECT_EQ(FromJson<FlowPuzzle>(R"({"time_limit_seconds":0})").time_limit_seconds, 0);
  EXPECT_EQ(FromJson<FlowPuzzle>(R"({"techniques":[{}],"techniques":[{}]})").techniques.size(), 2u);
  EXPECT_TRUE(FromJson<FlowPuzzle>(R"({"techniques":[{}],"techniques":null})").techniques.empty());
}

TEST(FlowReadouts, Forms) {
  for (std::string text :
       {FlowGoal().String(), FlowBoardEntry().String(), FlowStrafe().String(), FlowPose().String()})
    EXPECT_TRUE(text.ends_with(" {}")) << text;
  FlowGoal goal;
  goal.done = true;
  ExpectForms(goal, {"10 01", R"({"done":true})", "FlowGoal {done: true}"});
  FlowBoardEntry points;
  points.points = 1;
  EXPECT_EQ(Hex(points.MarshalVT()), "11 00 00 00 00 00 00 F0 3F");
  FlowStrafe strafe;
  strafe.steering = true;
  EXPECT_EQ(Hex(strafe.MarshalVT()), "08 01");
  FlowStrafe angle;
  angle.angle_degrees = 1;
  EXPECT_EQ(Hex(angle.MarshalVT()), "15 00 00 80 3F");
  FlowStrafe share;
  share.window_share = 0.1f;
  ExpectForms(share,
              {"2D CD CC CC 3D", R"({"windowShare":0.1})", "FlowStrafe {window_share: 0.1}"});
  FlowStrafe nan;
  nan.gain_units_s = NAN;
  EXPECT_EQ(Hex(nan.MarshalVT()), "25 00 00 C0 7F");
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  FlowPose pose;
  pose.position.emplace();
  ExpectForms(pose, {"0A 00", R"({"position":{}})", "FlowPose {position: Vec3 {}}"});
  EXPECT_FALSE(pose.EqualVT(FlowPose()));
  pose.position->x = 1;
  EXPECT_EQ(Hex(pose.MarshalVT()), "0A 09 09 00 00 00 00 00 00 F0 3F");
  FlowPose merged =
      FromHex<FlowPose>("0A 09 09 00 00 00 00 00 00 F0 3F 0A 09 11 00 00 00 00 00 00 00 40");
  EXPECT_EQ(merged.position->x, 1);
  EXPECT_EQ(merged.position->y, 2);
  FlowPose replaced = FromJson<FlowPose>(R"({"position":{"x":1},"position":{"y":2}})");
  EXPECT_EQ(replaced.position->x, 0);
  EXPECT_EQ(replaced.position->y, 2);
  EXPECT_FALSE(FromJson<FlowPose>(R"({"angles":null})").angles);
  EXPECT_EQ(FromJson<FlowStrafe>(R"({"gain_units_s":1.5,"GainUnitsS":2})").gain_units_s, 1.5);
}

}  // namespace
}  // namespace mods::native::src::flow
