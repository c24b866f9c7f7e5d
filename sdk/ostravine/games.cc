#include "sdk/ostravine/games.h"

#include <set>

#include "sdk/ostravine/lobby.h"
#include "sdk/ostravine/text.h"

namespace ostravine {

using base::errors::Errorf;
using base::errors::New;
using proto::runtime::OrDefault;

namespace {

constexpr size_t kMaxScreenshots = 8;
constexpr size_t kMaxCaptionBytes = 200;
constexpr size_t kMaxMarkers = 16;
constexpr size_t kMaxLabelBytes = 64;
constexpr size_t kMaxMarkerDescriptionBytes = 256;
constexpr size_t kMaxKinds = 16;
constexpr uint32_t kMaxMarkerMaximum = 256;

const RE2& MarkerKeyPattern() {
  static const RE2 re("[a-z][a-z0-9-]{0,31}");
  return re;
}

bool Retired(const GameDefinition& g) { return g.status == GAME_STATUS_RETIRED; }

bool ShortLabel(std::string_view label) { return !label.empty() && label.size() <= kMaxLabelBytes; }

// The scheme and host of an absolute URL: scheme ":" "//" authority, the authority ending at the
// first "/", "?" or "#"; the host is the authority without user information and port.
bool HttpsWithHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return false;
  }
  if (scheme.size() != 5) return false;
  for (size_t i = 0; i < 5; i++)
    if ((scheme[i] | 0x20) != "https"[i]) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (size_t port = host.rfind(':'); port != std::string_view::npos) {
    for (char c : host.substr(port + 1))
      if (c < '0' || c > '9') return false;
    host = host.substr(0, port);
  }
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  return !host.empty();
}

}  // namespace

Error Validate(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  if (!text::Matches(text::GameIdPattern(), g.game_id) || g.name.empty() ||
      g.name.size() > text::kMaxNameBytes || g.description.size() > text::kMaxDescriptionBytes)
    return New("A game requires a stable ID, name and bounded description");
  if (g.selection) {
    if (g.selection->admitted_steam_id != 0)
      return New("Game definitions cannot grant player admission");
    if (!Retired(g)) {
      if (Error err = Validate(g.selection.get())) return err;
    }
  }
  if (g.match && !Retired(g)) {
    LobbySetup lobby;
    lobby.game_id = g.game_id;
    lobby.match = g.match;
    if (Error err = Validate(&lobby)) return err;
  }
  if (g.selection && g.match) return New("A game definition selects one runtime configuration");
  if (g.seating == GAME_SEATING_ROTATION && g.match)
    return Errorf("Game {} seats its own players, so it declares no match", text::Q(g.game_id));
  if (Error err = ValidateManifest(&g)) return err;
  if (g.match && !Retired(g)) return ValidateGame(g.match.get(), &g);
  return nullptr;
}

Error ValidateManifest(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  const std::string id = text::Q(g.game_id);
  std::set<std::string_view> mode_keys;
  for (const auto& owned : g.modes) {
    const ModeDefinition& m = owned.value_or_default();
    if (m.key.empty() || m.name.empty() || !mode_keys.insert(m.key).second)
      return Errorf("Game {} declares an unnamed or repeated mode", id);
    if (m.max_team_size > kMaxTeamSize)
      return Errorf("Game {} mode {} seats more than {} a side", id, text::Q(m.key), kMaxTeamSize);
  }
  std::set<std::string_view> keys, names;
  for (const auto& owned : g.settings) {
    const SettingDefinition& s = owned.value_or_default();
    bool new_key = keys.insert(s.key).second;
    bool new_name = names.insert(s.name).second;
    if (s.key.empty() || s.name.empty() || !new_key || !new_name)
      return Errorf("Game {} declares an unnamed or repeated setting", id);
    if (s.value < s.minimum || s.value > s.maximum)
      return Errorf("Game {} setting {} needs a default between its bounds", id, text::Q(s.key));
    for (const std::string& mode : s.modes) {
      if (!mode_keys.contains(mode))
        return Errorf("Game {} setting {} names an undeclared mode", id, text::Q(s.key));
    }
  }
  return nullptr;
}

bool AppliesLive(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  if (g.GetSelection().route_editor) return false;
  return !g.mod.empty() || g.match || g.GetSelection().freestyle;
}

bool Listed(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  return (g.status == GAME_STATUS_LIVE || g.status == GAME_STATUS_PAUSED) &&
         (g.mod.empty() || !g.release_version.empty());
}

