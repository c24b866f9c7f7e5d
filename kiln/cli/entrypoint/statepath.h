// Defaults of the command-line "state-path" option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiln::cli::entrypoint {

// The variables that feed the option, in order of precedence: PREFIX_STATE_PATH,
// PREFIX_DATA_DIR, KILN_STATE_PATH; only KILN_STATE_PATH for an empty project id.
std::vector<std::string> StatePathEnvVars(std::string_view project_id);

// ".kiln" for an empty project id; else the storage root, or "." + project id when none resolves.
std::string DefaultStatePath(std::string_view project_id);

}  // namespace kiln::cli::entrypoint
