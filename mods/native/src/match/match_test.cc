// Match setup rules and forms.
#include "mods/native/src/match/match.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"

namespace mods::native::src::match {
namespace {

using namespace proto::testing;  // the record form checks

MatchSeat Seat(uint64_t steam_id, int32_t team, std::string hero = "hero_a") {
  MatchSeat s;
  s.steam_id = steam_id;
  s.team = team;
  s.hero = std::move(hero);
  return s;
}

// A valid setup: one seat a team, no observers.
MatchSetup Valid() {
  MatchSetup m;
  m.setup_id = "s";
  m.leader_steam_id = 7;
  m.players.emplace_back(Seat(1, 2));
  m.players.emplace_back(Seat(2, 3));
  return m;
}

TEST(MatchSetup, Validate) {
  struct Case {
    const char* name;
    void (*change)(MatchSetup&);
    const base::errors::Error* want;  // null: valid
  } cases[] = {
      {"valid", [](MatchSetup&) {}, nullptr},
      {"no identity", [](MatchSetup& m) { m.setup_id.clear(); }, &ErrSetupIdentity},
      {"no leader", [](MatchSetup& m) { m.leader_steam_id = 0; }, &ErrSetupIdentity},
      {"absent seat", [](MatchSetup& m) { m.players.emplace_back(); }, &ErrSeatIncomplete},
      {"seats without identities",
       [](MatchSetup& m) {
         m.players[0]->steam_id = 0;
         m.players.emplace_back(Seat(0, 2));
       },
       nullptr},
      {"duplicate identity reported before the hero",
       [](MatchSetup& m) { m.players.emplace_back(Seat(1, 2, "Hero")); }, &ErrDuplicatePlayer},
      {"team 1", [](MatchSetup& m) { m.players[0]->team = 1; }, &ErrTeamOrHero},
      {"team 4", [](MatchSetup& m) { m.players[0]->team = 4; }, &ErrTeamOrHero},
      {"upper-case hero", [](MatchSetup& m) { m.players[0]->hero = "Hero_a"; }, &ErrTeamOrHero},
      {"nothing after the prefix", [](MatchSetup& m) { m.players[0]->hero = "hero_"; },
       &ErrTeamOrHero},
      {"hyphen", [](MatchSetup& m) { m.players[0]->hero = "hero_a-b"; }, &ErrTeamOrHero},
      {"space", [](MatchSetup& m) { m.players[0]->hero = "hero_a b"; }, &ErrTeamOrHero},
      {"trailing newline", [](MatchSetup& m) { m.players[0]->hero = "hero_a\n"; }, &ErrTeamOrHero},
      {"digits and underscores", [](MatchSetup& m) { m.players[0]->hero = "hero_9_x"; }, nullptr},
      {"six a team",
       [](MatchSetup& m) {
         for (uint64_t i = 0; i < 5; i++)
           m.players.emplace_back(Seat(10 + i, 2)), m.players.emplace_back(Seat(20 + i, 3));
       },
       nullptr},
      {"seven on one team",
       [](MatchSetup& m) {
         for (uint64_t i = 0; i < 6; i++) m.players.emplace_back(Seat(10 + i, 2));
       },
       &ErrSeatsPerTeam},
      {"no seat on team 3", [](MatchSetup& m) { m.players.pop_back(); }, &ErrSeatsPerTeam},
      {"observer without the slot", [](MatchSetup& m) { m.observer_steam_id = 9; },
       &ErrObserverSlot},
      {"reserved slot without an observer", [](MatchSetup& m) { m.observer_slot = true; }, nullptr},
      {"two rosters",
       [](MatchSetup& m) {
         m.observer_slot = true;
         m.observer_steam_id = 9;
         m.observer_steam_ids = {10};
       },
       &ErrTwoRosters},
      {"observer is a player",
       [](MatchSetup& m) {
         m.observer_slot = true;
         m.observer_steam_id = 1;
       },
       &ErrObserverSeparate},
      {"observer listed twice",
       [](MatchSetup& m) {
         m.observer_steam_ids = {9, 9};
       },
       &ErrObserverSeparate},
      {"observer without identity",
       [](MatchSetup& m) {
         m.observer_steam_ids = {9, 0};
       },
       &ErrObserverIdentity},
  };
  for (const Case& c : cases) {
    MatchSetup m = Valid();
    c.change(m);
    base::errors::Error err = Validate(&m);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::errors::Is(err, *c.want)) << c.name << ": " << err.Message();
    }
  }
  EXPECT_TRUE(base::errors::Is(Validate(nullptr), ErrSetupIdentity));
  EXPECT_EQ(ErrSeatsPerTeam.Message(), "A match seats one to 6 players per team");
  EXPECT_EQ(ErrSetupIdentity.Message(), "Match setup requires an identity and a leader");
}

