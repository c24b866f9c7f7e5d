#include "mods/native/src/match/match.h"

#include <unordered_set>

namespace mods::native::src::match {

const base::errors::Error ErrSetupIdentity =
    base::errors::New("Match setup requires an identity and a leader");
const base::errors::Error ErrSeatIncomplete =
    base::errors::New("Match players require a team and hero");
const base::errors::Error ErrDuplicatePlayer =
    base::errors::New("Match player identities must be distinct");
const base::errors::Error ErrTeamOrHero = base::errors::New("Invalid match team or hero");
const base::errors::Error ErrSeatsPerTeam =
    base::errors::Errorf("A match seats one to {} players per team", kMaxSeatsPerTeam);
const base::errors::Error ErrTwoRosters = base::errors::New("Choose observers using one roster");
const base::errors::Error ErrObserverSlot =
    base::errors::New("Reserve the observer slot before assigning it");
const base::errors::Error ErrObserverIdentity =
    base::errors::New("Observers require Steam identities");
const base::errors::Error ErrObserverSeparate =
    base::errors::New("Each observer must occupy a separate slot");

namespace {

constexpr int32_t kAmber = 2;
constexpr int32_t kSapphire = 3;

// "hero_" followed by one or more of a-z, 0-9 and '_', and nothing else.
bool IsHeroName(std::string_view hero) {
  constexpr std::string_view kPrefix = "hero_";
  if (hero.size() <= kPrefix.size() || !hero.starts_with(kPrefix)) return false;
  for (char c : hero.substr(kPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

base::errors::Error Validate(const MatchSetup* setup) {
  if (setup == nullptr || setup->setup_id.empty() || setup->leader_steam_id == 0)
    return ErrSetupIdentity;
  std::unordered_set<uint64_t> claimed;
  int amber = 0, sapphire = 0;
  for (const auto& seat : setup->players) {
    if (!seat) return ErrSeatIncomplete;
    if (seat->steam_id != 0 && !claimed.insert(seat->steam_id).second) return ErrDuplicatePlayer;
    if ((seat->team != kAmber && seat->team != kSapphire) || !IsHeroName(seat->hero))
      return ErrTeamOrHero;
    (seat->team == kAmber ? amber : sapphire)++;
  }
  if (amber < 1 || amber > kMaxSeatsPerTeam || sapphire < 1 || sapphire > kMaxSeatsPerTeam)
    return ErrSeatsPerTeam;
  if (!setup->observer_steam_ids.empty() && setup->observer_steam_id != 0) return ErrTwoRosters;
  if (setup->observer_steam_id != 0 && !setup->observer_slot) return ErrObserverSlot;
  for (uint64_t id : Observers(setup)) {
    if (id == 0) return ErrObserverIdentity;
    if (!claimed.insert(id).second) return ErrObserverSeparate;
  }
  return nullptr;
}

std::vector<uint64_t> Observers(const MatchSetup* setup) {
  if (setup == nullptr) return {};
  if (!setup->observer_steam_ids.empty()) return setup->observer_steam_ids;
  if (setup->observer_steam_id != 0) return {setup->observer_steam_id};
  return {};
}

void SetObservers(MatchSetup& setup, std::span<const uint64_t> ids) {
  setup.observer_slot = ids.size() == 1;
  setup.observer_steam_id = 0;
  setup.observer_steam_ids.clear();
  if (ids.size() == 1) {
    setup.observer_steam_id = ids[0];
  } else {
    setup.observer_steam_ids.assign(ids.begin(), ids.end());
  }
}

std::string_view Map(const MatchSetup*) { return "dl_midtown"; }

}  // namespace mods::native::src::match
