// Decode plus equality of an overlay frame and of a session status with many players: our records
// against libprotobuf's generated code for the same schema (bench only). Both sides read the same
// bytes, checked at start to mean the same message to both.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>

#include "mods/native/src/session/session.pb.h"
#include "stock/mods/native/src/session/session.pb.h"

namespace {

namespace ov = mods::native::src::overlay;
namespace ui = pinward::src::wasm::ui;
namespace ss = mods::native::src::session;

ov::OverlayEnvelope Envelope(int player) {
  ov::OverlayEnvelope e;
  e.schema_version = 3;
  e.slot = player;
  e.tick = 100000 + player;
  e.time_seconds = 612.25;
  e.stream_id = "stream-" + std::to_string(player);
  e.sequence = 77;
  e.frame = std::string(64, '\x5a');
  e.hint = "Take the left gate";
  e.players = 12;
  ov::RunBody& run =
      std::get<ov::OverlayEnvelope_Run>(e.body = ov::OverlayEnvelope_Run{}).run.emplace();
  run.route_slug = "midtown-loop";
  run.elapsed_seconds = 41.5;
  run.speed_units_s = 512;
  run.next_gate_index = 7;
  run.split_delta_seconds = -0.25;
  auto& pos = run.position.emplace();
  pos.x = 100.5, pos.y = -20.25, pos.z = 3;
  for (int i = 0; i < 8; i++) {
    ov::OverlaySplit& s = run.splits.emplace_back(ov::OverlaySplit()).get_or_create();
    s.gate_index = i;
    s.gate_label = "Gate " + std::to_string(i);
    s.split_seconds = 4.5 * i;
  }
  run.boxes.emplace().boxes = 3;
  ov::OverlayLoad& load = e.load.emplace();
  load.heading = "Loading";
  load.stages = {"map", "heroes", "mods"};
  ov::CommonsView& commons = e.commons.emplace();
  for (int i = 0; i < 6; i++) {
    ov::CommonsPlayerView& p =
        commons.players.emplace_back(ov::CommonsPlayerView()).get_or_create();
    p.account_id = std::to_string(1000 + i);
    p.name = "Player " + std::to_string(i);
  }
  ui::Tree& tree = e.screen.emplace().trees.emplace_back(ui::Tree()).get_or_create();
  tree.mod = "scoreboard";
  for (int i = 0; i < 12; i++) {
    ui::Node& n = tree.nodes.emplace_back(ui::Node()).get_or_create();
    n.id = "node-" + std::to_string(i);
    n.kind = ui::KIND_LABEL;
    n.text = "Row " + std::to_string(i);
    n.children = {"a", "b"};
    ui::Style& st = n.style.emplace();
    st.width.emplace().value = ui::Length_Percent{50};
    st.font_size = 14;
    st.color = 0xffffffffu;
    n.variables["hp"] = "100";
  }
  return e;
}

ss::OstravineSessionStatus Status(int players) {
  ss::OstravineSessionStatus s;
  for (int i = 0; i < players; i++) {
    ss::SessionConnection& c = s.connections.emplace_back(ss::SessionConnection()).get_or_create();
    c.client_slot = i;
    c.steam_id = 76561198000000000ull + i;
    c.connection_generation = 2;
    c.running = true;
    c.next_gate = i % 5;
    c.hint = "hint";
    c.address = "10.0.0." + std::to_string(i);
    mods::native::src::teambattle::TeamBattleBody& tb =
        s.team_battles.emplace_back(mods::native::src::teambattle::TeamBattleBody())
            .get_or_create();
    tb.steam_id = c.steam_id;
    tb.client_slot = i;
    tb.phase = mods::native::src::teambattle::TEAM_BATTLE_PHASE_LIVE;
    tb.round = 3;
    tb.instruction = "Hold the point";
    tb.round_combat.emplace().kills = i;
    tb.average_damage = 1234.5;
    ss::PlayerRoutePresentation& r =
        s.routes.emplace_back(ss::PlayerRoutePresentation()).get_or_create();
    r.steam_id = c.steam_id;
    r.overlay = Envelope(i);
    ss::PlayerOverlay& o = s.overlays.emplace_back(ss::PlayerOverlay()).get_or_create();
    o.steam_id = c.steam_id;
    o.frame = std::string(200, '\x11');
  }
  s.keepalive_seconds = 30;
  s.mod_start = 1700000000000;
  s.running_mods.emplace().mods.emplace_back(ss::RunningMod()).get_or_create().slug = "scoreboard";
  return s;
}

template <class Ours, class Stock>
void Check(const Ours& ours, const std::string& bytes) {
  Stock stock;
  if (!stock.ParseFromString(bytes) || stock.ByteSizeLong() != bytes.size() ||
      !stock.GetReflection()->GetUnknownFields(stock).empty()) {
    std::fprintf(stderr, "the stock code reads the sample differently\n");
    std::abort();
  }
  Ours back;
  if (back.UnmarshalVT(stock.SerializeAsString()) || !back.EqualVT(ours)) {
    std::fprintf(stderr, "the stock encoding reads back differently\n");
    std::abort();
  }
}

template <class Ours>
void OursDecodeEqual(benchmark::State& state, const Ours& reference) {
  const std::string bytes = reference.MarshalVT();
  for (auto _ : state) {
    Ours m;
    if (m.UnmarshalVT(bytes)) state.SkipWithError("decode failed");
    bool equal = m.EqualVT(reference);
    benchmark::DoNotOptimize(equal);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Stock>
void StockDecodeEqual(benchmark::State& state, const std::string& bytes) {
  Stock reference;
  reference.ParseFromString(bytes);
  for (auto _ : state) {
    Stock m;
    if (!m.ParseFromString(bytes)) state.SkipWithError("decode failed");
    bool equal = google::protobuf::util::MessageDifferencer::Equals(m, reference);
    benchmark::DoNotOptimize(equal);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Stock>
void StockDecode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    Stock m;
    if (!m.ParseFromString(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class Ours>
void OursDecode(benchmark::State& state, const Ours& reference) {
  const std::string bytes = reference.MarshalVT();
  for (auto _ : state) {
    Ours m;
    if (m.UnmarshalVT(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

using StockEnvelope = stock::mods::native::src::overlay::OverlayEnvelope;
using StockStatus = stock::mods::native::src::session::OstravineSessionStatus;

const ov::OverlayEnvelope& EnvelopeSample() {
  static const ov::OverlayEnvelope e = [] {
    ov::OverlayEnvelope x = Envelope(1);
    Check<ov::OverlayEnvelope, StockEnvelope>(x, x.MarshalVT());
    return x;
  }();
  return e;
}

const ss::OstravineSessionStatus& StatusSample() {
  static const ss::OstravineSessionStatus s = [] {
    ss::OstravineSessionStatus x = Status(64);
    Check<ss::OstravineSessionStatus, StockStatus>(x, x.MarshalVT());
    return x;
  }();
  return s;
}

void BM_Envelope_DecodeEqual_Ours(benchmark::State& s) { OursDecodeEqual(s, EnvelopeSample()); }
void BM_Envelope_DecodeEqual_Libprotobuf(benchmark::State& s) {
  StockDecodeEqual<StockEnvelope>(s, EnvelopeSample().MarshalVT());
}
void BM_Envelope_Decode_Ours(benchmark::State& s) { OursDecode(s, EnvelopeSample()); }
void BM_Envelope_Decode_Libprotobuf(benchmark::State& s) {
  StockDecode<StockEnvelope>(s, EnvelopeSample().MarshalVT());
}
void BM_Status64_DecodeEqual_Ours(benchmark::State& s) { OursDecodeEqual(s, StatusSample()); }
void BM_Status64_DecodeEqual_Libprotobuf(benchmark::State& s) {
  StockDecodeEqual<StockStatus>(s, StatusSample().MarshalVT());
}
void BM_Status64_Decode_Ours(benchmark::State& s) { OursDecode(s, StatusSample()); }
void BM_Status64_Decode_Libprotobuf(benchmark::State& s) {
  StockDecode<StockStatus>(s, StatusSample().MarshalVT());
}

BENCHMARK(BM_Envelope_DecodeEqual_Ours);
BENCHMARK(BM_Envelope_DecodeEqual_Libprotobuf);
BENCHMARK(BM_Envelope_Decode_Ours);
BENCHMARK(BM_Envelope_Decode_Libprotobuf);
BENCHMARK(BM_Status64_DecodeEqual_Ours);
BENCHMARK(BM_Status64_DecodeEqual_Libprotobuf);
BENCHMARK(BM_Status64_Decode_Ours);
BENCHMARK(BM_Status64_Decode_Libprotobuf);

}  // namespace
