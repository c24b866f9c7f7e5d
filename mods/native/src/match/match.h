// Rules of a native match setup (match.proto): who may sit where, and the observer roster.
//
//   if (base::errors::Error err = mods::native::src::match::Validate(setup)) return err;
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "mods/native/src/match/match.pb.h"

namespace mods::native::src::match {

// The most seats a team may have.
inline constexpr int kMaxSeatsPerTeam = 6;

// The first rule the setup (which may be null) breaks, one of the errors below, or null.
base::errors::Error Validate(const MatchSetup* setup);

// The observers: the list when it is not empty, else the single observer when it is not 0, else
// none. A null setup has none.
std::vector<uint64_t> Observers(const MatchSetup* setup);

// Replaces the observers. One identity takes the one-observer form (slot reserved, even for 0);
// any other count the list form with the slot released. The ids are copied.
void SetObservers(MatchSetup& setup, std::span<const uint64_t> ids);

// The game map a native match is played on, whatever the setup holds.
std::string_view Map(const MatchSetup* setup);

extern const base::errors::Error
    ErrSetupIdentity;  // "Match setup requires an identity and a leader"
extern const base::errors::Error ErrSeatIncomplete;   // "Match players require a team and hero"
extern const base::errors::Error ErrDuplicatePlayer;  // "Match player identities must be distinct"
extern const base::errors::Error ErrTeamOrHero;       // "Invalid match team or hero"
extern const base::errors::Error ErrSeatsPerTeam;     // "A match seats one to 6 players per team"
extern const base::errors::Error ErrTwoRosters;       // "Choose observers using one roster"
extern const base::errors::Error
    ErrObserverSlot;  // "Reserve the observer slot before assigning it"
extern const base::errors::Error ErrObserverIdentity;  // "Observers require Steam identities"
extern const base::errors::Error
    ErrObserverSeparate;  // "Each observer must occupy a separate slot"

}  // namespace mods::native::src::match
