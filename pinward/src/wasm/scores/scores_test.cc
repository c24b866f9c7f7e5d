// Forms of the score board records: presence of the bounds, packed windows, enumerations out of
// range, unknown fields, both JSON spellings of the team size, and equality of absent entries.
#include <gtest/gtest.h>

#include "pinward/src/wasm/scores/scores.pb.h"
#include "proto/testing/forms.h"

namespace pinward::src::wasm::scores {
namespace {

using namespace proto::testing;  // the record form checks

TEST(Board, Forms) {
  const FormCase<Board> cases[] = {
      {"empty", [](Board&) {}, {"", "{}", "Board {}"}},
      {"lowest 0 is present", [](Board& b) { b.lowest = 0; },
       {"50 00", R"({"lowest":"0"})", "Board {lowest: 0}"}},
      {"packed windows", [](Board& b) { b.windows = {WINDOW_DAY, WINDOW_WEEK}; },
       {"42 02 02 03", R"({"windows":["WINDOW_DAY","WINDOW_WEEK"]})",
        "Board {windows: [WINDOW_DAY, WINDOW_WEEK]}"}},
      {"unit -1 takes ten varint bytes", [](Board& b) { b.unit = Board_Unit(-1); },
       {"18 FF FF FF FF FF FF FF FF FF 01", R"({"unit":"-1"})", "Board {unit: -1}"}},
      {"keep without a name prints its number", [](Board& b) { b.keep = Board_Keep(9); },
       {"28 09", R"({"keep":"9"})", "Board {keep: 9}"}},
      {"absent partition", [](Board& b) { b.partitions.emplace_back(); },
       {"3A 00", R"({"partitions":[null]})", "Board {partitions: [Partition {}]}"}},
      {"every member",
       [](Board& b) {
         b.name = "laps";
         b.label = "L\"";
         b.unit = Board::UNIT_MILLISECONDS;
         b.order = Board::ORDER_ASCENDING;
         b.keep = Board::KEEP_BEST;
         b.rating = Board::RATING_ELO;
         auto& p = b.partitions.emplace_back().get_or_create();
         p.name = "map";
         p.values = {"a", "b"};
         b.tier = TIER_HOSTED;
         b.highest = -3;
         b.version = 2;
         b.hud = HUD_END_CARD;
         b.team_size = 3;
       },
       {"0A 04 6C 61 70 73 12 02 4C 22 18 02 20 02 28 01 30 01 3A 0B 0A 03 6D 61 70 12 01 61 12 "
        "01 62 48 01 58 FD FF FF FF FF FF FF FF FF 01 60 02 68 01 70 03",
        R"({"name":"laps","label":"L\"","unit":"UNIT_MILLISECONDS","order":"ORDER_ASCENDING",)"
        R"("keep":"KEEP_BEST","rating":"RATING_ELO","partitions":[{"name":"map","values":["a","b"]}],)"
        R"("tier":"TIER_HOSTED","highest":"-3","version":2,"hud":"HUD_END_CARD","teamSize":3})",
        R"(Board {name: "laps" label: "L\"" unit: UNIT_MILLISECONDS order: ORDER_ASCENDING )"
        R"(keep: KEEP_BEST rating: RATING_ELO partitions: [Partition {name: "map" values: ["a", "b"]}] )"
        R"(tier: TIER_HOSTED highest: -3 version: 2 hud: HUD_END_CARD team_size: 3})"}},
  };
  ExpectFormsTable(cases);
}

