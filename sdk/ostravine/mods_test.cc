// Mod release rules: the manifest check, settings, metrics, object types and documents, the
// release predicates and game claims, and reading a "mod.json".
#include "sdk/ostravine/mods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "sdk/ostravine/document.h"

namespace ostravine {
namespace {

std::string Why(const Error& err) { return err ? err.Message() : ""; }

ModRelease ValidMod() {
  ModRelease r;
  r.slug = "arena";
  r.version = "1.2.0+b3";
  r.name = "Arena";
  r.map = "ovn_arena";
  r.runtime = MOD_RUNTIME_WASM;
  r.entry = "bin/mod.wasm";
  return r;
}

TEST(Manifest, Steps) {
  struct Case {
    const char* name;
    std::function<void(ModRelease&)> set;
    std::string want;
  };
  const std::string entry =
      "mod.json entry must name a file in the build exactly when it names a runtime";
  const std::string runtime =
      "mod.json must name a Pinward runtime; build the mod with ostravine-mod build";
  Case cases[] = {
      {"valid", [](ModRelease&) {}, ""},
      {"60-character slug", [](ModRelease& r) { r.slug = std::string(60, 'a'); }, ""},
      {"61-character slug", [](ModRelease& r) { r.slug = std::string(61, 'a'); },
       "mod.json slug must be lowercase letters, digits and dashes"},
      {"slug with a capital", [](ModRelease& r) { r.slug = "Arena"; },
       "mod.json slug must be lowercase letters, digits and dashes"},
      {"version", [](ModRelease& r) { r.version = ".1"; },
       "mod.json version must be letters, digits, dots, dashes or plus signs"},
      {"129-byte name", [](ModRelease& r) { r.name = std::string(129, 'n'); },
       "mod.json requires a name and a bounded description"},
      {"1024-byte description", [](ModRelease& r) { r.description = std::string(1024, 'd'); }, ""},
      {"game map", [](ModRelease& r) { r.map = "dl_midtown"; }, ""},
      {"not a Deadlock map", [](ModRelease& r) { r.map = "dl_desert"; },
       "mod.json map dl_desert is not a Deadlock map; name the mod's own map ovn_<name> and ship "
       "it as maps/ovn_<name>.vpk"},
      {"map with a dash", [](ModRelease& r) { r.map = "ovn-arena"; },
       "mod.json map must be a map name"},
      {"no runtime", [](ModRelease& r) { r.runtime = MOD_RUNTIME_NONE; }, runtime},
      {"no entry", [](ModRelease& r) { r.entry.clear(); }, entry},
      {"entry dot", [](ModRelease& r) { r.entry = "."; }, entry},
      {"entry absolute", [](ModRelease& r) { r.entry = "/bin/mod.wasm"; }, entry},
      {"entry trailing slash", [](ModRelease& r) { r.entry = "bin/"; }, entry},
      {"entry double slash", [](ModRelease& r) { r.entry = "bin//mod.wasm"; }, entry},
      {"entry parent", [](ModRelease& r) { r.entry = "../mod.wasm"; }, entry},
      {"entry inner dot", [](ModRelease& r) { r.entry = "bin/./mod.wasm"; }, entry},
      {"entry backslash parent", [](ModRelease& r) { r.entry = "bin\\..\\..\\x"; }, entry},
      {"entry drive", [](ModRelease& r) { r.entry = "C:x"; }, entry},
      {"entry invalid UTF-8", [](ModRelease& r) { r.entry = "bin/\xff"; }, entry},
      {"own slug as sub-mod", [](ModRelease& r) { r.sub_mods = {"arena"}; },
       R"(mod.json subMods must name other mods by slug, not "arena")"},
      {"long summary", [](ModRelease& r) { r.summary = std::string(201, 's'); },
       "mod.json summary and length must be one short line"},
      {"six highlights", [](ModRelease& r) { r.highlights.assign(6, "h"); }, ""},
      {"seven highlights", [](ModRelease& r) { r.highlights.assign(7, "h"); },
       "mod.json: 7 highlights is too many; a page has up to 6"},
      {"long highlight",
       [](ModRelease& r) {
         r.highlights = {"a", std::string(201, 'h')};
       },
       "mod.json: highlight 2 is 201 characters; keep each highlight under 200"},
      {"nine rules", [](ModRelease& r) { r.rules.assign(9, "r"); },
       "mod.json: 9 rules is too many; a page has up to 8"},
      {"developer player data",
       [](ModRelease& r) { r.player_data_writers = MOD_OBJECT_WRITERS_DEVELOPERS; },
       "mod.json playerData writers must be players or servers"},
      {"any map with a setup",
       [](ModRelease& r) {
         r.any_map = true;
         MapMarker& m = r.map_setup.emplace_back().emplace();
         m.key = "spawn";
         m.label = "Spawn";
         m.shape = MAP_MARKER_SHAPE_CIRCLE;
         m.maximum = 1;
       },
       "mod.json anyMap plays every map without a setup, so it declares no mapSetup"},
      {"game twice",
       [](ModRelease& r) {
         GameDefinition g;
         g.game_id = "duel";
         g.name = "Duel";
         r.games.emplace_back(g);
         r.games.emplace_back(g);
       },
       R"(mod.json declares the game "duel" twice)"},
      {"game with a release",
       [](ModRelease& r) {
         GameDefinition& g = r.games.emplace_back().emplace();
         g.game_id = "duel";
         g.name = "Duel";
         g.release_version = "1";
       },
       R"(mod.json game "duel" may not set its status, featured time, mod, author or release)"},
      {"game error wrapped",
       [](ModRelease& r) { r.games.emplace_back().emplace().game_id = "duel"; },
       R"(mod.json game "duel": A game requires a stable ID, name and bounded description)"},
  };
  for (const Case& c : cases) {
    ModRelease r = ValidMod();
    c.set(r);
    EXPECT_EQ(Why(ValidateManifest(&r)), c.want) << c.name;
  }
}

TEST(Manifest, InterfaceMod) {
  ModRelease ui;
  ui.slug = "ostravine-ui";
  ui.version = "1";
  ui.name = "UI";
  EXPECT_EQ(Why(ValidateManifest(&ui)), "");
  EXPECT_EQ(EntryPath(&ui), "panorama/session.vpk");
  ui.games.emplace_back();
  EXPECT_EQ(Why(ValidateManifest(&ui)), "The Ostravine UI declares no games");
  ui.runtime = MOD_RUNTIME_LUAU;
  EXPECT_EQ(Why(ValidateManifest(&ui)),
            "mod.json must name a Pinward runtime; build the mod with ostravine-mod build");
}

TEST(Manifest, Predicates) {
  ModRelease r = ValidMod();
  r.server_part_private = true;
  EXPECT_EQ(Where(&r), MOD_PLACEMENT_DEDICATED_ONLY);
  EXPECT_TRUE(DedicatedOnly(&r));
  EXPECT_TRUE(HeldForServers(&r));
  r.placement = MOD_PLACEMENT_DEDICATED_ONLY;
  EXPECT_FALSE(HeldForServers(&r));
  EXPECT_TRUE(ShipsMap(&r));
  EXPECT_EQ(DefaultGameID(&r), "mod-arena");
  EXPECT_EQ(EntryPath(&r), "mod.json");
  r.review_state = MOD_REVIEW_STATE_APPROVED_FOR_SERVERS;
  EXPECT_TRUE(Approved(&r));
  EXPECT_FALSE(Approved(nullptr));

  ModRelease a, b;
  EXPECT_FALSE(KeepsClientContent(&a, &b));  // nothing to keep without a client root
  a.client_root.emplace();
  b.client_root.emplace();
  EXPECT_TRUE(KeepsClientContent(&a, &b));
  b.map_root.emplace();
  EXPECT_FALSE(KeepsClientContent(&a, &b));
}

std::vector<std::string> Ids(const std::vector<GameDefinition>& games) {
  std::vector<std::string> out;
  for (const auto& g : games) out.push_back(g.game_id);
  return out;
}

GameDefinition Published(std::string id, GameStatus status = GAME_STATUS_LIVE) {
  GameDefinition g;
  g.game_id = id;
  g.status = status;
  return g;
}

TEST(Manifest, GameClaims) {
  using Strings = std::vector<std::string>;
  ModRelease implied = ValidMod();
  implied.summary = "s";
  auto declared = DeclaredGames(&implied);
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].game_id, "mod-arena");
  EXPECT_EQ(declared[0].summary, "s");

