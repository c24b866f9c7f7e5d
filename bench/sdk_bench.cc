// The kit's records and rules: decoding and comparing a connector state that carries a full
// device command (what the desktop shell does with every state it receives), the manifest check
// of a maximal mod.json, and checking a 64 KiB document against nlohmann-json parsing the same
// bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sdk/ostravine/connector.pb.h"
#include "sdk/ostravine/mods.h"

namespace {

using namespace ostravine;

// A release whose lists hold `n` parts of their largest allowed size (n = 1: the largest
// manifest the rules accept).
struct Sizes {
  int types, fields, settings, choices, metrics, labels, markers, parts, games;
};
constexpr Sizes kMaximal{32, 64, 64, 64, 32, 64, 16, 16, 32};
constexpr Sizes kTypical{4, 8, 8, 4, 4, 4, 4, 2, 2};

ModRelease Release(const Sizes& n) {
  ModRelease r;
  r.slug = "arena";
  r.version = "1.0.0";
  r.name = "Arena";
  r.description = std::string(1024, 'd');
  r.map = "ovn_arena";
  r.runtime = MOD_RUNTIME_WASM;
  r.entry = "bin/mod.wasm";
  r.highlights.assign(6, std::string(200, 'h'));
  r.rules.assign(8, std::string(200, 'r'));
  for (int t = 0; t < n.types; t++) {
    ModObjectType& type = r.object_types.emplace_back().emplace();
    type.name = "type-" + std::to_string(t);
    type.max_bytes = 65536;
    for (int f = 0; f < n.fields; f++) {
      ModObjectField& field = type.fields.emplace_back().emplace();
      field.name = "field_" + std::to_string(f);
      field.kind = f % 2 ? "number" : "string";
    }
    type.indexes = {"field_0", "field_1", "field_2", "field_3"};
  }
  for (int s = 0; s < n.settings; s++) {
    ModSetting& setting = r.settings.emplace_back().emplace();
    setting.key = "setting_" + std::to_string(s);
    setting.label = "Setting";
    setting.kind = MOD_SETTING_KIND_CHOICE;
    for (int c = 0; c < n.choices; c++)
      setting.choices.emplace_back().emplace().value = "c" + std::to_string(c);
    setting.default_value = "c0";
  }
  for (int m = 0; m < n.metrics; m++) {
    ModMetric& metric = r.metrics.emplace_back().emplace();
    metric.name = "metric_" + std::to_string(m);
    metric.kind = MOD_METRIC_KIND_SUM;
    for (int l = 0; l < n.labels; l++) metric.labels.push_back("label" + std::to_string(l));
  }
  for (int k = 0; k < n.markers; k++) {
    MapMarker& marker = r.map_setup.emplace_back().emplace();
    marker.key = "marker-" + std::to_string(k);
    marker.label = "Marker";
    marker.shape = MAP_MARKER_SHAPE_CIRCLE;
    marker.maximum = 256;
    const MapMarker base = marker;
    for (int p = 0; p < n.parts; p++) {
      MapMarker part = base;
      part.key = "part-" + std::to_string(p);
      marker.parts.emplace_back(std::move(part));
    }
  }
  for (int g = 0; g < n.games; g++) {
    GameDefinition& game = r.games.emplace_back().emplace();
    game.game_id = "game-" + std::to_string(g);
    game.name = "Game";
    for (int m = 0; m < 8; m++) {
      ModeDefinition& mode = game.modes.emplace_back().emplace();
      mode.key = "mode" + std::to_string(m);
      mode.name = "Mode " + std::to_string(m);
      mode.max_team_size = 6;
    }
    for (int s = 0; s < 8; s++) {
      SettingDefinition& setting = game.settings.emplace_back().emplace();
      setting.key = "s" + std::to_string(s);
      setting.name = "Setting " + std::to_string(s);
      setting.maximum = 10;
      setting.modes = {"mode0", "mode7"};
    }
    for (int i = 0; i < 8; i++)
      game.screenshots.emplace_back().emplace().url = "shots/" + std::to_string(i) + ".png";
  }
  return r;
}

NativeConnectorState FullState() {
  NativeConnectorState s;
  s.phase = NATIVE_CONNECTOR_PHASE_ONLINE;
  s.message = "Online";
  s.account.emplace().display_name = "Ann";
  s.account->steam_id64 = 76561198000000000ull;
  DeviceCommand& c = s.operation.emplace();
  c.command_id = "command-1";
  c.state = DEVICE_COMMAND_STATE_RUNNING;
  DeviceHost& h = c.host.emplace();
  h.party_object_key = "party/1";
  h.selection.emplace().freestyle = true;
  h.mod_release = Release(kTypical);
  h.ui_release.emplace().slug = "ostravine-ui";
  LobbySetup& l = h.lobby_setup.emplace();
  l.game_id = "game-0";
  l.match.emplace().amber_size = 6;
  for (int i = 0; i < 12; i++) {
    MatchSeat& seat = l.match->assignments.emplace_back().emplace();
    seat.account_id = "account-" + std::to_string(i);
    seat.team = 2 + i % 2;
    seat.hero = "hero_haze";
  }
  LocalHostState& hs = c.host_state.emplace();
  hs.seqno = 99;
  hs.preparation.emplace().step = HOST_PREPARATION_STEP_DOWNLOADING;
  for (int i = 0; i < 16; i++) hs.build_reports.emplace_back().emplace().id = i;
  for (int i = 0; i < 16; i++) c.issued_builds.emplace_back().emplace().slug = "arena";
  for (int i = 0; i < 8; i++) s.play_games.emplace_back().emplace().game_id = "game";
  return s;
}

void BM_ConnectorStateDecodeEqual(benchmark::State& st) {
  const NativeConnectorState previous = FullState();
  const std::string bytes = previous.MarshalVT();
  for (auto _ : st) {
    NativeConnectorState next;
    if (next.UnmarshalVT(bytes)) st.SkipWithError("decode failed");
    bool same = next.EqualVT(previous);
    benchmark::DoNotOptimize(same);
  }
  st.SetBytesProcessed(st.iterations() * bytes.size());
  st.counters["bytes"] = bytes.size();
}
BENCHMARK(BM_ConnectorStateDecodeEqual);

void BM_ValidateManifest(benchmark::State& st) {
  const ModRelease r = Release(kMaximal);
  if (Error err = ValidateManifest(&r)) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : st) {
    Error err = ValidateManifest(&r);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ValidateManifest);

// A 64 KiB document of a type with four indexed fields: rows of objects under one array field.
std::string Document() {
  std::string doc = R"({"name":"board","score":12.5,"done":true,"rows":[)";
  for (int i = 0; doc.size() < 65536 - 80; i++) {
    if (i) doc += ',';
    doc += R"({"player":"p)" + std::to_string(i) + R"(","points":)" + std::to_string(i * 7) +
           R"(,"tags":["a","b"],"ok":false})";
  }
  doc += R"(],"note":"\u00e9\n"})";
  return doc;
}

ModObjectType DocumentType() {
  ModObjectType t;
  t.name = "board";
  t.max_bytes = 65536;
  for (auto [name, kind] : {std::pair{"name", "string"},
                            {"score", "number"},
                            {"done", "boolean"},
                            {"rows", "array"},
                            {"note", "string"}}) {
    ModObjectField& f = t.fields.emplace_back().emplace();
    f.name = name;
    f.kind = kind;
  }
  t.indexes = {"name", "score", "done", "note"};
  return t;
}

void BM_CheckDocument(benchmark::State& st) {
  const std::string doc = Document();
  const ModObjectType t = DocumentType();
  if (auto r = CheckDocument(&t, doc); !r) {
    st.SkipWithError(r.error().Message().c_str());
    return;
  }
  for (auto _ : st) {
    auto r = CheckDocument(&t, doc);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * doc.size());
}
BENCHMARK(BM_CheckDocument);

void BM_NlohmannParse(benchmark::State& st) {
  const std::string doc = Document();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(st.iterations() * doc.size());
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
