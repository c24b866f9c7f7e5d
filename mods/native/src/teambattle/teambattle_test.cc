// Forms of the team-battle records.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/teambattle/teambattle.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::teambattle {
namespace {

using namespace proto::testing;  // the record form checks

TEST(TeamBattleRecords, Forms) {
  const FormCase<BattleCombatCounters> counters[] = {
      {"empty", [](BattleCombatCounters&) {}, {"", "{}", "BattleCombatCounters {}"}},
      {"deaths -1",
       [](BattleCombatCounters& c) { c.deaths = -1; },
       {"28 FF FF FF FF FF FF FF FF FF 01", R"({"deaths":"-1"})",
        "BattleCombatCounters {deaths: -1}"}},
      {"kills",
       [](BattleCombatCounters& c) { c.kills = 300; },
       {"20 AC 02", R"({"kills":"300"})", "BattleCombatCounters {kills: 300}"}},
  };
  ExpectFormsTable(counters);
  const FormCase<TeamBattleDuelist> duelists[] = {
      {"empty", [](TeamBattleDuelist&) {}, {"", "{}", "TeamBattleDuelist {}"}},
      {"bot",
       [](TeamBattleDuelist& d) { d.bot = true; },
       {"28 01", R"({"bot":true})", "TeamBattleDuelist {bot: true}"}},
      {"ladder step",
       [](TeamBattleDuelist& d) { d.ladder_step = 2; },
       {"38 02", R"({"ladderStep":2})", "TeamBattleDuelist {ladder_step: 2}"}},
  };
  ExpectFormsTable(duelists);
  TeamBattleRoundResult round;
  round.winner = -1;
  ExpectForms(round, {"28 FF FF FF FF FF FF FF FF FF 01", R"({"winner":-1})",
                      "TeamBattleRoundResult {winner: -1}"});
  EXPECT_EQ(FromJson<TeamBattleRoundResult>(R"({"amber_frags":2,"amber":9})").amber_frags, 2u);
  EXPECT_EQ(FromJson<TeamBattleRoundResult>(R"({"amberFrags":2})").amber_frags, 2u);
  EXPECT_EQ(BinaryError<DuelAccuracy>("12 00"), "proto: wrong wireType = 2 for field Shots");

  CursedModeOption mode;
  mode.rules = TEAM_BATTLE_RULES_CURSED_ARENA_V1;
  ExpectForms(mode, {"08 07", R"({"rules":7})",
                     R"(CursedModeOption {rules: "TEAM_BATTLE_RULES_CURSED_ARENA_V1"})"});
  mode.rules = TeamBattleRules(3);
  ExpectForms(mode, {"08 03", R"({"rules":3})", R"(CursedModeOption {rules: "3"})"});
  EXPECT_EQ(JsonNames(mode), R"({"rules":"3"})");
  EXPECT_EQ(FromJson<CursedModeOption>(R"({"rules":"TEAM_BATTLE_RULES_MIRROR_V1"})").rules, 9);
  CursedModeOption kept;
  kept.rules = TEAM_BATTLE_RULES_CHAOS_V1;
  EXPECT_EQ(kept.UnmarshalJSON(R"({"rules":"MIRROR"})").Message(),
            R"(unmarshal error: unknown value for enum: "MIRROR")");
  EXPECT_EQ(kept.rules, TEAM_BATTLE_RULES_CHAOS_V1);
  CursedSettingOption setting;
  setting.current = true;
  setting.votes = 3;
  ExpectForms(setting, {"18 01 20 03", R"({"current":true,"votes":3})",
                        "CursedSettingOption {current: true votes: 3}"});
  ExpectForms(CursedSettingOption(), {"", "{}", "CursedSettingOption {}"});
}

TEST(TeamBattleBody, Forms) {
  const FormCase<TeamBattleBody> cases[] = {
      {"round damage taken present at 0",
       [](TeamBattleBody& b) { b.round_damage_taken = 0; },
       {"C1 01 00 00 00 00 00 00 00 00", R"({"roundDamageTaken":0})",
        "TeamBattleBody {round_damage_taken: 0}"}},
      {"negative zero average",
       [](TeamBattleBody& b) { b.average_damage = -0.0; },
       {"", "{}", "TeamBattleBody {}"}},
      {"client slot -1",
       [](TeamBattleBody& b) { b.client_slot = -1; },
       {"10 FF FF FF FF FF FF FF FF FF 01", R"({"clientSlot":-1})",
        "TeamBattleBody {client_slot: -1}"}},
      {"phase",
       [](TeamBattleBody& b) { b.phase = TEAM_BATTLE_PHASE_LIVE; },
       {"18 05", R"({"phase":5})", R"(TeamBattleBody {phase: "TEAM_BATTLE_PHASE_LIVE"})"}},
      {"unnamed phase",
       [](TeamBattleBody& b) { b.phase = TeamBattlePhase(99); },
       {"18 63", R"({"phase":99})", R"(TeamBattleBody {phase: "99"})"}},
      {"absent duelists",
       [](TeamBattleBody& b) { b.duelists.resize(2); },
       {"B2 02 00 B2 02 00", R"({"duelists":[null,null]})",
        "TeamBattleBody {duelists: [TeamBattleDuelist {}, TeamBattleDuelist {}]}"}},
  };
  ExpectFormsTable(cases);
  EXPECT_EQ(TeamBattleBody().GetRoundDamageTaken(), 0);
  TeamBattleBody nan;
  nan.average_damage = NAN;
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  EXPECT_EQ(*nan.MarshalJSON(), R"({"averageDamage":"NaN"})");
  // Unused numbers 36, 37 and 53 are kept and written after field 56.
  TeamBattleBody unknown = FromHex<TeamBattleBody>("A8 03 01 A0 02 02 C0 03 01");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "C0 03 01 A8 03 01 A0 02 02");
  TeamBattleBody merged = FromHex<TeamBattleBody>("92 01 02 08 01 92 01 02 10 02");
  EXPECT_EQ(merged.round_combat->hero_damage, 1);
  EXPECT_EQ(merged.round_combat->hero_healing, 2);
  TeamBattleBody replaced =
      FromJson<TeamBattleBody>(R"({"roundCombat":{"kills":"1"},"roundCombat":{"deaths":2}})");
  EXPECT_EQ(replaced.round_combat->kills, 0);
  EXPECT_EQ(replaced.round_combat->deaths, 2);
  TeamBattleBody duelists = FromJson<TeamBattleBody>(R"({"duelists":[null,{}]})");
  ASSERT_EQ(duelists.duelists.size(), 2u);
  EXPECT_FALSE(duelists.duelists[0]);
  TeamBattleBody empties;
  empties.duelists.resize(2, TeamBattleDuelist());
  EXPECT_TRUE(duelists.EqualVT(empties));
  EXPECT_EQ(BinaryError<TeamBattleBody>("D8 02 00"),
            "proto: wrong wireType = 0 for field EdgeDistance");
  EXPECT_EQ(BinaryError<TeamBattleBody>("DD 02 00 00"), "unexpected EOF");
  TeamBattleBody absent, empty;
  empty.round_combat.emplace();
  EXPECT_FALSE(absent.EqualVT(empty));
}