bool Live(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  return g.status == GAME_STATUS_LIVE && (g.mod.empty() || !g.release_version.empty());
}

bool InDevelopment(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  return (g.status == GAME_STATUS_DRAFT || g.status == GAME_STATUS_PAUSED) && !g.mod.empty();
}

bool Rotates(const GameDefinition* game) {
  return OrDefault(game).seating == GAME_SEATING_ROTATION;
}

bool StageGame(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  if (g.place && g.place->stage) return true;
  return g.game_id == "freestyle" && PlayedMod(&g) == "freestyle";
}

std::string PlayedMod(const GameDefinition* game) {
  const GameDefinition& g = OrDefault(game);
  if (!g.mod.empty()) return g.mod;
  if (g.GetSelection().freestyle) return "freestyle";
  return "";
}

Error ValidateScreenshots(const Screenshots& shots, bool build_files) {
  if (shots.size() > kMaxScreenshots)
    return Errorf("A page shows up to {} screenshots", kMaxScreenshots);
  for (const auto& owned : shots) {
    const GameScreenshot& s = owned.value_or_default();
    bool url = WebImageURL(s.url) || (build_files && text::BuildFilePath(s.url));
    if (!url || s.caption.size() > kMaxCaptionBytes)
      return New(
          "Each screenshot needs an https address or a file in the build, and a short caption");
  }
  return nullptr;
}

bool WebImageURL(std::string_view address) {
  if (address.starts_with("/")) return !address.starts_with("//");
  return HttpsWithHost(address);
}

Error ValidateMapMarkers(const MapMarkers& markers, bool parts) {
  if (markers.size() > kMaxMarkers)
    return Errorf("mod.json mapSetup declares more than {} markers in one list", kMaxMarkers);
  std::set<std::string_view> keys;
  for (const auto& owned : markers) {
    const MapMarker& m = owned.value_or_default();
    if (Error err = Validate(&m, parts))
      return base::errors::Wrapf(err, "mod.json mapSetup marker {}", text::Q(m.key));
    if (!keys.insert(m.key).second)
      return Errorf("mod.json mapSetup declares the marker {} twice", text::Q(m.key));
  }
  return nullptr;
}

Error Validate(const MapMarker* marker, bool part) {
  const MapMarker& m = OrDefault(marker);
  if (!text::Matches(MarkerKeyPattern(), m.key))
    return New("key must be lowercase letters, digits and dashes");
  if (!ShortLabel(m.label) || m.description.size() > kMaxMarkerDescriptionBytes)
    return New("needs a short label and a bounded description");
  if (m.shape != MAP_MARKER_SHAPE_POINT && m.shape != MAP_MARKER_SHAPE_CIRCLE)
    return New("needs a shape");
  if (m.maximum < 1 || m.maximum > kMaxMarkerMaximum || m.maximum < m.minimum)
    return Errorf("needs a maximum from 1 to {}, at least its minimum", kMaxMarkerMaximum);
  if (m.kinds.size() > kMaxKinds) return Errorf("declares more than {} kinds", kMaxKinds);
  std::set<std::string_view> kinds;
  for (const auto& owned : m.kinds) {
    const MapMarkerKind& k = owned.value_or_default();
    if (!text::Matches(MarkerKeyPattern(), k.key) || !ShortLabel(k.label))
      return Errorf("kind {} needs a key of lowercase letters, digits and dashes and a short label",
                    text::Q(k.key));
    if (!kinds.insert(k.key).second) return Errorf("declares the kind {} twice", text::Q(k.key));
  }
  if (part && !m.parts.empty()) return New("is a part, which has no parts");
  return ValidateMapMarkers(m.parts, true);
}

Error Validate(const LocalHostSelection* s) {
  if (!s || s->freestyle) return nullptr;
  if (s->route_editor) return New("The route editor requires a dedicated Freestyle session");
  return New("Choose Freestyle");
}

bool AuthoringEnabled(const LocalHostSelection* s) {
  return s && (s->route_editor || s->freestyle);
}

Error Validate(const CourseRuntime* c) {
  if (!c || !c->selection || c->selection->admitted_steam_id == 0)
    return New("course runtime requires a verified Steam player");
  if (Error err = Validate(c->selection.get())) return err;
  for (const std::string* fp : {&c->pinward_sha256, &c->game_sha256}) {
    bool ok = fp->size() == 64;
    for (char ch : *fp) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    if (!ok) return New("course runtime requires lowercase SHA-256 fingerprints");
  }
  return nullptr;
}

}  // namespace ostravine
