// The session, overlay and UI records read by Debian's libprotobuf from the same .proto files
// (dynamic messages, no generated code): our bytes must mean the same to it, field for field, and
// its bytes must read back into equal records.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>

#include "mods/native/src/session/session.pb.h"
#include "proto/testing/forms.h"

namespace mods::native::src::session {
namespace {

namespace gp = google::protobuf;

class Quiet : public gp::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column,
                const std::string& message) override {
    ADD_FAILURE() << file << ":" << line << ":" << column << ": " << message;
  }
};

// The stock library's view of our schema.
class Stock {
 public:
  Stock() {
    tree_.MapPath("", OST_SOURCE_DIR);
    tree_.MapPath("", OST_PROTOBUF_INCLUDE);
    importer_ = std::make_unique<gp::compiler::Importer>(&tree_, &errors_);
    EXPECT_NE(importer_->Import("mods/native/src/session/session.proto"), nullptr);
  }
  std::unique_ptr<gp::Message> New(const std::string& full_name) {
    const gp::Descriptor* d = importer_->pool()->FindMessageTypeByName(full_name);
    EXPECT_NE(d, nullptr) << full_name;
    return std::unique_ptr<gp::Message>(factory_.GetPrototype(d)->New());
  }

 private:
  gp::compiler::DiskSourceTree tree_;
  Quiet errors_;
  std::unique_ptr<gp::compiler::Importer> importer_;
  gp::DynamicMessageFactory factory_;
};

