// The manifest check of a mod release, the questions asked about a release and its game claims.
#include <set>

#include "sdk/ostravine/games.h"
#include "sdk/ostravine/mods.h"
#include "sdk/ostravine/text.h"

namespace ostravine {

using base::errors::Errorf;
using base::errors::New;
using proto::runtime::OrDefault;

namespace {

constexpr std::string_view kUISlug = "ostravine-ui";
constexpr std::string_view kFreestyleSlug = "freestyle";
constexpr std::string_view kOwnMapPrefix = "ovn_";
constexpr std::string_view kGameMaps[] = {"dl_midtown"};
constexpr std::string_view kImpliedGamePrefix = "mod-";
constexpr size_t kMaxLineBytes = 200;
constexpr size_t kMaxHighlights = 6;
constexpr size_t kMaxRules = 8;

const RE2& SlugPattern() {
  static const RE2 re("[a-z0-9][a-z0-9-]{0,59}");
  return re;
}
const RE2& VersionPattern() {
  static const RE2 re("[0-9A-Za-z][0-9A-Za-z.+-]{0,63}");
  return re;
}
const RE2& MapPattern() {
  static const RE2 re("\\w{1,64}");
  return re;
}

bool GameMap(std::string_view map) {
  for (std::string_view m : kGameMaps)
    if (m == map) return true;
  return false;
}

bool EqualRefs(const proto::runtime::Owned<db::block::BlockRef>& a,
               const proto::runtime::Owned<db::block::BlockRef>& b) {
  return proto::runtime::EqualOwned(a, b);
}

}  // namespace

Error ValidateManifest(const ModRelease* release) {
  const ModRelease& r = OrDefault(release);
  const bool ui = IsUI(&r);
  if (!text::Matches(SlugPattern(), r.slug))
    return New("mod.json slug must be lowercase letters, digits and dashes");
  if (!text::Matches(VersionPattern(), r.version))
    return New("mod.json version must be letters, digits, dots, dashes or plus signs");
  if (r.name.empty() || r.name.size() > text::kMaxNameBytes ||
      r.description.size() > text::kMaxDescriptionBytes)
    return New("mod.json requires a name and a bounded description");
  if (!ui) {
    if (!text::Matches(MapPattern(), r.map)) return New("mod.json map must be a map name");
    if (!ShipsMap(&r) && !GameMap(r.map))
      return Errorf(
          "mod.json map {} is not a Deadlock map; name the mod's own map {}<name> and ship it as "
          "maps/{}<name>.vpk",
          r.map, kOwnMapPrefix, kOwnMapPrefix);
  }
  if (ui == Sandboxed(&r))
    return New("mod.json must name a Pinward runtime; build the mod with ostravine-mod build");
  const Error entry =
      New("mod.json entry must name a file in the build exactly when it names a runtime");
  if (r.entry.empty() == Sandboxed(&r)) return entry;
  if (Sandboxed(&r) && !text::BuildFilePath(r.entry)) return entry;
  for (const std::string& sub : r.sub_mods) {
    if (!text::Matches(SlugPattern(), sub) || sub == r.slug)
      return Errorf("mod.json subMods must name other mods by slug, not {}", text::Q(sub));
  }
  if (r.summary.size() > kMaxLineBytes || r.length.size() > kMaxLineBytes)
    return New("mod.json summary and length must be one short line");
  if (Error err = CheckLines("highlight", r.highlights, kMaxHighlights))
    return base::errors::Wrap(err, "mod.json");
  if (Error err = CheckLines("rule", r.rules, kMaxRules))
    return base::errors::Wrap(err, "mod.json");
  if (Error err = ValidateObjectTypes(r.object_types)) return err;
  if (r.player_data_writers != MOD_OBJECT_WRITERS_PLAYERS &&
      r.player_data_writers != MOD_OBJECT_WRITERS_SERVERS)
    return New("mod.json playerData writers must be players or servers");
  if (Error err = ValidateSettings(r.settings)) return err;
  if (Error err = ValidateMetrics(r.metrics)) return err;
  if (Error err = ValidateMapMarkers(r.map_setup, false)) return err;
  if (r.any_map && !r.map_setup.empty())
    return New("mod.json anyMap plays every map without a setup, so it declares no mapSetup");
  return ValidateGames(&r);
}

Error CheckLines(std::string_view noun, const std::vector<std::string>& lines, size_t most) {
  if (lines.size() > most)
    return Errorf("{} {}s is too many; a page has up to {}", lines.size(), noun, most);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].size() > kMaxLineBytes)
      return Errorf("{} {} is {} characters; keep each {} under {}", noun, i + 1, lines[i].size(),
                    noun, kMaxLineBytes);
  }
  return nullptr;
}