  auto changes = [](const ModRelease& r, std::vector<GameDefinition> published) {
    return GameChanges(&r, published);
  };
  EXPECT_EQ(changes(implied, {}), std::make_pair(Strings{"mod-arena"}, Strings{}));
  EXPECT_EQ(changes(implied, {Published("mod-arena")}), std::make_pair(Strings{}, Strings{}));
  EXPECT_EQ(changes(implied, {Published("old-arena")}), std::make_pair(Strings{}, Strings{}));

  ModRelease explicit_games = ValidMod();
  explicit_games.games.emplace_back(Published("a", GAME_STATUS_DRAFT));
  explicit_games.games.emplace_back(Published("b", GAME_STATUS_DRAFT));
  EXPECT_EQ(changes(explicit_games,
                    {Published("b"), Published("c"), Published("d", GAME_STATUS_RETIRED)}),
            std::make_pair(Strings{"a"}, Strings{"c"}));

  ModRelease freestyle = ValidMod();
  freestyle.slug = "freestyle";
  freestyle.games.emplace_back(Published("x"));
  EXPECT_TRUE(DeclaredGames(&freestyle).empty());
  EXPECT_EQ(changes(freestyle, {Published("p"), Published("q", GAME_STATUS_RETIRED)}),
            std::make_pair(Strings{}, Strings{"p"}));

