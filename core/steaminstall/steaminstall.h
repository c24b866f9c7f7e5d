// Finding Deadlock's installation folder: from an override, from the folder the user chose, or
// through Steam's library list and the game's app manifest in each library.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace core::steaminstall {

inline constexpr std::string_view kAppID = "1422450";

base::errors::Result<std::string> SelectGameDirectory(const std::string& override_dir);
base::errors::Result<std::string> ResolveGameDirectory(const std::string& input);
std::string SavedGameDir();
base::errors::Error SetSavedGameDir(const std::string& folder);
bool CompleteInstallation(const std::string& folder);
base::errors::Result<std::string> FindDeadlock(const std::string& steam);

// Steam's folder and every library folder it lists, Steam's own first.
base::errors::Result<std::vector<std::string>> steamLibraries(const std::string& steam);

// "Steam update watch closed" (prepared, not used in this build).
const base::errors::Error& ErrUpdateWatchClosed();

}  // namespace core::steaminstall
