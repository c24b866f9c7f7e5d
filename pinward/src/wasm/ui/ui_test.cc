// Forms of the mod user-interface tree, its readers' errors and their nesting limit.
#include <gtest/gtest.h>

#include <cmath>

#include "pinward/src/wasm/ui/ui.pb.h"
#include "proto/testing/forms.h"

namespace pinward::src::wasm::ui {
namespace {

using namespace proto::testing;  // the record form checks

TEST(Screen, Forms) {
  ExpectForms(Screen(), {"", "{}", "Screen {}"});
  Screen paused;
  paused.paused = true;
  ExpectForms(paused, {"10 01", R"({"paused":true})", "Screen {paused: true}"});
  Screen absent_tree;
  absent_tree.trees.emplace_back();
  ExpectForms(absent_tree, {"0A 00", R"({"trees":[null]})", "Screen {trees: [Tree {}]}"});
  Screen one;
  one.trees.emplace_back(Tree()).get_or_create().mod = "a";
  one.paused = true;
  ExpectForms(one, {"0A 03 0A 01 61 10 01", R"({"trees":[{"mod":"a"}],"paused":true})",
                    R"(Screen {trees: [Tree {mod: "a"}] paused: true})"});
  // Fields in any order read alike.
  EXPECT_TRUE(FromHex<Screen>("10 01 0A 03 0A 01 61").EqualVT(one));
  Tree generation;
  generation.generation = 5;
  ExpectForms(generation, {"28 05", R"({"generation":"5"})", "Tree {generation: 5}"});
}

TEST(Node, Sizes) {
  struct Case {
    const char* name;
    void (*set)(Node&);
    const char* hex;
  } cases[] = {
      {"hero -1", [](Node& n) { n.hero = -1; }, "88 01 FF FF FF FF FF FF FF FF FF 01"},
      {"kind", [](Node& n) { n.kind = KIND_LABEL; }, "10 01"},
      {"free cursor", [](Node& n) { n.free_cursor = true; }, "F8 01 01"},
      {"absent timeline", [](Node& n) { n.timelines.emplace_back(); }, "C2 03 00"},
      {"absent cue", [](Node& n) { n.cues.emplace_back(); }, "A2 02 00"},
      {"text entry without a record, after field 56",
       [](Node& n) {
         n.input = Node_TextEntry{};
         n.timelines.emplace_back();
       },
       "C2 03 00 9A 01 00"},
      {"slider without a record", [](Node& n) { n.input = Node_Slider{}; }, "A2 01 00"},
      {"empty map entry", [](Node& n) { n.variables[""] = ""; }, "C2 01 04 0A 00 12 00"},
      {"hide hud packed",
       [](Node& n) {
         n.hide_hud = {HUD_PART_ALL, HUD_PART_HINTS};
       },
       "4A 02 0C 15"},
      {"steam id is fixed64", [](Node& n) { n.steam_id = 1; }, "C9 01 01 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    c.set(n);
    EXPECT_EQ(Hex(n.MarshalVT()), Hex(Bytes(c.hex)));
    EXPECT_EQ(n.SizeVT(), Bytes(c.hex).size());
    EXPECT_TRUE(FromHex<Node>(c.hex).EqualVT(n));
  }
  Length fit;
  fit.value = Length_FitChildren{false};
  ExpectForms(fit, {"18 00", R"({"fitChildren":false})", "Length {fit_children: false}"});
  Length pixels;
  pixels.value = Length_Pixels{0};
  ExpectForms(pixels, {"0D 00 00 00 00", R"({"pixels":0})", "Length {pixels: 0}"});
  Length percent;
  percent.value = Length_Percent{0};
  EXPECT_FALSE(pixels.EqualVT(percent));
  Binding b;
  b.variables[""] = "";
  EXPECT_EQ(Hex(b.MarshalVT()), "32 04 0A 00 12 00");
}

TEST(Style, Forms) {
  const proto::testing::FormCase<Style> cases[] = {
      {"empty", [](Style&) {}, {"", "{}", "Style {}"}},
      {"uppercase",
       [](Style& s) { s.uppercase = true; },
       {"80 01 01", R"({"uppercase":true})", "Style {uppercase: true}"}},
      {"turn",
       [](Style& s) { s.turn = 1; },
       {"FD 02 00 00 80 3F", R"({"turn":1})", "Style {turn: 1}"}},
      {"background",
       [](Style& s) { s.background = 255; },
       {"45 FF 00 00 00", R"({"background":255})", "Style {background: 255}"}},
      {"opacity present at 0",
       [](Style& s) { s.opacity = 0; },
       {"75 00 00 00 00", R"({"opacity":0})", "Style {opacity: 0}"}},
      {"opacity present at -0",
       [](Style& s) { s.opacity = -0.0f; },
       {"75 00 00 00 80", R"({"opacity":-0})", "Style {opacity: -0}"}},
      {"z index -1",
       [](Style& s) { s.z_index = -1; },
       {"D8 01 FF FF FF FF FF FF FF FF FF 01", R"({"zIndex":-1})", "Style {z_index: -1}"}},
      {"negative zero and false are left out",
       [](Style& s) { s.font_size = -0.0f; },
       {"", "{}", "Style {}"}},
      {"empty width",
       [](Style& s) { s.width.emplace(); },
       {"0A 00", R"({"width":{}})", "Style {width: Length {}}"}},
      {"colour",
       [](Style& s) {
         s.color = 4294967295u;
         s.z_index = -2;
       },
       {nullptr, R"({"color":4294967295,"zIndex":-2})", "Style {color: 4294967295 z_index: -2}"}},
  };
  proto::testing::ExpectFormsTable(cases);
  Style blur;
  blur.blur = NAN;
  EXPECT_EQ(blur.String(), "Style {blur: NaN}");
  EXPECT_TRUE(blur.EqualVT(blur));
  EXPECT_FALSE(blur.CloneVT().EqualVT(blur));
  Style absent, zero;
  zero.opacity = 0;
  EXPECT_FALSE(absent.EqualVT(zero));
}

TEST(Node, TextForm) {
  List list;
  list.row_height = 24.5;
  list.total = 2;
  Row& a = list.rows.emplace_back(Row()).get_or_create();
  a.key = "a";
  a.fields["name"] = "Ann";
  a.fields["hp"] = "100";
  list.rows.emplace_back(Row()).get_or_create().key = "b";
  list.selected = "a";
  EXPECT_EQ(
      list.String(),
      R"(List {row_height: 24.5 total: 2 rows: [Row {key: "a" fields: { "hp": "100" "name": "Ann" }}, )"
      R"(Row {key: "b"}] selected: "a"})");

  Node n;
  n.id = "bar";
  n.kind = KIND_LIST;
  n.text = "Say \"hi\"\n";
  Style& s = n.style.emplace();
  s.width.emplace().value = Length_Percent{50};
  s.opacity = 0;
  n.hide_hud = {HUD_PART_MINIMAP, static_cast<HudPart>(99)};
  Slider& slider = std::get<Node_Slider>(n.input = Node_Slider{}).slider.emplace();
  slider.value = 0.25;
  slider.max = 1;
  n.variables["hp"] = "100";
  n.list.emplace();
  EXPECT_EQ(
      n.String(),
      R"(Node {id: "bar" kind: "KIND_LIST" text: "Say \"hi\"\n" style: Style {width: Length )"
      R"({percent: 50} opacity: 0} hide_hud: ["HUD_PART_MINIMAP", "99"] slider: Slider {value: )"
      R"(0.25 max: 1} variables: { "hp": "100" } list: List {}})");

  struct Case {
    void (*set)(Node&);
    const char* text;
  } cases[] = {
      {[](Node& n) { n.kind = static_cast<Kind>(99); }, R"(Node {kind: "99"})"},
      {[](Node& n) { n.kind = static_cast<Kind>(-1); }, R"(Node {kind: "-1"})"},
      {[](Node& n) { n.text = "\t\\\xff\xc3\xa9\xc2\xa0"; }, R"(Node {text: "\t\\\xff)"
                                                             "\xc3\xa9"
                                                             R"(\u00a0"})"},
      {[](Node& n) {
         n.input = Node_Range{};
         n.hero_look = HeroLook(1);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    Node n;
    c.set(n);
    if (c.text) {
      EXPECT_EQ(n.String(), c.text);
    }
  }
  // A range member prints where the oneof's first member (19) stands, after hero_look (18).
  Node with_range;
  cases[3].set(with_range);
  std::string range = with_range.String();
  EXPECT_TRUE(range.ends_with("range: Range {}}")) << range;
  EXPECT_EQ(MarshalProtoText(KIND_LABEL), "KIND_LABEL");

  Clip clip;
  clip.shape = Clip_Rect{};
  ExpectForms(clip, {"0A 00", R"({"rect":null})", "Clip {rect: ClipRect {}}"});
  Cue cue;
  cue.number = 3;
  cue.sound = "tick";
  cue.seconds = 0.5;
  EXPECT_EQ(cue.String(), R"(Cue {number: 3 sound: "tick" seconds: 0.5})");
}

TEST(Enums, Forms) {
  EXPECT_EQ(String(HUD_PART_ABILITY_REMINDERS), "HUD_PART_ABILITY_REMINDERS");
  EXPECT_EQ(HUD_PART_ABILITY_REMINDERS, 30);
  EXPECT_EQ(String(static_cast<HudPart>(31)), "31");
  EXPECT_EQ(String(static_cast<Kind>(4)), "KIND_LAYOUT");
  EXPECT_EQ(MarshalText(FRAME_HUD), "FRAME_HUD");
  EXPECT_EQ(MarshalJSON(HudPart(12)), "12");
  Node n;
  n.hide_hud = {static_cast<HudPart>(31), HudPart(0)};
  EXPECT_EQ(JsonNames(n), R"({"hideHud":["31","HUD_PART_UNKNOWN"]})");
  EXPECT_EQ(FromJson<Node>(JsonNames(n)).hide_hud, n.hide_hud);
  EXPECT_EQ(Hex(n.MarshalVT()), "4A 02 1F 00");
  for (const char* in : {R"({"kind":"KIND_LABEL"})", R"({"kind":1})", R"({"kind":"1"})"})
    EXPECT_EQ(FromJson<Node>(in).kind, KIND_LABEL) << in;
  EXPECT_EQ(FromJson<Node>(R"({"kind":null})").kind, KIND_PANEL);
  EXPECT_EQ(JsonError<Node>(R"({"hideHud":["hud_part_all"]})"),
            R"(unmarshal error: unknown value for enum: "hud_part_all")");
  EXPECT_EQ(FromJson<Node>(R"({"hideHud":["HUD_PART_ALL","12"]})").hide_hud,
            (std::vector<HudPart>{HUD_PART_ALL, HUD_PART_ALL}));
  Node discard;
  ASSERT_FALSE(discard.UnmarshalJSON(
      R"({"kind":"label"})", proto::runtime::JsonReadOptions{.discard_unknown_enums = true}));
  EXPECT_EQ(discard.kind, 0);
}

TEST(Node, BinaryReading) {
  // Two style fields merge; a bool reads any non-zero varint; a uint32 keeps the low 32 bits.
  Node n = FromHex<Node>("32 02 58 01 32 05 55 00 00 40 41 78 02 80 02 85 80 80 80 10");
  EXPECT_TRUE(n.style->bold);
  EXPECT_EQ(n.style->font_size, 12);
  EXPECT_TRUE(n.disabled);
  EXPECT_EQ(n.item, 5u);
  // Packed and unpacked values of one list mix; an empty run adds nothing.
  EXPECT_EQ(FromHex<Node>("48 03 4A 02 01 02 4A 00").hide_hud,
            (std::vector<HudPart>{HudPart(3), HudPart(1), HudPart(2)}));
  EXPECT_EQ(BinaryError<Node>("4A 02 01 80"), "unexpected EOF");
  // Map entries: a missing key or value is empty; a later key wins; field 3 is skipped.
  Node m = FromHex<Node>("C2 01 03 12 01 31 C2 01 05 0A 01 61 1A 00 C2 01 06 0A 01 61 12 01 32");
  EXPECT_EQ(m.variables.size(), 2u);
  EXPECT_EQ(m.variables.at(""), "1");
  EXPECT_EQ(m.variables.at("a"), "2");
  EXPECT_EQ(Hex(m.unknown_fields_), "");
  EXPECT_EQ(BinaryError<Node>("C2 01 02 0A 05"), "unexpected EOF");
  // The same oneof member merges; another replaces; a failing member leaves the earlier one.
  Node twice = FromHex<Node>("9A 01 03 0A 01 61 9A 01 02 18 02");
  EXPECT_EQ(std::get<Node_TextEntry>(twice.input).text_entry->text, "a");
  EXPECT_EQ(std::get<Node_TextEntry>(twice.input).text_entry->max_length, 2u);
  EXPECT_TRUE(std::holds_alternative<Node_Slider>(FromHex<Node>("9A 01 00 A2 01 00").input));
  Node failed;
  EXPECT_NE(failed.UnmarshalVT(Bytes("9A 01 00 A2 01 01 00")), nullptr);
  EXPECT_TRUE(std::holds_alternative<Node_TextEntry>(failed.input));
  // Unknown fields of every wire type are kept in arrival order.
  Toggle t =
      FromHex<Toggle>("10 05 19 01 02 03 04 05 06 07 08 22 01 00 2B 08 01 2C 35 01 02 03 04");
  EXPECT_EQ(Hex(t.MarshalVT()),
            "10 05 19 01 02 03 04 05 06 07 08 22 01 00 2B 08 01 2C 35 01 02 03 04");
  EXPECT_EQ(BinaryError<Toggle>("16"), "proto: illegal wireType 6");
  // Errors.
  EXPECT_EQ(BinaryError<Screen>("12 00"), "proto: wrong wireType = 2 for field Paused");
  EXPECT_EQ(BinaryError<Screen>("04"), "proto: Screen: wiretype end group for non-group");
  EXPECT_EQ(BinaryError<Screen>("0C"), "proto: Screen: wiretype end group for non-group");
  EXPECT_EQ(BinaryError<Screen>("00"), "proto: Screen: illegal tag 0 (wire type 0)");
  // An error deep in the tree comes back unchanged: Screen > Tree > Node > Style > Edges.
  EXPECT_EQ(BinaryError<Screen>("0A 08 12 06 32 04 32 02 00 00"),
            "proto: Edges: illegal tag 0 (wire type 0)");
}

TEST(Node, JsonReading) {
  EXPECT_EQ(FromJson<Node>(R"({"steamId":"123"})").steam_id, 123u);
  EXPECT_EQ(FromJson<Node>(R"({"steam_id":123})").steam_id, 123u);
  EXPECT_EQ(FromJson<Node>(R"({"SteamId":123,"x":{"y":[1,{}]}})").steam_id, 0u);
  Node styles = FromJson<Node>(R"({"style":{"bold":true},"style":{"italic":true}})");
  EXPECT_FALSE(styles.style->bold);
  EXPECT_TRUE(styles.style->italic);
  EXPECT_FALSE(FromJson<Node>(R"({"style":null})").style);

  Node cues;
  cues.cues.resize(2);
  ASSERT_FALSE(cues.UnmarshalJSON(R"({"cues":[{"number":1}],"cues":[]})"));
  EXPECT_EQ(cues.cues.size(), 3u);
  ASSERT_FALSE(cues.UnmarshalJSON(R"({"cues":null,"cues":[null]})"));
  ASSERT_EQ(cues.cues.size(), 1u);
  EXPECT_FALSE(cues.cues[0]);
  Node bad;
  EXPECT_NE(bad.UnmarshalJSON(R"({"cues":[{"number":"x"}]})"), nullptr);
  EXPECT_TRUE(bad.cues.empty());
  EXPECT_EQ(FromJson<Node>(R"({"classes":["a",null]})").classes,
            (std::vector<std::string>{"a", ""}));
  Node vars = FromJson<Node>(R"({"variables":{"a":"1","a":"2","b":null}})");
  EXPECT_EQ(vars.variables.at("a"), "2");
  EXPECT_EQ(vars.variables.at("b"), "");
  EXPECT_EQ(FromJson<Node>(R"({"variables":{"a":"1"},"variables":{"c":"3"}})").variables.size(),
            1u);
  // A present empty map is written in JSON only.
  Node empty_map = FromJson<Node>(R"({"variables":{}})");
  EXPECT_EQ(*empty_map.MarshalJSON(), R"({"variables":{}})");
  EXPECT_EQ(empty_map.MarshalVT(), "");
  EXPECT_EQ(empty_map.String(), "Node {}");
  EXPECT_TRUE(empty_map.EqualVT(Node()));

  EXPECT_TRUE(
      std::holds_alternative<Node_Toggle>(FromJson<Node>(R"({"slider":{},"toggle":{}})").input));
  Node range = FromJson<Node>(R"({"range":null})");
  ASSERT_TRUE(std::holds_alternative<Node_Range>(range.input));
  EXPECT_FALSE(std::get<Node_Range>(range.input).range);
  EXPECT_EQ(
      std::get<Length_Percent>(FromJson<Length>(R"({"pixels":3,"percent":50})").value).percent, 50);
  EXPECT_EQ(std::get<Length_Pixels>(FromJson<Length>(R"({"pixels":null})").value).pixels, 0);
  EXPECT_NE(JsonError<Length>(R"({"fitChildren":null})"), "");

  for (const char* in : {R"({"first":"7"})", R"({"first":7.0})", R"({"first":7e0})"})
    EXPECT_EQ(FromJson<List>(in).first, 7u) << in;
  EXPECT_FALSE(FromJson<List>(R"({"focusAt":null})").focus_at.has_value());
  EXPECT_EQ(FromJson<List>(R"({"focusAt":0})").focus_at, 0u);
  EXPECT_TRUE(std::isnan(FromJson<List>(R"({"rowHeight":"NaN"})").row_height));
  EXPECT_EQ(FromJson<List>(R"({"rowHeight":null})").row_height, 0);
  EXPECT_EQ(FromJson<Tree>(R"({"mod":null})").mod, "");

  EXPECT_EQ(JsonError<List>(R"({"first":null})"),
            "unmarshal error: invalid value type for uint32: Null");
  EXPECT_EQ(JsonError<List>(R"({"rowHeight":NaN})"),
            "unmarshal error: invalid value type for float32: unknown");
  EXPECT_EQ(JsonError<Node>(R"({"kind":true})"),
            "unmarshal error: invalid value type for enum: Bool");
  Node kind;
  kind.kind = KIND_LABEL;
  EXPECT_EQ(kind.UnmarshalJSON(R"({"kind":"label"})").Message(),
            R"(unmarshal error: unknown value for enum: "label")");
  EXPECT_EQ(kind.kind, KIND_LABEL);
  std::string fraction = JsonError<List>(R"({"first":7.5})");
  EXPECT_TRUE(fraction.starts_with("unmarshal error: invalid value for uint32: ") &&
              fraction.ends_with("invalid syntax"))
      << fraction;
  std::string spaced = JsonError<List>(R"({"rowHeight":" 1"})");
  EXPECT_TRUE(spaced.starts_with("unmarshal error: invalid value for float32: ") &&
              spaced.ends_with("invalid syntax"))
      << spaced;
  for (const char* in : {R"({"paused":"true"})", R"({"paused":1})"})
    EXPECT_NE(JsonError<Screen>(in), "") << in;
  std::string deep = JsonError<Screen>(R"({"trees":[{"nodes":[{"style":{"zIndex":"abc"}}]}]})");
  EXPECT_TRUE(deep.starts_with(
                  R"(unmarshal error at path "trees.nodes.style": invalid value for int32: )") &&
              deep.ends_with("invalid syntax"))
      << deep;
  // After the first error no later member is read.
  Node stop;
  stop.id = "kept";
  EXPECT_NE(stop.UnmarshalJSON(R"({"kind":"nope","id":"x"})"), nullptr);
  EXPECT_EQ(stop.id, "kept");
}

TEST(Controls, Forms) {
  TextEntry entry;
  entry.max_length = 300;
  ExpectForms(entry, {"18 AC 02", R"({"maxLength":300})", "TextEntry {max_length: 300}"});
  Dropdown dropdown;
  dropdown.options = {"a", ""};
  dropdown.selected = 1;
  ExpectForms(dropdown, {"0A 01 61 0A 00 10 01", R"({"options":["a",""],"selected":1})",
                         R"(Dropdown {options: ["a", ""] selected: 1})"});
  EXPECT_EQ(FromHex<Dropdown>("0A 01 61 0A 01 62").options, (std::vector<std::string>{"a", "b"}));
  Toggle on;
  on.on = true;
  ExpectForms(on, {"08 01", R"({"on":true})", "Toggle {on: true}"});
  Slider wheel;
  wheel.wheel = true;
  EXPECT_EQ(Hex(wheel.MarshalVT()), "28 01");
  Slider neg;
  neg.value = -0.0f;
  EXPECT_TRUE(neg.EqualVT(Slider()));
  RangeHandle handle;
  handle.name = "lo";
  handle.value = 0.5;
  EXPECT_EQ(Hex(handle.MarshalVT()), "0A 02 6C 6F 15 00 00 00 3F");
  Range range;
  range.handles.emplace_back();
  ExpectForms(range, {"0A 00", R"({"handles":[null]})", "Range {handles: [RangeHandle {}]}"});
  EXPECT_EQ(FromHex<Range>("0A 00").handles.size(), 1u);
}

TEST(Effects, Forms) {
  GradientStop stop;
  stop.at = 0.5;
  stop.color = 258;
  ExpectForms(stop, {"0D 00 00 00 3F 15 02 01 00 00", R"({"at":0.5,"color":258})",
                     "GradientStop {at: 0.5 color: 258}"});
  Transform scale;
  scale.scale_x = 0;
  ExpectForms(scale, {"1D 00 00 00 00", R"({"scaleX":0})", "Transform {scale_x: 0}"});
  EXPECT_EQ(Transform().GetScaleX(), 0);
  ClipRadial radial;
  radial.center_x = -0.0f;
  radial.start = -0.0f;
  EXPECT_EQ(Hex(radial.MarshalVT()), "0D 00 00 00 80");
  ExpectForms(Shadow(), {"", "{}", "Shadow {}"});
  EXPECT_TRUE(
      std::holds_alternative<Clip_Radial>(FromJson<Clip>(R"({"rect":{},"radial":{}})").shape));
  Gradient stops = FromJson<Gradient>(R"({"stops":[null]})");
  EXPECT_EQ(Hex(stops.MarshalVT()), "12 00");
  EXPECT_EQ(stops.String(), "Gradient {stops: [GradientStop {}]}");
  EXPECT_TRUE(FromJson<Gradient>(R"({"stops":[{}],"stops":null})").stops.empty());
  Transition transition;
  transition.easing = EASING_EASE_OUT;
  EXPECT_EQ(transition.MarshalVT(), "");
  transition.curve.emplace();
  EXPECT_EQ(Hex(transition.MarshalVT()), "22 00");
  EXPECT_FALSE(transition.EqualVT(Transition()));
  Gradient shape;
  shape.shape = GRADIENT_SHAPE_RADIAL;
  ExpectForms(shape, {"08 04", R"({"shape":4})", R"(Gradient {shape: "GRADIENT_SHAPE_RADIAL"})"});
  EXPECT_EQ(JsonNames(shape), R"({"shape":"GRADIENT_SHAPE_RADIAL"})");
  // Two stops in swapped order differ.
  Gradient ab, ba;
  ab.stops.emplace_back(GradientStop()).get_or_create().at = 1;
  ab.stops.emplace_back(GradientStop());
  ba.stops.emplace_back(GradientStop());
  ba.stops.emplace_back(GradientStop()).get_or_create().at = 1;
  EXPECT_FALSE(ab.EqualVT(ba));
  // Same-member oneof parts merge in binary; another member replaces.
  Clip merged = FromHex<Clip>("0A 05 0D 00 00 80 3F 0A 05 15 00 00 00 40");
  EXPECT_EQ(std::get<Clip_Rect>(merged.shape).rect->top, 1);
  EXPECT_EQ(std::get<Clip_Rect>(merged.shape).rect->right, 2);
  EXPECT_TRUE(
      std::holds_alternative<Clip_Radial>(FromHex<Clip>("0A 05 0D 00 00 80 3F 12 00").shape));
}

TEST(Attachments, Forms) {
  Binding visible;
  visible.visible = false;
  ExpectForms(visible, {"18 00", R"({"visible":false})", "Binding {visible: false}"});
  EXPECT_FALSE(visible.EqualVT(Binding()));
  Binding text;
  text.text = "";
  ExpectForms(text, {"12 00", R"({"text":""})", R"(Binding {text: ""})"});
  Binding vars;
  vars.variables["b"] = "2";
  vars.variables["a"] = "1";
  EXPECT_EQ(*vars.MarshalJSON(), R"({"variables":{"a":"1","b":"2"}})");
  Binding classes;
  classes.classes = {"", "x"};
  EXPECT_EQ(Hex(classes.MarshalVT()), "3A 00 3A 01 78");
  Menu menu;
  menu.priority = -1;
  EXPECT_EQ(Hex(menu.MarshalVT()), "20 FF FF FF FF FF FF FF FF FF 01");
  Menu mode;
  mode.mode = MenuMode(1);
  EXPECT_EQ(*mode.MarshalJSON(), R"({"mode":1})");
  EXPECT_EQ(JsonNames(mode), R"({"mode":"MENU_MODE_TOGGLE"})");
  EXPECT_EQ(mode.String(), R"(Menu {mode: "MENU_MODE_TOGGLE"})");
  DocumentInput control;
  control.control = 5;
  ExpectForms(control, {"18 05", R"({"control":"5"})", "DocumentInput {control: 5}"});
  Cycle cycle;
  cycle.seconds = 0.5;
  EXPECT_EQ(Hex(cycle.MarshalVT()), "15 00 00 00 3F");
  EXPECT_FALSE(
      FromJson<Binding>(R"({"style":null,"text":null,"variables":null})").text.has_value());
}

TEST(Timelines, Forms) {
  Timeline unknown = FromHex<Timeline>("18 05 2A 00");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "2A 00 18 05");
  Clock neg, zero;
  neg.seconds = -0.0;
  EXPECT_EQ(*neg.MarshalJSON(), "{}");
  EXPECT_TRUE(neg.EqualVT(zero));
  Clock nan;
  nan.seconds = NAN;
  EXPECT_EQ(*nan.MarshalJSON(), R"({"seconds":"NaN"})");
  EXPECT_FALSE(nan.EqualVT(nan.CloneVT()));
  TimelineStep step;
  step.classes = {"", "x"};
  ExpectForms(
      step, {"1A 00 1A 01 78", R"({"classes":["","x"]})", R"(TimelineStep {classes: ["", "x"]})"});
  TimelineStep styled;
  styled.style.emplace();
  ExpectForms(styled, {"22 00", R"({"style":{}})", "TimelineStep {style: Style {}}"});
  EXPECT_FALSE(styled.EqualVT(TimelineStep()));
  AbilityRow absent, empty;
  absent.abilities.emplace_back();
  empty.abilities.emplace_back(ShownAbility());
  EXPECT_TRUE(absent.EqualVT(empty));
  EXPECT_EQ(absent.MarshalVT(), empty.MarshalVT());
  EXPECT_EQ(*absent.MarshalJSON(), R"({"abilities":[null]})");
  Region region;
  region.left = 1;
  EXPECT_EQ(Hex(region.MarshalVT()), "0D 00 00 80 3F");
  region.left = -0.0f;
  EXPECT_EQ(region.String(), "Region {}");
}

// A node whose list holds one node whose list holds one node, `levels` deep.
Node Nested(int levels) {
  Node root;
  Node* at = &root;
  for (int i = 0; i < levels; i++)
    at = &at->list.emplace().row.emplace_back(Node()).get_or_create();
  return root;
}

TEST(Node, NestingLimit) {
  // Every level of the tree is two records (a Node and its List). The binary reader stops at 100
  // nested records; the JSON reader at 200 objects and arrays read into records (a level is a
  // node object, its list object and the row array).
  Node ok = Nested(50);
  Node back;
  ASSERT_FALSE(back.UnmarshalVT(ok.MarshalVT()));
  EXPECT_TRUE(back.EqualVT(ok));
  ASSERT_FALSE(back.UnmarshalJSON(*ok.MarshalJSON()));

  Node failed;
  EXPECT_EQ(BinaryError<Node>(Hex(Nested(51).MarshalVT())),
            "proto: exceeded maximum recursion depth");
  ASSERT_FALSE(back.UnmarshalJSON(*Nested(66).MarshalJSON()));
  EXPECT_EQ(
      JsonError<Node>(*Nested(67).MarshalJSON()).find("exceeded max depth") != std::string::npos,
      true);
  // Hostile input: a million opening brackets fail without exhausting the stack.
  std::string brackets = R"({"list":)" + std::string(1000000, '[');
  EXPECT_NE(JsonError<Node>(brackets), "");
  // Binary input nested 100,000 levels deep fails the same way.
  std::string reversed;  // built from the innermost record outwards, back to front
  for (int i = 0; i < 100000; i++) {
    uint64_t len = reversed.size();
    std::string varint;
    do {
      varint += static_cast<char>((len & 0x7f) | (len >= 0x80 ? 0x80 : 0));
      len >>= 7;
    } while (len);
    reversed.append(varint.rbegin(), varint.rend());
    reversed += i % 2 ? "\x03\xba" : "\x0a";  // Node.list, List.row (reversed key bytes)
  }
  std::string nested(reversed.rbegin(), reversed.rend());
  EXPECT_EQ(failed.UnmarshalVT(nested).Message(), "proto: exceeded maximum recursion depth");
}

}  // namespace
}  // namespace pinward::src::wasm::ui
