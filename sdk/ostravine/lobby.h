// Lobby and match setup rules: the mode and setting lookups of a game, changes of a lobby's
// setup and the checks of a lobby's team settings and of a complete match setup. A null record
// reads as an empty one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "mods/native/src/match/match.pb.h"
#include "sdk/ostravine/game.pb.h"

namespace ostravine {

using base::errors::Error;

// The largest side of a match, and the team limit of a mode that declares none.
inline constexpr uint32_t kMaxTeamSize = 6;

// The first declared mode or setting with the key, or null.
const ModeDefinition* Mode(const GameDefinition* g, std::string_view key);
const SettingDefinition* Setting(const GameDefinition* g, std::string_view key);
// The mode that a lobby with mode key `key` plays (the first mode for the empty key), or null.
const ModeDefinition* PlayedMode(const GameDefinition* g, std::string_view key);
// The settings a lobby may set while it plays PlayedMode(key), in declaration order.
std::vector<const SettingDefinition*> ModeSettings(const GameDefinition* g, std::string_view key);
// MaxTeamSize, or 6 when it is 0 or the mode is absent.
uint32_t TeamLimit(const ModeDefinition* m);
// 64 for rotation and academy games, else 14.
uint32_t PlayerLimit(const GameDefinition* g);
// The requested number when it lies from 1 to PlayerLimit, else PlayerLimit.
uint32_t LobbyLimit(const GameDefinition* g, uint32_t requested);

// A new setup with the change applied under the game that the lobby plays (for a change of
// game, the newly chosen game). The setup is not modified.
base::errors::Result<LobbySetup> Change(const LobbySetup* setup, const LobbySetupChange* change,
                                        const GameDefinition* game);
Error Validate(const LobbySetup* setup);

// The sizes of both sides.
Error ValidateSides(const MatchSetup* m);
// A complete setup: sides, seats and observers. A null setup is valid.
Error Validate(const MatchSetup* m);
// The team settings against the game they were made for.
Error ValidateGame(const MatchSetup* m, const GameDefinition* game);
// The observer account ids: the list form, else the single observer, else none.
std::vector<std::string> Observers(const MatchSetup* m);
// Gives each seat without a hero one of `heroes` not yet taken on its team, chosen at random.
// Every seat entry must be present.
void FillHeroes(MatchSetup& m, const std::vector<std::string>& heroes);
// Fills each side up to its size with bot seats.
void FillBots(MatchSetup& m);
// The native setup of a match: seats and observers by Steam id, resolved with `steam_id` (called
// once per observer, then once per seat with an account). Checks nothing.
mods::native::src::match::MatchSetup NativeSetup(
    const MatchSetup* m, std::string_view setup_id, uint64_t leader_steam_id,
    const std::function<uint64_t(std::string_view account)>& steam_id);

}  // namespace ostravine
