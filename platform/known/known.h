// The user's well-known folders. On Linux they follow the XDG base-directory and user-directory
// conventions: roaming application data is the configuration home, local application data the
// data home, the profile the home folder.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace platform::known {

enum class Folder {
  kProfile,           // $HOME
  kRoamingAppData,    // $XDG_CONFIG_HOME, else ~/.config
  kLocalAppData,      // $XDG_DATA_HOME, else ~/.local/share
  kUserProgramFiles,  // ~/.local/lib
  kProgramFiles,      // /usr
  kProgramFilesX86,   // /opt
  kWindows,           // /etc: the system's own configuration
  kDocuments,         // XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
  kDesktop,           // XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop
};

// The absolute path of a known folder; fails when it cannot be determined (no home folder, or a
// relative value in the environment). Nothing is created.
base::errors::Result<std::string> Path(Folder folder);

// The user's configuration folder (the roaming application data folder).
base::errors::Result<std::string> UserConfigDir();
// The user's cache folder: $XDG_CACHE_HOME, else ~/.cache.
base::errors::Result<std::string> UserCacheDir();
// The user's home folder.
base::errors::Result<std::string> HomeDir();
// The temporary folder: $TMPDIR, else /tmp.
std::string TempDir();

}  // namespace platform::known