TEST(MatchSetup, Observers) {
  MatchSetup m;
  const uint64_t one[] = {5};
  SetObservers(m, one);
  EXPECT_TRUE(m.observer_slot);
  EXPECT_EQ(m.observer_steam_id, 5u);
  EXPECT_EQ(Observers(&m), (std::vector<uint64_t>{5}));
  std::vector<uint64_t> two = {5, 6};
  SetObservers(m, two);
  EXPECT_FALSE(m.observer_slot);
  EXPECT_EQ(m.observer_steam_id, 0u);
  two[0] = 99;  // the record holds its own copy
  EXPECT_EQ(Observers(&m), (std::vector<uint64_t>{5, 6}));
  SetObservers(m, {});
  EXPECT_FALSE(m.observer_slot);
  EXPECT_TRUE(Observers(&m).empty());
  const uint64_t zero[] = {0};
  SetObservers(m, zero);
  EXPECT_TRUE(m.observer_slot);
  EXPECT_TRUE(Observers(&m).empty());
  EXPECT_TRUE(Observers(nullptr).empty());
  // A setup filled by SetObservers passes the roster checks.
  MatchSetup v = Valid();
  SetObservers(v, std::vector<uint64_t>{8});
  EXPECT_FALSE(Validate(&v));
  EXPECT_EQ(Map(&v), "dl_midtown");
  EXPECT_EQ(Map(nullptr), "dl_midtown");
}

TEST(MatchSetup, Forms) {
  MatchSetup m;
  m.setup_id = "s";
  m.leader_steam_id = 7;
  ExpectForms(m, {"0A 01 73 10 07", R"({"setupId":"s","leaderSteamId":"7"})",
                  R"(MatchSetup {setup_id: "s" leader_steam_id: 7})"});
  MatchSetup ids;
  ids.observer_steam_ids = {5, 300};
  ExpectForms(ids, {"52 03 05 AC 02", R"({"observerSteamIds":["5","300"]})",
                    "MatchSetup {observer_steam_ids: [5, 300]}"});
  MatchSetup settings;
  settings.settings["b"] = "2";
  settings.settings["a"] = "1";
  ExpectForms(settings, {"72 06 0A 01 61 12 01 31 72 06 0A 01 62 12 01 32",
                         R"({"settings":{"a":"1","b":"2"}})",
                         R"(MatchSetup {settings: { "a": "1" "b": "2" }})"});
  MatchSetup seats;
  seats.players.emplace_back();
  ExpectForms(seats, {"22 00", R"({"players":[null]})", "MatchSetup {players: [MatchSeat {}]}"});
  MatchSeat team;
  team.team = -1;
  ExpectForms(team, {"10 FF FF FF FF FF FF FF FF FF 01", R"({"team":-1})", "MatchSeat {team: -1}"});
  ExpectForms(MatchSeat(), {"", "{}", "MatchSeat {}"});
  // Unused number 3 before field 1 is kept and written after the known fields.
  MatchSetup unknown = proto::testing::FromHex<MatchSetup>("18 05 0A 01 73");
  EXPECT_EQ(proto::testing::Hex(unknown.MarshalVT()), "0A 01 73 18 05");
  // This family's illegal tag shows the whole key; map entries default their missing parts.
  struct Case {
    const char* hex;
    const char* want;
  } errors[] = {
      {"00", "proto: MatchSeat: illegal tag 0 (wire type 0)"},
      {"0C", "proto: MatchSeat: wiretype end group for non-group"},
      {"0A 00", "proto: wrong wireType = 2 for field SteamId"},
      {"08", "unexpected EOF"},
      {"FA FF FF FF 7F 00", "proto: MatchSeat: illegal tag -1 (wire type 34359738362)"},
  };
  for (const Case& c : errors)
    EXPECT_EQ(proto::testing::BinaryError<MatchSeat>(c.hex), c.want) << c.hex;
  MatchSetup entries = proto::testing::FromHex<MatchSetup>("72 03 12 01 31 72 03 0A 01 62");
  EXPECT_EQ(entries.settings.at(""), "1");
  EXPECT_EQ(entries.settings.at("b"), "");
  // JSON: null empties the map; an empty map is not written; a null int32 fails.
  MatchSetup json =
      proto::testing::FromJson<MatchSetup>(R"({"settings":{"a":"1"},"settings":null})");
  EXPECT_TRUE(json.settings.empty());
  EXPECT_EQ(*proto::testing::FromJson<MatchSetup>(R"({"settings":{}})").MarshalJSON(), "{}");
  EXPECT_EQ(proto::testing::JsonError<MatchSeat>(R"({"team":null})"),
            "unmarshal error: invalid value type for int32: Null");
  EXPECT_EQ(proto::testing::FromJson<MatchSetup>(R"({"leaderSteamId":7})").leader_steam_id, 7u);
  EXPECT_EQ(proto::testing::FromJson<MatchSetup>(R"({"leader_steam_id":"7"})").leader_steam_id, 7u);
  // A packed run and single values of one list mix.
  EXPECT_EQ(proto::testing::FromHex<MatchSetup>("50 01 52 02 02 03 50 04").observer_steam_ids,
            (std::vector<uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace mods::native::src::match
