#include "platform/known/known.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace platform::known {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;

namespace {

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG variable's absolute value, else home joined with the fallback.
Result<std::string> XdgHome(const char* var, std::string_view fallback) {
  std::string v = EnvOr(var);
  if (!v.empty() && v[0] == '/') return v;
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/" + std::string(fallback);
}

// The value of key in user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Documents""), with $HOME
// expanded; empty when the file or the key is missing.
std::string UserDir(const std::string& home, std::string_view key) {
  auto config = XdgHome("XDG_CONFIG_HOME", ".config");
  if (!config) return {};
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 4096) continue;
    if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return {};
}

}  // namespace

Result<std::string> HomeDir() {
  std::string home = EnvOr("HOME");
  if (home.empty()) return Fail(base::errors::New("$HOME is not defined"));
  if (home[0] != '/') return Fail(base::errors::New("$HOME is not an absolute path"));
  return home;
}

Result<std::string> UserConfigDir() { return XdgHome("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserCacheDir() { return XdgHome("XDG_CACHE_HOME", ".cache"); }

std::string TempDir() {
  std::string t = EnvOr("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

Result<std::string> Path(Folder folder) {
  switch (folder) {
    case Folder::kProfile:
      return HomeDir();
    case Folder::kRoamingAppData:
      return XdgHome("XDG_CONFIG_HOME", ".config");
    case Folder::kLocalAppData:
      return XdgHome("XDG_DATA_HOME", ".local/share");
    case Folder::kUserProgramFiles: {
      auto home = HomeDir();
      if (!home) return home;
      return *home + "/.local/lib";
    }
    case Folder::kProgramFiles:
      return std::string("/usr");
    case Folder::kProgramFilesX86:
      return std::string("/opt");
    case Folder::kWindows:
      return std::string("/etc");
    case Folder::kDocuments:
    case Folder::kDesktop: {
      auto home = HomeDir();
      if (!home) return home;
      bool docs = folder == Folder::kDocuments;
      std::string v = UserDir(*home, docs ? "XDG_DOCUMENTS_DIR" : "XDG_DESKTOP_DIR");
      return v.empty() ? *home + (docs ? "/Documents" : "/Desktop") : v;
    }
  }
  return Fail(base::errors::New("unknown folder"));
}

}  // namespace platform::known
