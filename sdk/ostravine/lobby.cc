#include "sdk/ostravine/lobby.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <set>

#include "proto/runtime/record.h"
#include "sdk/ostravine/text.h"

namespace ostravine {

using base::errors::New;
using proto::runtime::OrDefault;

namespace {

constexpr uint32_t kPlayerLimit = 14;
constexpr uint32_t kLargePlayerLimit = 64;
constexpr size_t kMaxObservers = 64;
constexpr size_t kMaxNativeObservers = 2;
constexpr std::string_view kArena = "team-battles-v1";
constexpr std::string_view kBotHeroes[] = {"hero_haze",   "hero_inferno", "hero_atlas",
                                           "hero_hornet", "hero_dynamo",  "hero_bebop",
                                           "hero_ghost"};

const RE2& HeroPattern() {
  static const RE2 re("hero_[a-z0-9_]+");
  return re;
}

Error TeamSizeError(uint32_t limit) {
  return base::errors::Errorf("This mode seats one to {} players per team", limit);
}
Error SettingRangeError(const SettingDefinition& s) {
  return base::errors::Errorf("{} must be a whole number from {} to {}", s.name, s.minimum,
                              s.maximum);
}
Error SettingsChanged() { return New("The selected game's settings changed; choose them again"); }

// The team limit of a setup under a game: that of the mode it plays.
uint32_t SetupLimit(const MatchSetup& m, const GameDefinition* g) {
  return TeamLimit(PlayedMode(g, m.mode));
}

// Decimal text of a signed 64-bit integer: an optional sign, then digits.
bool ParseInt64(std::string_view s, int64_t* out) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes a minus sign only
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

const SettingDefinition* FindIn(const std::vector<const SettingDefinition*>& list,
                                std::string_view key) {
  for (const SettingDefinition* s : list)
    if (s->key == key) return s;
  return nullptr;
}

}  // namespace

const ModeDefinition* Mode(const GameDefinition* g, std::string_view key) {
  for (const auto& m : OrDefault(g).modes)
    if (m.value_or_default().key == key) return &m.value_or_default();
  return nullptr;
}

const SettingDefinition* Setting(const GameDefinition* g, std::string_view key) {
  for (const auto& s : OrDefault(g).settings)
    if (s.value_or_default().key == key) return &s.value_or_default();
  return nullptr;
}

const ModeDefinition* PlayedMode(const GameDefinition* g, std::string_view key) {
  if (!key.empty()) return Mode(g, key);
  const auto& modes = OrDefault(g).modes;
  return modes.empty() ? nullptr : &modes.front().value_or_default();
}

std::vector<const SettingDefinition*> ModeSettings(const GameDefinition* g, std::string_view key) {
  const ModeDefinition* mode = PlayedMode(g, key);
  std::string_view mode_key = mode ? std::string_view(mode->key) : std::string_view();
  std::vector<const SettingDefinition*> out;
  for (const auto& owned : OrDefault(g).settings) {
    const SettingDefinition& s = owned.value_or_default();
    if (s.hidden) continue;
    bool applies = s.modes.empty();
    for (const std::string& k : s.modes) applies = applies || k == mode_key;
    if (applies) out.push_back(&s);
  }
  return out;
}

uint32_t TeamLimit(const ModeDefinition* m) {
  uint32_t n = OrDefault(m).max_team_size;
  return n == 0 ? kMaxTeamSize : n;
}

uint32_t PlayerLimit(const GameDefinition* g) {
  const GameDefinition& d = OrDefault(g);
  return d.seating == GAME_SEATING_ROTATION || d.status == GAME_STATUS_ACADEMY ? kLargePlayerLimit
                                                                               : kPlayerLimit;
}

uint32_t LobbyLimit(const GameDefinition* g, uint32_t requested) {
  uint32_t limit = PlayerLimit(g);
  return requested >= 1 && requested <= limit ? requested : limit;
}

base::errors::Result<LobbySetup> Change(const LobbySetup* setup, const LobbySetupChange* change,
                                        const GameDefinition* game) {
  using base::errors::Fail;
  if (!game) return Fail(New("Choose a game from the current lobby catalog"));
  LobbySetup out = OrDefault(setup).CloneVT();
  if (!out.match) {
    MatchSetup& m = out.match.emplace();
    m.amber_size = kMaxTeamSize;
    m.sapphire_size = kMaxTeamSize;
  }
  const auto& kind = OrDefault(change).change;
  if (std::holds_alternative<LobbySetupChange_GameId>(kind)) {
    const MatchSetup& sizes = game->match ? *game->match : *out.match;
    LobbySetup fresh;
    fresh.game_id = game->game_id;
    MatchSetup& m = fresh.match.emplace();
    m.amber_size = sizes.amber_size;
    m.sapphire_size = sizes.sapphire_size;
    out = std::move(fresh);
  } else if (auto* mode = std::get_if<LobbySetupChange_Mode>(&kind)) {
    if (!Mode(game, mode->mode))
      return Fail(base::errors::Errorf("{} has no mode {}", game->name, text::Q(mode->mode)));
    out.match->mode = mode->mode;
    auto offered = ModeSettings(game, mode->mode);
    auto& settings = out.match->settings;
    for (auto it = settings.begin(); it != settings.end();) {
      it = FindIn(offered, it->first) ? std::next(it) : settings.erase(it);
    }
  } else if (auto* size = std::get_if<LobbySetupChange_TeamSize>(&kind)) {
    uint32_t limit = SetupLimit(*out.match, game);
    if (size->team_size == 0 || size->team_size > limit) return Fail(TeamSizeError(limit));
    out.match->amber_size = size->team_size;
    out.match->sapphire_size = size->team_size;
  } else if (auto* value = std::get_if<LobbySetupChange_Setting>(&kind)) {
    const LobbySettingValue& v = value->setting.value_or_default();
    const SettingDefinition* s = FindIn(ModeSettings(game, out.match->mode), v.key);
    if (!s) return Fail(SettingsChanged());
    if (v.value < s->minimum || v.value > s->maximum) return Fail(SettingRangeError(*s));
    out.match->settings[v.key] = fmt::format("{}", v.value);
  } else if (auto* map = std::get_if<LobbySetupChange_Map>(&kind)) {
    out.map = map->map.value_or_default().map;
  } else {
    return Fail(New("Choose a change to the lobby's setup"));
  }
  // Fit the sides to the mode.
  uint32_t limit = SetupLimit(*out.match, game);
  for (uint32_t* side : {&out.match->amber_size, &out.match->sapphire_size}) {
    *side = std::min(limit, std::max<uint32_t>(*side, 1));
  }
  return out;
}

Error Validate(const LobbySetup* setup) {
  const LobbySetup& s = OrDefault(setup);
  if (!text::Matches(text::GameIdPattern(), s.game_id))
    return New("Choose a game from the current lobby catalog");
  if (!s.match) return New("Team settings are required");
  const MatchSetup& m = *s.match;
  if (!m.assignments.empty() || !m.observer_account_ids.empty() || !m.observer_account_id.empty() ||
      m.observer_slot)
    return New("Change player seats separately from team settings");
  return ValidateSides(&m);
}

Error ValidateSides(const MatchSetup* m) {
  const MatchSetup& s = OrDefault(m);
  if (s.amber_size == 0 || s.amber_size > kMaxTeamSize)
    return base::errors::Errorf("The Hidden King team size must be between 1 and {} players",
                                kMaxTeamSize);
  if (s.sapphire_size == 0 || s.sapphire_size > kMaxTeamSize)
    return base::errors::Errorf("Archmother team size must be between 1 and {} players",
                                kMaxTeamSize);
  return nullptr;
}

Error Validate(const MatchSetup* m) {
  if (!m) return nullptr;
  if (Error err = ValidateSides(m)) return err;
  std::set<std::string_view> accounts;
  std::set<std::pair<uint32_t, std::string_view>> heroes;
  uint32_t amber = 0, sapphire = 0;
  bool player = false;
  for (const auto& owned : m->assignments) {
    if (!owned) return New("Every participant assignment needs a team and hero");
    const MatchSeat& seat = *owned;
    if (text::SurroundingSpace(seat.account_id))
      return New("Participant account identifiers cannot contain surrounding whitespace");
    if (!seat.account_id.empty() && !accounts.insert(seat.account_id).second)
      return New("Each account may be assigned to only one slot");
    if (seat.team != 2 && seat.team != 3)
      return New("Participant team must be 2 (amber) or 3 (sapphire)");
    if (!text::Matches(HeroPattern(), seat.hero))
      return New("Hero must be a native hero name such as hero_astro");
    if (!heroes.insert({seat.team, seat.hero}).second)
      return New("A team cannot assign the same hero twice");
    (seat.team == 2 ? amber : sapphire)++;
    player = player || !seat.account_id.empty();
  }
  if (amber != m->amber_size)
    return New("The Hidden King assignments do not match the declared Hidden King team size");
  if (sapphire != m->sapphire_size)
    return New("Archmother assignments do not match the declared Archmother team size");
  if (!player) return New("Seat a player on a team to start");
  if (m->observer_account_ids.size() > kMaxObservers ||
      (!m->observer_account_ids.empty() && !m->observer_account_id.empty()))
    return New("Choose at most one observer for each observer seat, using one roster");
  if (!m->observer_account_id.empty() && !m->observer_slot)
    return New("An observer was named without reserving the observer slot");
  for (const std::string& id : Observers(m)) {
    if (id.empty()) return New("Observer accounts cannot be empty");
    if (text::SurroundingSpace(id))
      return New("Observer account identifiers cannot contain surrounding whitespace");
    if (!accounts.insert(id).second)
      return New("The observer cannot also play on a team or occupy another observer slot");
  }
  return nullptr;
}

Error ValidateGame(const MatchSetup* m, const GameDefinition* game) {
  const MatchSetup& s = OrDefault(m);
  const GameDefinition& g = OrDefault(game);
  uint32_t limit = kMaxTeamSize;
  if (!g.modes.empty()) {
    const ModeDefinition* mode = PlayedMode(&g, s.mode);
    if (!mode) return New("The selected game's modes changed; choose a mode again");
    limit = TeamLimit(mode);
  } else if (!s.mode.empty()) {
    return New("The selected game's modes changed; choose a mode again");
  }
  if (g.seating != GAME_SEATING_ROTATION && (s.amber_size > limit || s.sapphire_size > limit))
    return TeamSizeError(limit);
  // The map is sorted, so with several wrong entries the first by key is the one reported.
  for (const auto& [key, value] : s.settings) {
    const SettingDefinition* def = Setting(&g, key);
    if (!def) return SettingsChanged();
    int64_t v;
    if (!ParseInt64(value, &v) || v < def->minimum || v > def->maximum)
      return SettingRangeError(*def);
  }
  return nullptr;
}

std::vector<std::string> Observers(const MatchSetup* m) {
  const MatchSetup& s = OrDefault(m);
  if (!s.observer_account_ids.empty()) return s.observer_account_ids;
  if (!s.observer_account_id.empty()) return {s.observer_account_id};
  return {};
}

void FillHeroes(MatchSetup& m, const std::vector<std::string>& heroes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::set<std::pair<uint32_t, std::string>> taken;
  for (const auto& seat : m.assignments)
    if (seat) taken.insert({seat->team, seat->hero});
  for (auto& seat : m.assignments) {
    if (!seat || !seat->hero.empty()) continue;
    std::vector<const std::string*> free;
    for (const std::string& h : heroes)
      if (!taken.contains({seat->team, h})) free.push_back(&h);
    if (free.empty()) continue;
    std::uniform_int_distribution<size_t> pick(0, free.size() - 1);
    seat->hero = *free[pick(rng)];
    taken.insert({seat->team, seat->hero});
  }
}

void FillBots(MatchSetup& m) {
  for (uint32_t team : {2u, 3u}) {
    const uint32_t target = team == 2 ? m.amber_size : m.sapphire_size;
    uint32_t count = 0;
    std::set<std::string> held;
    for (const auto& seat : m.assignments) {
      if (seat.value_or_default().team != team) continue;
      count++;
      held.insert(seat.value_or_default().hero);
    }
    for (std::string_view hero : kBotHeroes) {
      if (count >= target) break;
      if (held.contains(std::string(hero))) continue;
      MatchSeat& bot = m.assignments.emplace_back().emplace();
      bot.team = team;
      bot.hero = hero;
      count++;
    }
  }
}

mods::native::src::match::MatchSetup NativeSetup(
    const MatchSetup* m, std::string_view setup_id, uint64_t leader_steam_id,
    const std::function<uint64_t(std::string_view account)>& steam_id) {
  const MatchSetup& s = OrDefault(m);
  mods::native::src::match::MatchSetup out;
  out.setup_id = setup_id;
  out.leader_steam_id = leader_steam_id;
  out.arena = kArena;
  out.mode = s.mode;
  out.settings.insert(s.settings.begin(), s.settings.end());
  out.settings.set_present(s.settings.present());
  std::vector<uint64_t> observers;
  for (const std::string& id : Observers(&s)) observers.push_back(steam_id(id));
  // A leader who watches keeps one of the two observer places.
  auto leader = std::find(observers.begin(), observers.end(), leader_steam_id);
  if (leader != observers.end() && leader - observers.begin() >= 2)
    std::swap(*leader, observers[1]);
  if (observers.size() > kMaxNativeObservers) observers.resize(kMaxNativeObservers);
  if (observers.size() == 1) {
    out.observer_slot = true;
    out.observer_steam_id = observers[0];
  } else {
    out.observer_steam_ids = observers;
  }
  for (const auto& owned : s.assignments) {
    const MatchSeat& seat = owned.value_or_default();
    auto& native = out.players.emplace_back().emplace();
    native.team = static_cast<int32_t>(seat.team);
    native.hero = seat.hero;
    native.steam_id = seat.account_id.empty() ? 0 : steam_id(seat.account_id);
  }
  return out;
}

}  // namespace ostravine