// Whether the stock reader met a field it does not know anywhere in the message.
bool HasUnknown(const gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return true;
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); i++)
        if (HasUnknown(r->GetRepeatedMessage(m, f, i))) return true;
    } else if (HasUnknown(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// A status with something in every kind of field, nested down to the overlay and the UI tree.
OstravineSessionStatus Sample() {
  OstravineSessionStatus s;
  SessionConnection& c = s.connections.emplace_back(SessionConnection()).get_or_create();
  c.client_slot = -1;
  c.steam_id = 76561198000000001ull;
  c.next_gate = 0;
  c.load.emplace().stages = {"a", ""};
  s.keepalive_seconds = 30;
  s.mod_start = 1ull << 60;
  s.match_ended = true;
  ModRecycleStatus& r = s.mod_recycle.emplace();
  r.state = MOD_RECYCLE_STATE_FAILED;
  r.started_unix_millis = -5;
  r.frame_p99_ms = 16.5;
  r.policy.emplace().mod_frame_p50_ms = 2.25;
  s.reload_holds.emplace().slugs = {"x", "y"};
  s.controller_wants.emplace()
      .wants.emplace_back(pinward::src::wasm::controllers::ControllerWant())
      .get_or_create()
      .player = -3;
  teambattle::TeamBattleBody& tb =
      s.team_battles.emplace_back(teambattle::TeamBattleBody()).get_or_create();
  tb.phase = teambattle::TEAM_BATTLE_PHASE_LIVE;
  tb.round_damage_taken = 0;
  tb.edge_distance = 1.5f;
  tb.round_combat.emplace().kills = 3;
  tb.ladder_heroes = {"hero_a"};
  PlayerRoutePresentation& presentation =
      s.routes.emplace_back(PlayerRoutePresentation()).get_or_create();
  presentation.steam_id = 9;
  overlay::OverlayEnvelope& e = presentation.overlay.emplace();
  e.time_seconds = 12.5;
  e.sequence = 7;
  e.frame = std::string("\x00\xff", 2);
  e.players = 0;
  overlay::RunBody& run =
      std::get<overlay::OverlayEnvelope_Run>(e.body = overlay::OverlayEnvelope_Run{}).run.emplace();
  run.wrong_gate_index = -2;
  run.splits.emplace_back(overlay::OverlaySplit()).get_or_create().split_seconds = 0.5;
  run.position.emplace().x = -1;
  overlay::DebriefBody& debrief =
      std::get<overlay::OverlayEnvelope_Debrief>(
          s.routes.emplace_back(PlayerRoutePresentation()).get_or_create().overlay.emplace().body =
              overlay::OverlayEnvelope_Debrief{})
          .debrief.emplace();
  debrief.summary.emplace().broken_restrictions = {mods::native::src::route::ROUTE_RESTRICTION_BATS,
                                                   mods::native::src::route::RouteRestriction(40)};
  debrief.summary->grade = overlay::silver;
  pinward::src::wasm::ui::Node& node = e.screen.emplace()
                                           .trees.emplace_back(pinward::src::wasm::ui::Tree())
                                           .get_or_create()
                                           .nodes.emplace_back(pinward::src::wasm::ui::Node())
                                           .get_or_create();
  node.kind = pinward::src::wasm::ui::KIND_LIST;
  node.steam_id = 5;
  node.hide_hud = {pinward::src::wasm::ui::HUD_PART_ALL, pinward::src::wasm::ui::HudPart(-1)};
  node.variables["b"] = "2";
  node.style.emplace().background = 0xff00ff00u;
  node.style->opacity = 0;
  // An empty member record rather than none: JSON null for a member means "set, no record" to
  // this family and "not set" to the stock parser.
  node.input = pinward::src::wasm::ui::Node_Slider{pinward::src::wasm::ui::Slider()};
  node.list.emplace().row.emplace_back(pinward::src::wasm::ui::Node()).get_or_create().id = "child";
  return s;
}

TEST(CrossDecode, StockReadsOurBytesAndWeReadItsBytes) {
  Stock stock;
  OstravineSessionStatus ours = Sample();
  std::unique_ptr<gp::Message> theirs = stock.New("mods.native.src.session.OstravineSessionStatus");
  ASSERT_TRUE(theirs->ParseFromString(ours.MarshalVT()));
  EXPECT_FALSE(HasUnknown(*theirs));
  EXPECT_EQ(theirs->ByteSizeLong(), ours.SizeVT());  // same fields, same sizes
  // Spot checks through the stock reflection.
  std::string text;
  gp::TextFormat::PrintToString(*theirs, &text);
  for (const char* want :
       {"client_slot: -1", "next_gate: 0", "state: MOD_RECYCLE_STATE_FAILED",
        "started_unix_millis: -5", "wrong_gate_index: -2", "players: 0", "round_damage_taken: 0",
        "hide_hud: HUD_PART_ALL", "hide_hud: -1", "steam_id: 5", "background: 4278255360",
        "opacity: 0", "slider {", "id: \"child\"", "player: -3"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;

  // Its encoding (oneof at its number, its own field order) reads back into an equal record.
  OstravineSessionStatus back;
  ASSERT_FALSE(back.UnmarshalVT(theirs->SerializeAsString()));
  EXPECT_TRUE(back.EqualVT(ours));
  // And ours, re-read by it, is the same message.
  std::unique_ptr<gp::Message> again = stock.New("mods.native.src.session.OstravineSessionStatus");
  ASSERT_TRUE(again->ParseFromString(back.MarshalVT()));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*theirs, *again));
}

TEST(CrossDecode, JsonFromTheStockWriterReads) {
  Stock stock;
  OstravineSessionStatus ours = Sample();
  std::unique_ptr<gp::Message> theirs = stock.New("mods.native.src.session.OstravineSessionStatus");
  ASSERT_TRUE(theirs->ParseFromString(ours.MarshalVT()));
  std::string json;
  gp::util::JsonPrintOptions names;
  ASSERT_TRUE(gp::util::MessageToJsonString(*theirs, &json, names).ok());
  OstravineSessionStatus from_json;
  base::errors::Error err = from_json.UnmarshalJSON(json);
  ASSERT_FALSE(err) << err.Message() << "\n" << json;
  EXPECT_TRUE(from_json.EqualVT(ours)) << json;
  // Our JSON, enumerations as numbers, is read by the stock parser into the same message.
  std::unique_ptr<gp::Message> parsed = stock.New("mods.native.src.session.OstravineSessionStatus");
  ASSERT_TRUE(gp::util::JsonStringToMessage(*ours.MarshalJSON(), parsed.get()).ok());
  gp::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(*theirs, *parsed)) << report;
}

}  // namespace
}  // namespace mods::native::src::session
