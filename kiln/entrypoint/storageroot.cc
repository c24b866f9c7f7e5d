#include "kiln/entrypoint/storageroot.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/known/known.h"

namespace kiln::entrypoint {

using base::errors::Error;
using base::errors::Fail;
template <class T>
using Result = base::errors::Result<T>;

namespace {

bool IsPrefixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string NonEmptyEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

Error SetEnvVar(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return base::errors::Errorf("setenv {}: {}", name, std::generic_category().message(errno));
  }
  return nullptr;
}

}  // namespace

std::string ProjectIDPrefix(std::string_view project_id) {
  std::string out;
  for (char c : project_id) {
    if (!IsPrefixChar(c)) continue;
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

Result<std::string> DetermineStorageRoot(std::string_view project_id) {
  std::string prefix = ProjectIDPrefix(project_id);
  for (const char* suffix : {"_STATE_PATH", "_DATA_DIR"}) {
    std::string v = NonEmptyEnv(prefix + suffix);
    if (!v.empty()) return v;
  }
  return DetermineConfigDir(project_id);
}

Result<std::string> DetermineConfigDir(std::string_view project_id) {
  auto dir = platform::known::UserConfigDir();
  if (!dir) return Fail(dir.error());
  std::filesystem::path p(*dir);
  if (!project_id.empty()) p /= std::string(project_id);
  return p.lexically_normal().string();
}

Error MakeStateDirs(const std::string& path) {
  std::filesystem::path target(path);
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::filesystem::create_directory(*it, ec);
    if (ec && !std::filesystem::is_directory(*it)) {
      return base::errors::Errorf("mkdir {}: {}", it->string(), ec.message());
    }
    std::filesystem::permissions(*it, static_cast<std::filesystem::perms>(kStateDirMode),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return base::errors::Errorf("chmod {}: {}", it->string(), ec.message());
  }
  if (!std::filesystem::is_directory(target, ec)) {
    return base::errors::Errorf("mkdir {}: not a directory", path);
  }
  return nullptr;
}

Result<std::string> ResolveStatePath(std::string_view project_id, std::string_view state_path,
                                     std::string_view socket_path, bool explicit_path) {
  std::error_code ec;
  std::filesystem::path abs = state_path.empty()
                                  ? std::filesystem::current_path(ec)
                                  : std::filesystem::absolute(std::string(state_path), ec);
  if (ec) return Fail(base::errors::Errorf("absolute {}: {}", state_path, ec.message()));
  std::string dir = abs.lexically_normal().string();
  if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (Error err = MakeStateDirs(dir)) return Fail(err);
  std::string prefix = ProjectIDPrefix(project_id);
  if (explicit_path) {
    if (Error err = SetEnvVar(prefix + "_STATE_PATH", dir)) return Fail(err);
  }
  if (!socket_path.empty()) {
    if (Error err = SetEnvVar(prefix + "_SOCKET_PATH", std::string(socket_path))) return Fail(err);
  }
  return dir;
}

}  // namespace kiln::entrypoint
