// The product's traces in the game folder: its mount entries in "game/citadel/gameinfo.gi",
// removed without touching any other byte, and its packages, add-ons and configuration files,
// removed at uninstall through the guarded roots.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "pinward/source2/gameinfo/gameinfo.h"

namespace core::installation {

// "Deadlock is running and holds its configuration": replacing gameinfo.gi was refused.
const base::errors::Error& ErrGameRunning();
// "Deadlock's mod configuration changed during setup. ...": another program edited the file.
const base::errors::Error& ErrConfigChanged();

struct DeactivateResult {
  bool changed = false;  // gameinfo.gi was rewritten
  base::errors::Error err;
};

// Removes the product's mount entries from the game folder's gameinfo.gi; rewrites the file only
// when that changes it.
DeactivateResult DeactivateClient(const std::string& game);

// The same, calling before_rename after the temporary file is written and before the original
// is read again (where a concurrent edit is caught).
DeactivateResult DeactivateClientWith(const std::string& game, const std::function<void()>& before_rename);

// gameinfo.gi's text without the product's two blocks.
base::errors::Result<std::string> withoutClientMount(std::string_view text);
base::errors::Result<std::vector<pinward::source2::gameinfo::token>> gameTokens(std::string_view text);
// Whether a Game entry's value is one of the product's own search paths.
bool OwnSearchPath(std::string_view value);

// Removes the mount entries, the product folder, its configuration files and session add-ons.
base::errors::Error RemoveClient(const base::log::Logger& log, const std::string& game);

// The game's add-on root from the SearchPaths section (the "addonroot" entry).
base::errors::Result<std::string> gameAddonRoot(std::string_view text);

}  // namespace core::installation
