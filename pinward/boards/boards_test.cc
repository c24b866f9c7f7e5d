// The declaration rules of boards and metrics, and the shapes of slugs and setting names.
#include <gtest/gtest.h>

#include "pinward/boards/boards.h"
#include "pinward/check/check.h"
#include "pinward/metrics/metrics.h"
#include "pinward/settings/settings.h"

namespace pinward::boards {
namespace {

namespace scores = src::wasm::scores;
using src::wasm::ModManifest;
using src::wasm::metrics::Metric;

scores::Board Good(std::string name) {
  scores::Board b;
  b.name = std::move(name);
  b.unit = scores::Board::UNIT_NUMBER;
  b.order = scores::Board::ORDER_DESCENDING;
  b.keep = scores::Board::KEEP_BEST;
  return b;
}

std::string Fault(const scores::Board& b) { return validate(&b).Message(); }

TEST(Boards, OneBoard) {
  struct Case {
    const char* name;
    void (*set)(scores::Board&);
    const char* fault;  // "" when the board passes
  } cases[] = {
      {"valid", [](scores::Board&) {}, ""},
      {"64-character name", [](scores::Board& b) { b.name = std::string(64, 'a'); }, ""},
      {"inner dots", [](scores::Board& b) { b.name = "_a.b.c"; }, ""},
      {"65-character name", [](scores::Board& b) { b.name = std::string(65, 'a'); },
       "name must be up to 64"},
      {"leading digit", [](scores::Board& b) { b.name = "1a"; }, "name must be up to 64"},
      {"leading dot", [](scores::Board& b) { b.name = ".a"; }, "name must be up to 64"},
      {"trailing line break", [](scores::Board& b) { b.name = "a\n"; },
       R"(board "a\n" name must be up to 64 letters, digits, underscores and dots, starting with a letter or underscore)"},
      {"unit unset", [](scores::Board& b) { b.unit = {}; },
       "board \"b\" unit must be UNIT_NUMBER or UNIT_MILLISECONDS"},
      {"order unset", [](scores::Board& b) { b.order = {}; },
       "board \"b\" order must be ORDER_DESCENDING or ORDER_ASCENDING"},
      {"keep unset", [](scores::Board& b) { b.keep = {}; },
       "board \"b\" keep must be KEEP_BEST, KEEP_SUM, KEEP_COUNT, KEEP_LATEST or KEEP_RATING"},
      {"sum with a rating",
       [](scores::Board& b) {
         b.keep = scores::Board::KEEP_SUM;
         b.rating = scores::Board::RATING_ELO;
       },
       "board \"b\" names a rating, which only KEEP_RATING takes"},
      {"rating without a system", [](scores::Board& b) { b.keep = scores::Board::KEEP_RATING; },
       "board \"b\" rating must be RATING_ELO or RATING_GLICKO2"},
      {"rating ascending",
       [](scores::Board& b) {
         b.keep = scores::Board::KEEP_RATING;
         b.rating = scores::Board::RATING_GLICKO2;
         b.order = scores::Board::ORDER_ASCENDING;
       },
       "board \"b\" ranks a rating, which must be ORDER_DESCENDING"},
      {"rating of teams",
       [](scores::Board& b) {
         b.keep = scores::Board::KEEP_RATING;
         b.rating = scores::Board::RATING_GLICKO2;
         b.team_size = 2;
       },
       "board \"b\" ranks teams, which keep no rating"},
      {"rating of one",
       [](scores::Board& b) {
         b.keep = scores::Board::KEEP_RATING;
         b.rating = scores::Board::RATING_ELO;
         b.team_size = 1;
       },
       ""},
      {"equal bounds", [](scores::Board& b) { b.lowest = b.highest = 5; }, ""},
      {"highest alone", [](scores::Board& b) { b.highest = -3; }, ""},
      {"bounds crossed",
       [](scores::Board& b) {
         b.lowest = 5;
         b.highest = 4;
       },
       "board \"b\" lowest is above its highest"},
      {"team of 4", [](scores::Board& b) { b.team_size = 4; }, ""},
      {"team of 5", [](scores::Board& b) { b.team_size = 5; }, "board \"b\" teamSize must be 4 or less"},
      {"window twice", [](scores::Board& b) { b.windows = {scores::WINDOW_DAY, scores::WINDOW_DAY}; },
       "board \"b\" lists window WINDOW_DAY twice"},
      {"window unknown", [](scores::Board& b) { b.windows = {scores::WINDOW_UNKNOWN}; },
       "board \"b\" window must be WINDOW_ALL_TIME, WINDOW_DAY or WINDOW_WEEK"},
      {"tier 4", [](scores::Board& b) { b.tier = scores::Tier(4); },
       "board \"b\" tier must be TIER_HOSTED, TIER_ADMITTED or TIER_DEDICATED"},
      {"hud 2", [](scores::Board& b) { b.hud = scores::Hud(2); },
       "board \"b\" hud must be HUD_END_CARD or unset"},
      {"five partitions",
       [](scores::Board& b) {
         for (const char* n : {"a", "b", "c", "d", "e"}) b.partitions.emplace_back().get_or_create().name = n;
       },
       "board \"b\" declares more than 4 partitions"},
      {"missing partition", [](scores::Board& b) { b.partitions.emplace_back(); },
       "board \"b\" partition \"\" name must be up to 32 letters, digits, underscores and dots, "
       "starting with a letter or underscore"},
      {"partition twice",
       [](scores::Board& b) {
         b.partitions.emplace_back().get_or_create().name = "p";
         b.partitions.emplace_back().get_or_create().name = "p";
       },
       "board \"b\" declares partition \"p\" twice"},
      {"value of 64",
       [](scores::Board& b) {
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "p";
         p.values = {std::string(64, 'v')};
       },
       ""},
      {"value of 65",
       [](scores::Board& b) {
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "p";
         p.values = {std::string(65, 'v')};
       },
       "must be a short word"},
      {"empty value",
       [](scores::Board& b) {
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "p";
         p.values = {""};
       },
       "board \"b\" partition \"p\" value \"\" must be a short word"},
      {"value twice",
       [](scores::Board& b) {
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "p";
         p.values = {"x-1", "x-1"};
       },
       "board \"b\" partition \"p\" lists value \"x-1\" twice"},
      {"257 values",
       [](scores::Board& b) {
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "p";
         for (int i = 0; i < 257; i++) p.values.push_back("v" + std::to_string(i));
       },
       "board \"b\" partition \"p\" lists more than 256 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scores::Board b = Good("b");
    c.set(b);
    std::string fault = Fault(b);
    if (*c.fault == 0) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
  }
  EXPECT_EQ(validate(nullptr).Message(),
            "board \"\" name must be up to 64 letters, digits, underscores and dots, starting "
            "with a letter or underscore");
}

TEST(Boards, List) {
  EXPECT_FALSE(Validate(nullptr));
  ModManifest m;
  for (int i = 0; i < 32; i++) m.boards.emplace_back(Good("b" + std::to_string(i)));
  EXPECT_FALSE(Validate(&m));
  m.boards.emplace_back();  // a 33rd board, invalid itself, is never looked at
  EXPECT_EQ(Validate(&m).Message(), "mod.json declares more than 32 boards");

  ModManifest twice;
  twice.boards.emplace_back(Good("same"));
  twice.boards.emplace_back(Good("same"));
  EXPECT_EQ(Validate(&twice).Message(), "mod.json declares board \"same\" twice");
  twice.boards[1]->unit = {};
  EXPECT_EQ(Validate(&twice).Message(),
            "board \"same\" unit must be UNIT_NUMBER or UNIT_MILLISECONDS");
}

TEST(Metrics, Rules) {
  auto fault = [](void (*set)(Metric&)) {
    Metric m;
    m.name = "m";
    m.kind = Metric::KIND_SUM;
    set(m);
    return metrics::validate(&m).Message();
  };
  EXPECT_EQ(fault([](Metric&) {}), "");
  EXPECT_EQ(fault([](Metric& m) { m.kind = Metric::KIND_UNKNOWN; }),
            "metric \"m\" kind must be KIND_COUNT, KIND_SUM or KIND_MAX");
  EXPECT_EQ(fault([](Metric& m) { m.name = "9"; }),
            "metric \"9\" name must be up to 64 letters, digits, underscores and dots, starting "
            "with a letter or underscore");
  EXPECT_EQ(fault([](Metric& m) {
              for (int i = 0; i < 64; i++) m.labels.push_back("l" + std::to_string(i));
            }),
            "");
  EXPECT_EQ(fault([](Metric& m) {
              for (int i = 0; i < 65; i++) m.labels.push_back("l" + std::to_string(i));
            }),
            "metric \"m\" lists more than 64 labels");
  EXPECT_EQ(fault([](Metric& m) { m.labels = {std::string(33, 'l')}; }),
            "metric \"m\" label \"" + std::string(33, 'l') + "\" must be a short word");
  EXPECT_EQ(fault([](Metric& m) { m.labels = {"a", "a"}; }), "metric \"m\" lists label \"a\" twice");

  ModManifest list;
  for (int i = 0; i < 33; i++) list.metrics.emplace_back();
  EXPECT_EQ(metrics::Validate(&list).Message(), "mod.json declares more than 32 metrics");
  ModManifest twice;
  for (int i = 0; i < 2; i++) {
    auto& m = twice.metrics.emplace_back().get_or_create();
    m.name = "x";
    m.kind = Metric::KIND_MAX;
  }
  EXPECT_EQ(metrics::Validate(&twice).Message(), "mod.json declares metric \"x\" twice");
}

TEST(Check, Slug) {
  for (const char* ok : {"a-b-c", "abc9"}) EXPECT_FALSE(check::Slug(ok)) << ok;
  for (const char* bad : {"a--b", "-a", "a-", "aB", "a_b", ""}) EXPECT_TRUE(check::Slug(bad)) << bad;
  EXPECT_EQ(check::Slug("A").Message(),
            "the slug \"A\" must be lowercase letters, digits and single hyphens");
  EXPECT_TRUE(RE2::FullMatch("my-mod-1.2.0+b", check::SlugVersionPattern()));
  EXPECT_FALSE(RE2::FullMatch("0123abcd\n", check::Hex8Pattern()));
  EXPECT_TRUE(RE2::FullMatch("_key9", settings::KeyPattern()));
  EXPECT_FALSE(RE2::FullMatch("a.b", settings::KeyPattern()));
  EXPECT_TRUE(RE2::FullMatch("a.b-c", settings::WordPattern()));
}

}  // namespace
}  // namespace pinward::boards
