#include "kiln/cli/entrypoint/statepath.h"

#include "kiln/entrypoint/storageroot.h"

namespace kiln::cli::entrypoint {

std::vector<std::string> StatePathEnvVars(std::string_view project_id) {
  if (project_id.empty()) return {"KILN_STATE_PATH"};
  std::string prefix = kiln::entrypoint::ProjectIDPrefix(project_id);
  return {prefix + "_STATE_PATH", prefix + "_DATA_DIR", "KILN_STATE_PATH"};
}

std::string DefaultStatePath(std::string_view project_id) {
  if (project_id.empty()) return ".kiln";
  auto root = kiln::entrypoint::DetermineStorageRoot(project_id);
  if (!root) return "." + std::string(project_id);
  return *root;
}

}  // namespace kiln::cli::entrypoint
