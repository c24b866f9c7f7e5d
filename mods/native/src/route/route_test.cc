// Forms, copy and equality of the route messages.
#include <gtest/gtest.h>

#include <cmath>

#include "mods/native/src/route/route.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::route {
namespace {

using namespace proto::testing;  // the record form checks

TEST(Route, Forms) {
  const proto::testing::FormCase<Route> cases[] = {
      {"empty", [](Route&) {}, {"", "{}", "Route {}"}},
      {"traveler",
       [](Route& r) { r.traveler = TRAVELER_GUIDED_OWL; },
       {"88 01 01", R"({"traveler":1})", R"(Route {traveler: "TRAVELER_GUIDED_OWL"})"}},
      {"infinite stamina",
       [](Route& r) { r.infinite_stamina = true; },
       {"90 01 01", R"({"infiniteStamina":true})", "Route {infinite_stamina: true}"}},
      {"spot revision",
       [](Route& r) { r.spot_revision = "a"; },
       {"9A 01 01 61", R"({"spotRevision":"a"})", R"(Route {spot_revision: "a"})"}},
      {"par seconds negative zero", [](Route& r) { r.par_seconds = -0.0; }, {"", "{}", "Route {}"}},
      {"par seconds 1e21",
       [](Route& r) { r.par_seconds = 1e21; },
       {nullptr, R"({"parSeconds":1000000000000000000000})", "Route {par_seconds: 1e+21}"}},
      {"present zero reference seconds",
       [](Route& r) { r.reference_seconds = 0; },
       {"29 00 00 00 00 00 00 00 00", R"({"referenceSeconds":0})", "Route {reference_seconds: 0}"}},
      {"stamina course before hazards",
       [](Route& r) {
         r.hazards.emplace_back(HazardVolume());
         r.stamina_course.emplace();
       },
       {"4A 00 52 00", R"({"staminaCourse":{},"hazards":[{}]})",
        "Route {stamina_course: StaminaCourse {} hazards: [HazardVolume {}]}"}},
      {"absent gate",
       [](Route& r) { r.gates.emplace_back(); },
       {"32 00", R"({"gates":[null]})", "Route {gates: [Gate {}]}"}},
      {"unnamed difficulty",
       [](Route& r) { r.difficulty = static_cast<RouteDifficulty>(9); },
       {"68 09", R"({"difficulty":9})", R"(Route {difficulty: "9"})"}},
      {"negative difficulty",
       [](Route& r) { r.difficulty = static_cast<RouteDifficulty>(-1); },
       {"68 FF FF FF FF FF FF FF FF FF 01", nullptr, R"(Route {difficulty: "-1"})"}},
      {"rules",
       [](Route& r) { r.rules = FromJson<proto::wkt::Struct>(R"({"b":1,"a":[true,null]})"); },
       {nullptr, R"({"rules":{"a":[true,null],"b":1}})", nullptr}},
  };
  proto::testing::ExpectFormsTable(cases);
  Route nan;
  nan.par_seconds = NAN;
  ExpectForms(nan, {"21 00 00 00 00 00 00 F8 7F", R"({"parSeconds":"NaN"})",
                    "Route {par_seconds: NaN}", false});
  EXPECT_TRUE(nan.EqualVT(nan));
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
}

TEST(Route, RestrictionsAndPuzzles) {
  RouteRestrictions r;
  r.hero_ids = {1, 300};
  r.max_level = 0;
  ExpectForms(r, {"0A 03 01 AC 02 28 00", R"({"heroIds":[1,300],"maxLevel":0})",
                  "RouteRestrictions {hero_ids: [1, 300] max_level: 0}"});
  // Single values and a packed run of one list mix.
  RouteRestrictions mixed = FromHex<RouteRestrictions>("08 01 08 02 0A 02 03 04");
  EXPECT_EQ(mixed.hero_ids, (std::vector<uint32_t>{1, 2, 3, 4}));
  RouteRestrictions reversed;
  reversed.hero_ids = {300, 1};
  EXPECT_FALSE(reversed.EqualVT(r));

  StaminaPuzzle p;
  p.required_techniques = {"", "x"};
  p.finish_gate_index = -1;
  ExpectForms(p, {"10 FF FF FF FF FF FF FF FF FF 01 4A 00 4A 01 78",
                  R"({"finishGateIndex":-1,"requiredTechniques":["","x"]})",
                  R"(StaminaPuzzle {finish_gate_index: -1 required_techniques: ["", "x"]})"});

  Gate g;
  g.reference_tick = 0;
  ExpectForms(g, {"38 00", R"({"referenceTick":"0"})", "Gate {reference_tick: 0}"});
  RouteCast cast;
  cast.reference_tick = 5;
  ExpectForms(cast, {"20 05", R"({"referenceTick":"5"})", "RouteCast {reference_tick: 5}"});
  ExpectForms(RouteCast(), {"", "{}", "RouteCast {}"});
}

TEST(Route, BinaryReading) {
  // Unknown field 50 is kept and written after the known fields.
  Route u = FromHex<Route>("90 03 05 0A 01 61");
  EXPECT_EQ(Hex(u.MarshalVT()), "0A 01 61 90 03 05");
  // Two restriction records merge.
  Route merged = FromHex<Route>("7A 02 10 01 7A 02 58 01");
  EXPECT_TRUE(merged.restrictions->no_items);
  EXPECT_TRUE(merged.restrictions->teleports);
  // A uint32 keeps its low 32 bits; a bool is true for any non-zero varint.
  RouteCast c = FromHex<RouteCast>("08 81 80 80 80 10");
  EXPECT_EQ(c.ability_subclass_id, 1u);
  EXPECT_TRUE(FromHex<Route>("60 02").requires_urn);
  EXPECT_EQ(BinaryError<Route>("00"), "proto: Route: illegal tag 0 (wire type 0)");
  EXPECT_EQ(BinaryError<Route>("21 00 00"), "unexpected EOF");
  EXPECT_EQ(BinaryError<Route>("61 00 00 00 00 00 00 00 00"),
            "proto: wrong wireType = 1 for field RequiresUrn");
  EXPECT_EQ(BinaryError<Gate>("32 01 0C"), "proto: EulerAngles: wiretype end group for non-group");
}

TEST(Route, JsonReading) {
  EXPECT_EQ(FromJson<Route>(R"({"par_seconds":"1.5"})").par_seconds, 1.5);
  EXPECT_EQ(FromJson<Route>(R"({"parSeconds":"-Infinity"})").par_seconds, -INFINITY);
  EXPECT_EQ(FromJson<Route>(R"({"parSeconds":1,"par_seconds":2})").par_seconds, 2);
  EXPECT_EQ(FromJson<Route>(R"({"Slug":"x","speed":[1,{"a":2}]})").slug, "");
  EXPECT_EQ(FromJson<Gate>(R"({"reference_tick":"18446744073709551615"})").reference_tick,
            UINT64_MAX);
  EXPECT_EQ(FromJson<Gate>(R"({"referenceTick":1e3})").reference_tick, 1000u);
  EXPECT_FALSE(FromJson<Gate>(R"({"referenceTick":null})").reference_tick.has_value());
  for (const char* in : {R"({"difficulty":"ROUTE_DIFFICULTY_EXPERT"})", R"({"difficulty":3})",
                         R"({"difficulty":"3"})"})
    EXPECT_EQ(FromJson<Route>(in).difficulty, ROUTE_DIFFICULTY_EXPERT) << in;
  EXPECT_EQ(FromJson<Route>(R"({"difficulty":null})").difficulty, 0);

  Route two;
  two.gates.resize(2);
  ASSERT_FALSE(two.UnmarshalJSON(R"({"gates":[{}]})"));
  EXPECT_EQ(two.gates.size(), 3u);
  Route gates = FromJson<Route>(R"({"gates":[{"label":"a"},null]})");
  EXPECT_EQ(*gates.MarshalJSON(), R"({"gates":[{"label":"a"},null]})");

  RouteRestrictions held;
  held.hero_ids = {5};
  ASSERT_FALSE(held.UnmarshalJSON(R"({"heroIds":[1,2]})"));
  EXPECT_EQ(held.hero_ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(FromJson<StaminaPuzzle>(R"({"requiredTechniques":["a",null]})").required_techniques,
            (std::vector<std::string>{"a", ""}));

  Route restricted;
  restricted.restrictions.emplace().teleports = true;
  ASSERT_FALSE(restricted.UnmarshalJSON(R"({"restrictions":{"noItems":true}})"));
  EXPECT_TRUE(restricted.restrictions->no_items);
  EXPECT_FALSE(restricted.restrictions->teleports);

  struct Case {
    const char* json;
    const char* want;
  } errors[] = {
      {R"({"difficulty":"HARD"})", R"(unmarshal error: unknown value for enum: "HARD")"},
      {R"({"difficulty":true})", "unmarshal error: invalid value type for enum: Bool"},
      {R"({"restrictions":{"heroIds":[1,null]}})",
       R"(unmarshal error at path "restrictions": invalid value type for uint32: Null)"},
      {R"({"gates":[{"cast":{"referenceTick":null}}]})",
       R"(unmarshal error at path "gates.cast": invalid value type for uint64: Null)"},
  };
  for (const Case& c : errors) EXPECT_EQ(JsonError<Route>(c.json), c.want) << c.json;
  // Malformed input, a duplicated rules member and wrong kinds for strings and bools fail.
  for (const char* in :
       {"", R"({"rules":{"a":1,"a":2}})", R"({"slug":5})", R"({"requiresUrn":null})"})
    EXPECT_NE(JsonError<Route>(in), "") << in;
  EXPECT_EQ(FromJson<Route>(R"({"slug":null})").slug, "");
}

TEST(Route, EnumNamesAndText) {
  Route r;
  r.difficulty = static_cast<RouteDifficulty>(7);
  EXPECT_EQ(JsonNames(r), R"({"difficulty":"7"})");
  EXPECT_EQ(FromJson<Route>(JsonNames(r)).difficulty, 7);
  r.difficulty = ROUTE_DIFFICULTY_EASY;
  r.traveler = TRAVELER_GUIDED_OWL;
  EXPECT_EQ(JsonNames(r),
            R"({"difficulty":"ROUTE_DIFFICULTY_EASY","traveler":"TRAVELER_GUIDED_OWL"})");

  EXPECT_EQ(MarshalText(TRAVELER_GUIDED_OWL), "TRAVELER_GUIDED_OWL");
  EXPECT_EQ(MarshalText(static_cast<Traveler>(5)), "5");
  EXPECT_EQ(MarshalJSON(TRAVELER_GUIDED_OWL), "1");
  Traveler t = TRAVELER_GUIDED_OWL;
  EXPECT_FALSE(UnmarshalText("TRAVELER_HERO", &t));
  EXPECT_EQ(t, TRAVELER_HERO);
  EXPECT_TRUE(UnmarshalText("owl", &t));
  EXPECT_EQ(t, TRAVELER_HERO);

  // The rules print as the platform's Struct text, keys ascending.
  Route rules;
  rules.rules = FromJson<proto::wkt::Struct>(R"({"b":1,"a":"x"})");
  EXPECT_TRUE(rules.String().starts_with("Route {rules: Struct {")) << rules.String();
  EXPECT_LT(rules.String().find(R"("a")"), rules.String().find(R"("b")")) << rules.String();
  EXPECT_TRUE(rules.CloneVT().EqualVT(rules));

  // Unknown bytes differ in equality but not in the text form.
  Route a, b = FromHex<Route>("90 03 05");
  EXPECT_FALSE(a.EqualVT(b));
  EXPECT_EQ(a.String(), b.String());
  EXPECT_FALSE(Route().EqualMessageVT(Gate()));
  // An absent gate equals an empty one, and the copy keeps it absent.
  Route absent, empty;
  absent.gates.emplace_back();
  empty.gates.emplace_back(Gate());
  EXPECT_TRUE(absent.EqualVT(empty));
  EXPECT_FALSE(absent.CloneVT().gates[0]);
  Route none, restrictions;
  restrictions.restrictions.emplace();
  EXPECT_FALSE(none.EqualVT(restrictions));
}

}  // namespace
}  // namespace mods::native::src::route