  int lookups = 0;
  auto [claimed, is_explicit] = ClaimedGames(
      &implied, [&](std::string_view) { return ++lookups, false; }, false);
  EXPECT_EQ(Ids(claimed), Strings{"mod-arena"});
  EXPECT_FALSE(is_explicit);
  EXPECT_EQ(lookups, 0);  // the lookup is asked only when something of the mod is published
}

ModSetting NumberSetting(double min, double max, double step) {
  ModSetting s;
  s.key = "speed";
  s.label = "Speed";
  s.kind = MOD_SETTING_KIND_NUMBER;
  s.min = min;
  s.max = max;
  s.step = step;
  s.default_value = std::to_string(static_cast<int>(min));
  return s;
}

TEST(Settings, Canonical) {
  struct Case {
    ModSetting setting;
    std::string in;
    std::optional<std::string> want;
  };
  ModSetting step = NumberSetting(0, 1, 0.1);
  ModSetting wide = NumberSetting(0, 10000000, 0);
  ModSetting sw;
  sw.kind = MOD_SETTING_KIND_SWITCH;
  ModSetting key;
  key.kind = MOD_SETTING_KIND_KEY;
  ModSetting choice;
  choice.kind = MOD_SETTING_KIND_CHOICE;
  choice.choices.emplace_back().emplace().value = "red";
  Case cases[] = {
      {step, "0.3", "0.3"},
      {step, "0.35", std::nullopt},
      {step, "1.0", "1"},
      {step, "1.5", std::nullopt},
      {step, "abc", std::nullopt},
      {step, "NaN", std::nullopt},
      {wide, "1e3", "1000"},
      {wide, "1000000", "1e+06"},
      {wide, "0.00001", "1e-05"},
      {wide, "1_000", "1000"},
      {wide, "0x1p3", "8"},
      {wide, "1__0", std::nullopt},
      {wide, "-0", "-0"},
      {wide, "1e400", std::nullopt},
      {wide, "inf", std::nullopt},
      {sw, "t", "true"},
      {sw, "FALSE", "false"},
      {sw, "yes", std::nullopt},
      {key, "", ""},
      {key, "f1", "f1"},
      {key, "F1", std::nullopt},
      {choice, "red", "red"},
      {choice, "Red", std::nullopt},
      {ModSetting(), "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Canonical(&c.setting, c.in), c.want) << c.in;
}

TEST(Settings, Validate) {
  struct Case {
    const char* name;
    std::function<void(ModSetting&)> set;
    std::string want;
  };
  auto choices = [](ModSetting& s, int n) {
    s.kind = MOD_SETTING_KIND_CHOICE;
    s.choices.clear();
    for (int i = 0; i < n; i++) s.choices.emplace_back().emplace().value = "c" + std::to_string(i);
    s.default_value = "c0";
  };
  Case cases[] = {
      {"valid number", [](ModSetting&) {}, ""},
      {"min equals max", [](ModSetting& s) { s.max = s.min; },
       R"(setting "speed" needs a min below its max and a step of zero or more)"},
      {"negative step", [](ModSetting& s) { s.step = -1; },
       R"(setting "speed" needs a min below its max and a step of zero or more)"},
      {"NaN min", [](ModSetting& s) { s.min = std::nan(""); },
       R"(setting "speed" needs a min below its max and a step of zero or more)"},
      {"bad key", [](ModSetting& s) { s.key = "1speed"; },
       R"(setting "1speed" key must be a plain identifier)"},
      {"64-byte label", [](ModSetting& s) { s.label = std::string(64, 'l'); }, ""},
      {"65-byte label", [](ModSetting& s) { s.label = std::string(65, 'l'); },
       R"(setting "speed" needs a label of at most 64 bytes)"},
      {"long section", [](ModSetting& s) { s.section = std::string(65, 's'); },
       R"(setting "speed" section and group are at most 64 bytes)"},
      {"switch TRUE",
       [](ModSetting& s) {
         s.kind = MOD_SETTING_KIND_SWITCH;
         s.default_value = "TRUE";
       },
       ""},
      {"switch empty default",
       [](ModSetting& s) {
         s.kind = MOD_SETTING_KIND_SWITCH;
         s.default_value.clear();
       },
       R"(setting "speed" default "" is not one of its values)"},
      {"key without default",
       [](ModSetting& s) {
         s.kind = MOD_SETTING_KIND_KEY;
         s.default_value.clear();
       },
       R"(setting "speed" needs a default key)"},
      {"no choices", [&](ModSetting& s) { choices(s, 0); },
       R"(setting "speed" lists 1 to 64 choices)"},
      {"65 choices", [&](ModSetting& s) { choices(s, 65); },
       R"(setting "speed" lists 1 to 64 choices)"},
      {"choice with a blank",
       [&](ModSetting& s) {
         choices(s, 1);
         s.choices[0]->value = "a b";
       },
       R"(setting "speed" choice "a b" must be a short word with a short label)"},
      {"choice twice",
       [&](ModSetting& s) {
         choices(s, 2);
         s.choices[1]->value = "c0";
       },
       R"(setting "speed" lists choice "c0" twice)"},
      {"default not a choice",
       [&](ModSetting& s) {
         choices(s, 2);
         s.default_value = "c9";
       },
       R"(setting "speed" default "c9" is not one of its values)"},
      {"unknown kind", [](ModSetting& s) { s.kind = MOD_SETTING_KIND_UNKNOWN; },
       R"(setting "speed" kind must be KIND_CHOICE, KIND_SWITCH, KIND_NUMBER or KIND_KEY)"},
  };
  for (const Case& c : cases) {
    ModSetting s = NumberSetting(0, 10, 1);
    c.set(s);
    EXPECT_EQ(Why(Validate(&s)), c.want) << c.name;
  }
  List<ModSetting> many(65);
  EXPECT_EQ(Why(ValidateSettings(many)), "mod.json declares more than 64 settings");
  List<ModSetting> twice;
  twice.emplace_back(NumberSetting(0, 10, 1));
  twice.emplace_back(NumberSetting(0, 10, 1));
  EXPECT_EQ(Why(ValidateSettings(twice)), R"(mod.json declares setting "speed" twice)");
}

TEST(Settings, Values) {
  ModRelease r;
  ModSetting n = NumberSetting(0, 10, 0);
  n.default_value = "1.0";
  r.settings.emplace_back(n);
  ModSetting k;
  k.key = "bind";
  k.kind = MOD_SETTING_KIND_KEY;
  k.default_value = "f";
  r.settings.emplace_back(k);
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(SettingValues(&r, nullptr), (Map{{"bind", "f"}, {"speed", "1.0"}}));
  Map submitted{{"speed", "1.0"}, {"bind", "F1"}, {"other", "x"}};
  EXPECT_EQ(SettingValues(&r, &submitted), (Map{{"bind", "f"}, {"speed", "1"}}));
  submitted = {{"bind", ""}};
  EXPECT_EQ(SettingValues(&r, &submitted), (Map{{"bind", ""}, {"speed", "1.0"}}));
}

TEST(Metrics, Rules) {
  auto metric = [](std::string name, ModMetricKind kind, std::vector<std::string> labels = {}) {
    ModMetric m;
    m.name = name;
    m.kind = kind;
    m.labels = std::move(labels);
    return m;
  };
  struct Case {
    ModMetric m;
    std::string want;
  } cases[] = {
      {metric("kills", MOD_METRIC_KIND_COUNT), ""},
      {metric("kills", MOD_METRIC_KIND_UNKNOWN),
       R"(metric "kills" kind must be KIND_COUNT, KIND_SUM or KIND_MAX)"},
      {metric("1kills", MOD_METRIC_KIND_SUM),
       R"(metric "1kills" name must be up to 64 letters, digits, underscores and dots, starting with a letter or underscore)"},
      {metric("kills", MOD_METRIC_KIND_MAX, {"a b"}),
       R"(metric "kills" label "a b" must be a short word)"},
      {metric("kills", MOD_METRIC_KIND_MAX, {"red", "red"}),
       R"(metric "kills" lists label "red" twice)"},
  };
  for (const Case& c : cases) {
    List<ModMetric> list;
    list.emplace_back(c.m);
    EXPECT_EQ(Why(ValidateMetrics(list)), c.want) << c.m.String();
  }
  List<ModMetric> twice;
  twice.emplace_back(metric("kills", MOD_METRIC_KIND_COUNT));
  twice.emplace_back(metric("kills", MOD_METRIC_KIND_SUM));
  EXPECT_EQ(Why(ValidateMetrics(twice)), R"(mod.json declares metric "kills" twice)");

  EXPECT_EQ(Combine(MOD_METRIC_KIND_MAX, 3, 5), 5);
  EXPECT_TRUE(std::isnan(Combine(MOD_METRIC_KIND_MAX, 3, std::nan(""))));
  EXPECT_FALSE(std::signbit(Combine(MOD_METRIC_KIND_MAX, -0.0, 0.0)));
  EXPECT_FALSE(std::signbit(Combine(MOD_METRIC_KIND_MAX, 0.0, -0.0)));
  EXPECT_EQ(Combine(MOD_METRIC_KIND_SUM, 3, 5), 8);
  EXPECT_EQ(Combine(static_cast<ModMetricKind>(9), 3, 5), 8);

  ModRelease r;
  r.metrics.emplace_back(metric("kills", MOD_METRIC_KIND_COUNT, {"red", "blue"}));
  r.metrics.emplace_back(metric("laps", MOD_METRIC_KIND_COUNT));
  EXPECT_TRUE(Labeled(Metric(&r, "laps"), ""));
  EXPECT_FALSE(Labeled(Metric(&r, "laps"), "red"));
  EXPECT_FALSE(Labeled(Metric(&r, "kills"), ""));
  List<ModMetricTotal> totals;
  auto total = [&](std::string name, std::string label, double v) {
    ModMetricTotal& t = totals.emplace_back().emplace();
    t.name = name;
    t.label = label;
    t.value = v;
  };
  total("kills", "red", 3);
  total("deaths", "", 1);
  total("kills", "green", 1);
  total("laps", "", std::nan(""));
  total("laps", "", INFINITY);
  total("laps", "", 2);
  auto kept = DeclaredTotals(&r, totals);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].String(), R"(EventModMetricTotal {name: "kills" label: "red" value: 3})");
  EXPECT_EQ(kept[1].name, "laps");
}

