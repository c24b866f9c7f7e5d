// Whether Steam, the game and the mod runtime's host run, waiting for the game to exit, and
// where Steam keeps its files.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace core::steamclient {

inline constexpr std::string_view kGameImage = "deadlock.exe";
inline constexpr std::string_view kHostImage = "pinward-host.exe";
// Steam's image: "steam.exe" under Wine, "steam" for the native Linux client.
inline constexpr std::string_view kSteamImage = "steam.exe";
inline constexpr std::string_view kSteamNativeImage = "steam";

struct Observed {
  bool steam = false;
  bool game = false;
  bool host = false;
  base::errors::Error err;
};
Observed ObserveProcesses();

struct Waited {
  bool waited = false;  // at least one game process was waited for
  base::errors::Error err;
};
Waited WaitGameExit(const base::context::Context& ctx);

// Whether a running game process started before the moment.
base::errors::Result<bool> GameStartedBefore(std::chrono::system_clock::time_point moment);

// Steam's folder: the first of ~/.steam/steam, the data home's Steam and the Flatpak client's
// Steam folders that holds a "steamapps" folder.
base::errors::Result<std::string> Directory();

// "Steam signed in" (prepared, not used in this build).
const base::errors::Error& ErrSteamSignedIn();
// Steam's log line of the game's launch task changing state (the state captured).
const RE2& LaunchTaskPattern();

}  // namespace core::steamclient
