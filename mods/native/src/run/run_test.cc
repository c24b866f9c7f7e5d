// Forms of the course run records, and the rules their whole family shares.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/run/run.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::run {
namespace {

using namespace proto::testing;  // the record form checks

TEST(CourseProgress, Forms) {
  const proto::testing::FormCase<CourseProgress> cases[] = {
      {"empty", [](CourseProgress&) {}, {"", "{}", "CourseProgress {}"}},
      {"revision and index",
       [](CourseProgress& p) {
         p.revision = "r";
         p.puzzle_index = 2;
       },
       {"0A 01 72 10 02", R"({"revision":"r","puzzleIndex":2})",
        R"(CourseProgress {revision: "r" puzzle_index: 2})"}},
      {"present zero budget",
       [](CourseProgress& p) { p.stamina_budget = 0; },
       {"21 00 00 00 00 00 00 00 00", R"({"staminaBudget":0})",
        "CourseProgress {stamina_budget: 0}"}},
      {"present negative zero budget",
       [](CourseProgress& p) { p.stamina_budget = -0.0; },
       {"21 00 00 00 00 00 00 00 80", R"({"staminaBudget":-0})",
        "CourseProgress {stamina_budget: -0}"}},
      {"plain negative zero is left out",
       [](CourseProgress& p) { p.stamina_spent = -0.0; },
       {"", "{}", "CourseProgress {}"}},
      {"failure reason takes two key bytes and comes last",
       [](CourseProgress& p) {
         p.failure_reason = "x";
         p.revision = "r";
       },
       {"0A 01 72 82 01 01 78", R"({"revision":"r","failureReason":"x"})",
        R"(CourseProgress {revision: "r" failure_reason: "x"})"}},
      {"absent puzzle element",
       [](CourseProgress& p) { p.puzzles.emplace_back(); },
       {"42 00", R"({"puzzles":[null]})", "CourseProgress {puzzles: [PuzzleResult {}]}"}},
      {"present empty active puzzle",
       [](CourseProgress& p) { p.active_puzzle.emplace(); },
       {"6A 00", R"({"activePuzzle":{}})", "CourseProgress {active_puzzle: StaminaPuzzle {}}"}},
      {"preparation named and unnamed",
       [](CourseProgress& p) { p.preparation = COURSE_PREPARATION_READY; },
       {"60 03", R"({"preparation":3})",
        R"(CourseProgress {preparation: "COURSE_PREPARATION_READY"})"}},
      {"unnamed preparation",
       [](CourseProgress& p) { p.preparation = static_cast<CoursePreparation>(7); },
       {"60 07", R"({"preparation":7})", R"(CourseProgress {preparation: "7"})"}},
      {"negative index takes ten bytes",
       [](CourseProgress& p) { p.puzzle_index = -1; },
       {"10 FF FF FF FF FF FF FF FF FF 01", R"({"puzzleIndex":-1})",
        "CourseProgress {puzzle_index: -1}"}},
      {"large and small doubles",
       [](CourseProgress& p) {
         p.stamina_spent = 1e6;
         p.efficiency_score = 1.5e-7;
       },
       {nullptr, R"({"staminaSpent":1000000,"efficiencyScore":0.00000015})",
        "CourseProgress {stamina_spent: 1e+06 efficiency_score: 1.5e-07}"}},
      {"string escapes",
       [](CourseProgress& p) { p.revision = "a\n\""; },
       {nullptr, R"({"revision":"a\n\""})", R"(CourseProgress {revision: "a\n\""})"}},
  };
  proto::testing::ExpectFormsTable(cases);
}

TEST(PuzzleResult, FormsAndFloatEquality) {
  PuzzleResult r;
  r.puzzle_index = 1;
  r.seconds = 12.25;
  r.passed = true;
  ExpectForms(r, {"08 01 11 00 00 00 00 00 80 28 40 28 01",
                  R"({"puzzleIndex":1,"seconds":12.25,"passed":true})",
                  "PuzzleResult {puzzle_index: 1 seconds: 12.25 passed: true}"});

  PuzzleResult nan;
  nan.seconds = NAN;
  ExpectForms(nan, {"11 00 00 00 00 00 00 F8 7F", R"({"seconds":"NaN"})",
                    "PuzzleResult {seconds: NaN}", /*round_trip=*/false});
  EXPECT_TRUE(nan.EqualVT(nan));
  EXPECT_FALSE(nan.CloneVT().EqualVT(nan));

  PuzzleResult neg, pos;
  neg.seconds = -0.0;
  EXPECT_TRUE(neg.EqualVT(pos));
}

TEST(CourseProgress, Presence) {
  CourseProgress zero, absent;
  zero.stamina_budget = 0;
  EXPECT_FALSE(zero.EqualVT(absent));
  CourseProgress decoded = proto::testing::FromHex<CourseProgress>("21 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(decoded.HasStaminaBudget());
  EXPECT_EQ(decoded.GetStaminaBudget(), 0);

  CourseProgress empty_puzzle, absent_puzzle, no_puzzle;
  empty_puzzle.active_puzzle.emplace();
  EXPECT_FALSE(empty_puzzle.EqualVT(no_puzzle));
  // In a list an absent element equals an empty one.
  absent_puzzle.puzzles.emplace_back();
  CourseProgress empty_element;
  empty_element.puzzles.emplace_back(PuzzleResult());
  EXPECT_TRUE(absent_puzzle.EqualVT(empty_element));
  EXPECT_EQ(absent_puzzle.MarshalVT(), empty_element.MarshalVT());
}

TEST(CourseProgress, BinaryMergeAndUnknownFields) {
  CourseProgress three;
  for (int i = 0; i < 3; i++) three.puzzles.emplace_back(PuzzleResult());
  CourseProgress into;
  into.puzzles.resize(2);
  into.active_puzzle.emplace().title = "a";
  ASSERT_FALSE(into.UnmarshalVT(three.MarshalVT()));
  EXPECT_EQ(into.puzzles.size(), 5u);

  // A second encoding's nested record merges into the one held.
  CourseProgress p;
  p.active_puzzle.emplace().reference_seconds = 2;
  ASSERT_FALSE(into.UnmarshalVT(p.MarshalVT()));
  EXPECT_EQ(into.active_puzzle->title, "a");
  EXPECT_EQ(into.active_puzzle->reference_seconds, 2);

  // Field 99 (a varint) survives decoding and encoding, after the known fields.
  CourseProgress u = proto::testing::FromHex<CourseProgress>("98 06 05 10 02");
  EXPECT_EQ(proto::testing::Hex(u.MarshalVT()), "10 02 98 06 05");
  EXPECT_EQ(u.SizeVT(), 5u);
  EXPECT_TRUE(u.CloneVT().EqualVT(u));
  CourseProgress known;
  known.puzzle_index = 2;
  EXPECT_FALSE(u.EqualVT(known));
}

TEST(PuzzleResult, ReaderErrors) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"0C", "proto: PuzzleResult: wiretype end group for non-group"},
      {"08 01 0C", "proto: PuzzleResult: wiretype end group for non-group"},
      {"00", "proto: PuzzleResult: illegal tag 0 (wire type 0)"},
      {"F8 FF FF FF 7F 00", "proto: PuzzleResult: illegal tag -1 (wire type 0)"},
      {"0A 00", "proto: wrong wireType = 2 for field PuzzleIndex"},
      {"10 01", "proto: wrong wireType = 0 for field Seconds"},
      {"08", "unexpected EOF"},
      {"11 00 00", "unexpected EOF"},
      {"3A 05 01", "unexpected EOF"},
      {"08 FF FF FF FF FF FF FF FF FF 02", "proto: integer overflow"},
      {"3A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"3B 08 01 3C", ""},  // a group of an unknown field is skipped whole
      {"3E", "proto: illegal wireType 6"},
      {"3F", "proto: illegal wireType 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(BinaryError<PuzzleResult>(c.hex), c.want) << c.hex;
  // An error inside a nested record names the innermost record.
  EXPECT_EQ(BinaryError<CourseProgress>("42 01 00"),
            "proto: PuzzleResult: illegal tag 0 (wire type 0)");
}

TEST(CourseProgress, JsonReading) {
  CourseProgress p = FromJson<CourseProgress>(
      R"({"staminaBudget":null,"stamina_budget":1.5,"preparation":"COURSE_PREPARATION_READY",)"
      R"("puzzle_index":"1e1","Revision":"skipped","x":[1,{"y":null}]})");
  EXPECT_EQ(p.stamina_budget, 1.5);
  EXPECT_EQ(p.preparation, COURSE_PREPARATION_READY);
  EXPECT_EQ(p.puzzle_index, 10);
  EXPECT_EQ(p.revision, "");

  EXPECT_EQ(FromJson<CourseProgress>(R"({"preparation":"3"})").preparation, 3);
  EXPECT_EQ(FromJson<CourseProgress>(R"({"preparation":3})").preparation, 3);
  EXPECT_EQ(FromJson<CourseProgress>(R"({"puzzleIndex":1e2})").puzzle_index, 100);
  EXPECT_EQ(FromJson<CourseProgress>(R"({"staminaSpent":null})").stamina_spent, 0);
  EXPECT_FALSE(
      FromJson<CourseProgress>(R"({"staminaBudget":1,"staminaBudget":null})").HasStaminaBudget());

  // Lists of records append across keys; null empties them.
  CourseProgress lists =
      FromJson<CourseProgress>(R"({"puzzles":[{},null],"puzzles":[{"passed":true}]})");
  ASSERT_EQ(lists.puzzles.size(), 3u);
  EXPECT_FALSE(lists.puzzles[1]);
  EXPECT_TRUE(lists.puzzles[2]->passed);
  EXPECT_TRUE(FromJson<CourseProgress>(R"({"puzzles":[{}],"puzzles":null})").puzzles.empty());

  struct Case {
    const char* json;
    const char* want;
  } errors[] = {
      {R"({"preparation":"READY"})", R"(unmarshal error: unknown value for enum: "READY")"},
      {R"({"preparation":true})", "unmarshal error: invalid value type for enum: Bool"},
      {R"({"puzzleIndex":null})", "unmarshal error: invalid value type for int32: Null"},
      {R"({"puzzles":[{"seconds":[]}]})",
       R"(unmarshal error at path "puzzles": invalid value type for float64: Array)"},
  };
  for (const Case& c : errors) EXPECT_EQ(JsonError<CourseProgress>(c.json), c.want) << c.json;
  std::string fraction = JsonError<CourseProgress>(R"({"puzzleIndex":1.5})");
  EXPECT_TRUE(fraction.starts_with("unmarshal error: invalid value for int32: ")) << fraction;
  EXPECT_TRUE(fraction.ends_with("invalid syntax")) << fraction;
}

TEST(CoursePreparation, EnumForms) {
  EXPECT_EQ(String(COURSE_PREPARATION_SPEND), "COURSE_PREPARATION_SPEND");
  EXPECT_EQ(String(static_cast<CoursePreparation>(-3)), "-3");
  EXPECT_EQ(MarshalJSON(COURSE_PREPARATION_READY), "3");
  CoursePreparation v = COURSE_PREPARATION_SPEND;
  EXPECT_FALSE(UnmarshalText("COURSE_PREPARATION_RETURN", &v));
  EXPECT_EQ(v, COURSE_PREPARATION_RETURN);
  EXPECT_FALSE(UnmarshalText("9", &v));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(UnmarshalText("ready", &v));
  EXPECT_EQ(v, 9);
  EXPECT_FALSE(UnmarshalJSON("null", &v));
  EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace mods::native::src::run