TEST(TeamBattleEnums, Forms) {
  EXPECT_EQ(String(TeamBattleRules(3)), "3");
  EXPECT_EQ(String(TeamBattleRules(0)), "TEAM_BATTLE_RULES_UNKNOWN");
  EXPECT_EQ(String(ChaosModifier(0)), "CHAOS_MODIFIER_NONE");
  EXPECT_EQ(String(TeamBattleSeat(0)), "TEAM_BATTLE_SEAT_UNSPECIFIED");
  TeamBattleRules r = TEAM_BATTLE_RULES_CHAOS_V1;
  for (const char* ok : {"+7", "007", "7"}) {
    EXPECT_FALSE(UnmarshalText(ok, &r)) << ok;
    EXPECT_EQ(r, 7) << ok;
  }
  for (const char* bad : {"7 ", "2147483648"}) EXPECT_TRUE(UnmarshalText(bad, &r)) << bad;
  EXPECT_FALSE(UnmarshalText("TEAM_BATTLE_RULES_NIGHT_SHIFT_V1", &r));
  EXPECT_EQ(r, 14);
  TeamBattleScenario s = TeamBattleScenario(0);
  EXPECT_FALSE(UnmarshalText("TEAM_BATTLE_SCENARIO_CURSED_YELLOW", &s));
  EXPECT_EQ(s, 10);
  EXPECT_FALSE(UnmarshalJSON("7", &r));
  EXPECT_EQ(r, TEAM_BATTLE_RULES_CURSED_ARENA_V1);
  EXPECT_TRUE(UnmarshalJSON("7.0", &r));
  EXPECT_TRUE(UnmarshalJSON("2147483648", &r));
  EXPECT_FALSE(UnmarshalJSON("-2147483648", &r));
  EXPECT_EQ(r, INT32_MIN);
  r = TEAM_BATTLE_RULES_CHAOS_V1;
  EXPECT_EQ(UnmarshalJSON(R"("team_battle_phase_live")", &r).Message(),
            R"(unmarshal error: unknown value for enum: "team_battle_phase_live")");
  EXPECT_EQ(r, TEAM_BATTLE_RULES_CHAOS_V1);
  EXPECT_FALSE(UnmarshalJSON("null", &r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(MarshalJSON(TeamBattleRules(3)), "3");
  EXPECT_EQ(JsonError<CursedModeOption>(R"({"rules":true})"),
            "unmarshal error: invalid value type for enum: Bool");
}

}  // namespace
}  // namespace mods::native::src::teambattle