ModObjectType Stats() {
  ModObjectType t;
  t.name = "stats";
  auto field = [&](std::string name, std::string kind, bool optional = false) {
    ModObjectField& f = t.fields.emplace_back().emplace();
    f.name = name;
    f.kind = kind;
    f.optional = optional;
  };
  field("name", "string");
  field("score", "number");
  field("done", "boolean", true);
  t.indexes = {"name", "score", "done"};
  return t;
}

TEST(ObjectTypes, Validate) {
  struct Case {
    const char* name;
    std::function<void(ModObjectType&)> set;
    std::string want;
  };
  const std::string names =
      "mod.json objectType names must be lowercase letters, digits and dashes, starting with a "
      "letter";
  Case cases[] = {
      {"valid", [](ModObjectType&) {}, ""},
      {"capital", [](ModObjectType& t) { t.name = "Player"; }, names},
      {"digit first", [](ModObjectType& t) { t.name = "1stats"; }, names},
      {"33 characters", [](ModObjectType& t) { t.name = std::string(33, 'a'); }, names},
      {"player", [](ModObjectType& t) { t.name = "player"; },
       R"(objectType "player" is reserved for player data)"},
      {"settings", [](ModObjectType& t) { t.name = "settings"; },
       R"(objectType "settings" is reserved for player settings)"},
      {"goals", [](ModObjectType& t) { t.name = "freestyle-goals"; },
       R"(objectType "freestyle-goals" is reserved for Freestyle goals)"},
      {"65536 bytes", [](ModObjectType& t) { t.max_bytes = 65536; }, ""},
      {"65537 bytes", [](ModObjectType& t) { t.max_bytes = 65537; },
       R"(objectType "stats" maxBytes exceeds 65536)"},
      {"developers", [](ModObjectType& t) { t.writers = MOD_OBJECT_WRITERS_DEVELOPERS; }, ""},
      {"unnamed writers", [](ModObjectType& t) { t.writers = static_cast<ModObjectWriters>(3); },
       R"(objectType "stats" writers must be players, developers or servers)"},
      {"field x-y", [](ModObjectType& t) { t.fields[0]->name = "x-y"; },
       R"(objectType "stats" field "x-y" must be a plain identifier)"},
      {"kind int", [](ModObjectType& t) { t.fields[0]->kind = "int"; },
       R"(objectType "stats" field "name" kind must be string, number, boolean, object, array or any)"},
      {"field twice", [](ModObjectType& t) { t.fields[1]->name = "name"; },
       R"(objectType "stats" declares field "name" twice)"},
      {"65 fields",
       [](ModObjectType& t) {
         t.indexes.clear();
         t.fields.resize(65);
       },
       R"(objectType "stats" declares more than 64 fields)"},
      {"five indexes",
       [](ModObjectType& t) {
         t.indexes = {"a", "b", "c", "d", "e"};
       },
       R"(objectType "stats" declares more than 4 indexes)"},
      {"index twice",
       [](ModObjectType& t) {
         t.indexes = {"name", "name"};
       },
       R"(objectType "stats" index "name" must be a distinct field name)"},
      {"index of an object field",
       [](ModObjectType& t) {
         t.fields[0]->kind = "object";
         t.indexes = {"name"};
       },
       R"(objectType "stats" index "name" must name a string, number or boolean field)"},
      {"index without field", [](ModObjectType& t) { t.indexes = {"other"}; },
       R"(objectType "stats" index "other" must name a string, number or boolean field)"},
      {"free type indexes anything",
       [](ModObjectType& t) {
         t.fields.clear();
         t.indexes = {"anything"};
       },
       ""},
  };
  for (const Case& c : cases) {
    ModObjectType t = Stats();
    c.set(t);
    EXPECT_EQ(Why(Validate(&t)), c.want) << c.name;
  }
  ModRelease r;
  r.object_types.emplace_back().emplace().name = "ovn-stats";
  EXPECT_EQ(Why(Validate(r.object_types[0].get())), "");
  EXPECT_EQ(Why(CheckReservedObjectTypes(&r)),
            R"(objectType "ovn-stats" is reserved: names starting "ovn-" are Ostravine's own)");
}