Error ValidateGames(const ModRelease* release) {
  const ModRelease& r = OrDefault(release);
  if (IsUI(&r) && !r.games.empty()) return New("The Ostravine UI declares no games");
  std::set<std::string_view> ids;
  for (const auto& owned : r.games) {
    const GameDefinition& g = owned.value_or_default();
    const std::string id = text::Q(g.game_id);
    if (Error err = Validate(&g)) return base::errors::Wrapf(err, "mod.json game {}", id);
    if (Error err = ValidateScreenshots(g.screenshots, true))
      return base::errors::Wrapf(err, "mod.json game {}", id);
    if (!ids.insert(g.game_id).second) return Errorf("mod.json declares the game {} twice", id);
    if (g.status != GAME_STATUS_DRAFT || g.featured_at_unix_millis != 0 || !g.mod.empty() ||
        g.author_steam_id != 0 || !g.author_name.empty() || g.released_at_unix_millis != 0 ||
        g.first_released_at_unix_millis != 0 || !g.release_version.empty())
      return Errorf(
          "mod.json game {} may not set its status, featured time, mod, author or release", id);
  }
  return nullptr;
}

bool IsUI(const ModRelease* r) { return OrDefault(r).slug == kUISlug; }
bool Sandboxed(const ModRelease* r) { return OrDefault(r).runtime != MOD_RUNTIME_NONE; }
bool HasServer(const ModRelease* r) { return !OrDefault(r).server_entry.empty(); }
std::string_view EntryPath(const ModRelease* r) {
  return IsUI(r) ? "panorama/session.vpk" : "mod.json";
}
bool ShipsMap(const ModRelease* r) { return OrDefault(r).map.starts_with(kOwnMapPrefix); }
bool PlaysOtherMaps(const ModRelease* r) {
  return OrDefault(r).any_map || !OrDefault(r).map_setup.empty();
}

bool KeepsClientContent(const ModRelease* r, const ModRelease* other) {
  if (!r || !r->client_root || !other) return false;
  return EqualRefs(r->client_root, other->client_root) && r->map == other->map &&
         EqualRefs(r->map_root, other->map_root);
}

std::string DefaultGameID(const ModRelease* r) {
  return std::string(kImpliedGamePrefix) + OrDefault(r).slug;
}

ModPlacement Where(const ModRelease* release) {
  const ModRelease& r = OrDefault(release);
  if (r.placement == MOD_PLACEMENT_DEDICATED_ONLY || r.server_part_private ||
      r.review_state == MOD_REVIEW_STATE_APPROVED_FOR_SERVERS)
    return MOD_PLACEMENT_DEDICATED_ONLY;
  return MOD_PLACEMENT_DEDICATED_ALLOWED;
}

bool DedicatedOnly(const ModRelease* r) { return Where(r) == MOD_PLACEMENT_DEDICATED_ONLY; }

bool Approved(const ModRelease* r) {
  ModReviewState s = OrDefault(r).review_state;
  return s == MOD_REVIEW_STATE_APPROVED || s == MOD_REVIEW_STATE_APPROVED_FOR_SERVERS;
}

bool HeldForServers(const ModRelease* release) {
  const ModRelease& r = OrDefault(release);
  return r.server_part_private && r.placement != MOD_PLACEMENT_DEDICATED_ONLY && Sandboxed(&r);
}

std::vector<GameDefinition> DeclaredGames(const ModRelease* release) {
  const ModRelease& r = OrDefault(release);
  if (IsUI(&r) || r.slug == kFreestyleSlug) return {};
  std::vector<GameDefinition> out;
  if (!r.games.empty()) {
    for (const auto& g : r.games) out.push_back(g.value_or_default().CloneVT());
    return out;
  }
  GameDefinition& g = out.emplace_back();
  g.game_id = DefaultGameID(&r);
  g.name = r.name;
  g.description = r.description;
  g.summary = r.summary;
  g.highlights = r.highlights;
  g.rules = r.rules;
  g.length = r.length;
  return out;
}

std::pair<std::vector<GameDefinition>, bool> ClaimedGames(
    const ModRelease* release, const std::function<bool(std::string_view)>& published,
    bool any_published) {
  const ModRelease& r = OrDefault(release);
  std::vector<GameDefinition> declared = DeclaredGames(&r);
  const bool explicit_claim = !r.games.empty() || declared.empty();
  if (!explicit_claim && any_published && !published(DefaultGameID(&r))) return {{}, false};
  return {std::move(declared), explicit_claim};
}

std::pair<std::vector<std::string>, std::vector<std::string>> GameChanges(
    const ModRelease* r, const std::vector<GameDefinition>& published) {
  auto is_published = [&](std::string_view id) {
    for (const GameDefinition& g : published)
      if (g.game_id == id) return true;
    return false;
  };
  auto [claimed, explicit_claim] = ClaimedGames(r, is_published, !published.empty());
  std::vector<std::string> add, dropped;
  for (const GameDefinition& g : claimed)
    if (!is_published(g.game_id)) add.push_back(g.game_id);
  if (explicit_claim) {
    for (const GameDefinition& p : published) {
      bool still = false;
      for (const GameDefinition& g : claimed) still = still || g.game_id == p.game_id;
      if (!still && p.status != GAME_STATUS_RETIRED) dropped.push_back(p.game_id);
    }
  }
  return {std::move(add), std::move(dropped)};
}

}  // namespace ostravine