TEST(Board, Reading) {
  // Unpacked windows, and mixed with a packed run, read as the packed list.
  Board packed;
  packed.windows = {WINDOW_DAY, WINDOW_WEEK};
  EXPECT_TRUE(FromHex<Board>("40 02 40 03").EqualVT(packed));
  EXPECT_TRUE(FromHex<Board>("40 02 42 01 03").EqualVT(packed));
  // An unknown field 20 comes back after field 14.
  Board unknown = FromHex<Board>("A2 01 01 7A 70 01");
  EXPECT_EQ(unknown.team_size, 1u);
  EXPECT_EQ(Hex(unknown.MarshalVT()), "70 01 A2 01 01 7A");
  // Both spellings of the team size read alike; the writer uses the JSON name.
  EXPECT_EQ(FromJson<Board>(R"({"team_size":3})").team_size, 3u);
  EXPECT_EQ(FromJson<Board>(R"({"teamSize":3})").team_size, 3u);
  // Nulls: absent bounds, an emptied list, a missing partition, enumeration 0.
  Board nulls = FromJson<Board>(
      R"({"lowest":null,"windows":null,"partitions":[null],"unit":null,"tier":"2","hud":1})");
  EXPECT_FALSE(nulls.lowest.has_value());
  ASSERT_EQ(nulls.partitions.size(), 1u);
  EXPECT_FALSE(nulls.partitions[0]);
  EXPECT_EQ(nulls.tier, TIER_ADMITTED);
  EXPECT_EQ(nulls.hud, HUD_END_CARD);

  struct Case {
    const char* hex;
    const char* error;
  } errors[] = {
      {"0C", "proto: Board: wiretype end group for non-group"},
      {"00", "proto: Board: illegal tag 0 (wire type 0)"},
      {"72 00", "proto: wrong wireType = 2 for field TeamSize"},
      {"51 00 00 00 00 00 00 00 00", "proto: wrong wireType = 1 for field Lowest"},
      {"3A 02 0A 05", "unexpected EOF"},
      {"3A 02 10 00", "proto: wrong wireType = 0 for field Values"},
      {"3A 01 00", "proto: Partition: illegal tag 0 (wire type 0)"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(BinaryError<Board>(c.hex), c.error);
  }
  EXPECT_EQ(JsonError<Board>(R"({"window":1,"windows":["WINDOW_YEAR"]})"),
            "unmarshal error: could not read Window enum: unknown value for enum: \"WINDOW_YEAR\"");
  EXPECT_EQ(JsonError<Board>(R"({"keep":"KEEP"})"),
            "unmarshal error: could not read Keep enum: unknown value for enum: \"KEEP\"");
  Board discard;
  EXPECT_FALSE(discard.UnmarshalJSON(R"({"keep":"KEEP"})",
                                     proto::runtime::JsonReadOptions{.discard_unknown_enums = true}));
  EXPECT_EQ(discard.keep, Board::KEEP_UNKNOWN);
}

TEST(Board, Equality) {
  Board missing, empty;
  missing.partitions.emplace_back();
  empty.partitions.emplace_back().emplace();
  EXPECT_TRUE(missing.EqualVT(empty));
  Board absent, zero;
  zero.highest = 0;
  EXPECT_FALSE(absent.EqualVT(zero));
  Board copy = zero.CloneVT();
  EXPECT_TRUE(copy.EqualVT(zero));
  EXPECT_TRUE(missing.CloneVT().EqualVT(missing));
  EXPECT_FALSE(missing.CloneVT().partitions[0]);
}

TEST(Enumerations, Codecs) {
  EXPECT_EQ(String(WINDOW_ALL_TIME), "WINDOW_ALL_TIME");
  EXPECT_EQ(String(Board::RATING_GLICKO2), "RATING_GLICKO2");
  EXPECT_EQ(String(Tier(7)), "7");
  Hud hud{};
  EXPECT_FALSE(UnmarshalText("HUD_END_CARD", &hud));
  EXPECT_EQ(hud, HUD_END_CARD);
  EXPECT_FALSE(UnmarshalText("12", &hud));
  EXPECT_EQ(hud, Hud(12));
  EXPECT_TRUE(UnmarshalText("HUD_NONE", &hud));
  EXPECT_TRUE(UnmarshalText("4294967296", &hud));
}

}  // namespace
}  // namespace pinward::src::wasm::scores