TEST(ObjectTypes, CheckDocument) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string doc;
    std::string error;
    Map index;
  } cases[] = {
      {R"({"name":"Ann","score":12.0,"done":true})",
       "",
       {{"name", "\"Ann\""}, {"score", "12"}, {"done", "true"}}},
      {R"({"name":"a\nb/c","score":1.2e1,"done":null})",
       "",
       {{"name", R"("a\nb/c")"}, {"score", "12"}}},
      {R"({"name":"a","score":1e999})", "", {{"name", "\"a\""}}},
      {R"({"name":"x","score":1,"name":5})", "", {{"name", "\"x\""}, {"score", "1"}}},
      {"[1,2]", "A stats document must be a JSON object", {}},
      {R"({"name":"a","score":1,"mode":2})", R"(A stats document has no field "mode")", {}},
      {R"({"":1})", R"(A stats document has no field "")", {}},
      {"{}", R"(A stats document needs "name")", {}},
      {R"({"name":"a","score":null})", R"(A stats document needs "score")", {}},
      {R"({"name":"a","score":"12"})", R"(A stats document's "score" must be a number)", {}},
      {R"({"name":)", "A stats document must be JSON", {}},
      {R"({"name":"a"} x)", "A stats document must be JSON", {}},
  };
  ModObjectType t = Stats();
  for (const Case& c : cases) {
    auto got = CheckDocument(&t, c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().Message();
      EXPECT_EQ(*got, c.index) << c.doc;
    } else {
      ASSERT_FALSE(got.has_value()) << c.doc;
      EXPECT_EQ(got.error().Message(), c.error) << c.doc;
    }
  }

  // The default limit is 4096 bytes; a free type takes any JSON value.
  ModObjectType free;
  free.name = "notes";
  std::string doc = "\"" + std::string(4094, 'x') + "\"";
  EXPECT_TRUE(CheckDocument(&free, doc).has_value());
  doc.insert(1, "x");
  EXPECT_EQ(CheckDocument(&free, doc).error().Message(),
            "A notes document is limited to 4096 bytes");
  EXPECT_TRUE(CheckDocument(&free, "[1,2]").has_value());

  // A document of nothing but brackets fails cleanly at the nesting limit.
  free.max_bytes = 65536;
  EXPECT_EQ(CheckDocument(&free, std::string(65536, '[')).error().Message(),
            "A notes document must be JSON");
  std::string nested = std::string(kMaxDocumentDepth, '[') + std::string(kMaxDocumentDepth, ']');
  EXPECT_TRUE(CheckDocument(&free, nested).has_value());
  EXPECT_FALSE(CheckDocument(&free, "[" + nested + "]").has_value());
}

