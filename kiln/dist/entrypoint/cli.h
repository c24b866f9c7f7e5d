// The command-line mode of the entry point: an application with the built-in flags (state path,
// socket path, log level, log files, output format, colour), the "version" command and the
// composition's commands. Logging and the state folder are set up before any command but
// "version"; the distribution is built only when a command asks for it, and released after the
// command.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/dist/entrypoint/assets.h"
#include "kiln/dist/entrypoint/bootstrap.h"
#include "kiln/util/logfile/logfile.h"

namespace kiln::dist::entrypoint {

// The version identity as compact JSON followed by one line feed.
std::string MarshalDistVersionIdentity(int schema_version, std::string_view project_id,
                                       std::string_view entrypoint_role,
                                       std::string_view channel_key, std::string_view platform_id,
                                       const std::vector<std::string>& startup_plugins,
                                       std::string_view manifest_id, uint64_t manifest_rev);

// Runs the application over args (args[0] is the program) and returns its error. meta may be
// null. The commands write to out.
Error RunCliMain(const DistMeta* meta, util::logfile::LogLevel default_level,
                 std::shared_ptr<const AssetFS> assets, const Composition& comp,
                 std::span<const std::string> args, std::ostream& out);

}  // namespace kiln::dist::entrypoint
