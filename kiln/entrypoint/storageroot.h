// The storage root: the one folder below which a process keeps its durable state (volume files,
// logs, plugin state), found from the project's environment variables or the user's
// configuration folder.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace kiln::entrypoint {

// The prefix of a project's environment variables: the runs of letters, digits, "_" and "-" of
// the id joined, "-" turned into "_", upper-cased ("ostravine" gives "OSTRAVINE").
std::string ProjectIDPrefix(std::string_view project_id);

// PREFIX_STATE_PATH, else PREFIX_DATA_DIR (the first that is set and not empty, unchanged), else
// the project's folder in the user's configuration folder.
base::errors::Result<std::string> DetermineStorageRoot(std::string_view project_id);

// The user's configuration folder joined with the project id (the folder itself for an empty
// id). Nothing is created.
base::errors::Result<std::string> DetermineConfigDir(std::string_view project_id);

// Makes state_path absolute and clean, creates it (owner-only permissions, as every folder of
// the storage root), and publishes it as PREFIX_STATE_PATH when it was given explicitly and a
// non-empty socket path as PREFIX_SOCKET_PATH, so that every later lookup and child process sees
// them. Returns the absolute path.
base::errors::Result<std::string> ResolveStatePath(std::string_view project_id,
                                                   std::string_view state_path,
                                                   std::string_view socket_path,
                                                   bool explicit_path);

// Permission bits of the storage root and the folders made inside it.
inline constexpr unsigned kStateDirMode = 0700;
// Permission bits of state files made inside the storage root (volume files, log files).
inline constexpr unsigned kStateFileMode = 0600;

// Creates path and every missing parent with kStateDirMode; an existing folder is left as it is.
base::errors::Error MakeStateDirs(const std::string& path);

}  // namespace kiln::entrypoint