TEST(Names, ShortNames) {
  EXPECT_EQ(MetricKindByShortName("KIND_SUM"), MOD_METRIC_KIND_SUM);
  EXPECT_EQ(SettingKindByShortName("KIND_KEY"), MOD_SETTING_KIND_KEY);
  EXPECT_FALSE(SettingKindByShortName("KIND_UNKNOWN").has_value());
  EXPECT_EQ(PlacementByShortName(""), MOD_PLACEMENT_DEDICATED_ALLOWED);
  EXPECT_EQ(PlacementByShortName("dedicatedAllowed"), MOD_PLACEMENT_DEDICATED_ALLOWED);
  EXPECT_EQ(PlacementByShortName("dedicatedOnly"), MOD_PLACEMENT_DEDICATED_ONLY);
  EXPECT_EQ(String(MOD_RUNTIME_LUAU), "MOD_RUNTIME_LUAU");
  EXPECT_EQ(String(static_cast<ModRuntime>(5)), "5");
  EXPECT_EQ(String(static_cast<GameSeating>(-1)), "-1");
  EXPECT_EQ(HostPreparationItem_Desc().Number("HOST_PREPARATION_ITEM_SERVER_FILES"), 4);
  EXPECT_FALSE(HostPreparationItem_Desc().Number("SERVER_FILES").has_value());
}

}  // namespace
}  // namespace ostravine
