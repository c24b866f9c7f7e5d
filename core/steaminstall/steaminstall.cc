#include "core/steaminstall/steaminstall.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/footprint/footprint.h"
#include "core/steamclient/steamclient.h"
#include "core/steaminstall/vdf.h"
#include "platform/syserr/syserr.h"
#include "util/ascii/ascii.h"
#include "util/lexpath/lexpath.h"

namespace core::steaminstall {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace fs = std::filesystem;
namespace lexpath = util::lexpath;

const Error& ErrUpdateWatchClosed() {
  static const Error e = base::errors::New("Steam update watch closed");
  return e;
}

namespace {

template <class T>
T ParseDecimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  T v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<T>::max();
  return v;
}

bool FitsUint32(std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  return ec == std::errc();
}

bool ReservedDeviceName(std::string_view name) {
  std::string up(name.substr(0, name.find('.')));
  while (!up.empty() && (up.back() == ' ')) up.pop_back();
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (up == r) return true;
  }
  return up.size() == 4 && (up.rfind("COM", 0) == 0 || up.rfind("LPT", 0) == 0) && up[3] >= '1' && up[3] <= '9';
}

bool ValidInstallDir(std::string_view dir) {
  return !dir.empty() && dir != "." && dir != ".." && dir.find_first_of("/\\:") == std::string_view::npos &&
         !ReservedDeviceName(dir);
}

bool OrdinaryFollowed(const std::string& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}


std::string GameDirFile() {
  auto p = footprint::Path("game-dir");
  return p ? *p : std::string("game-dir");
}

}  // namespace

bool CompleteInstallation(const std::string& folder) {
  return OrdinaryFollowed(lexpath::Join(folder, "game/bin/win64/deadlock.exe")) &&
         OrdinaryFollowed(lexpath::Join(folder, "game/citadel/gameinfo.gi"));
}

Result<std::vector<std::string>> steamLibraries(const std::string& steam) {
  if (!lexpath::IsAbs(steam)) return Fail(base::errors::New("Steam installation path must be absolute"));
  std::vector<std::string> libs = {lexpath::Clean(steam)};
  auto vdf = readVDF(lexpath::Join(steam, "steamapps/libraryfolders.vdf"));
  if (!vdf) {
    if (platform::syserr::IsNotExist(vdf.error())) return libs;
    return Fail(base::errors::Wrap(vdf.error(), "read Steam libraries"));
  }
  const vdfValue& folders = vdf->Get("libraryfolders");
  if (!folders.children) return libs;
  for (const auto& [key, entry] : *folders.children) {
    if (!FitsUint32(key)) continue;
    std::string path = entry.Get("path").text;
    if (path.empty()) path = entry.text;
    if (!lexpath::IsAbs(path)) return Fail(base::errors::New("Steam library path must be absolute"));
    path = lexpath::Clean(path);
    if (std::find(libs.begin(), libs.end(), path) == libs.end()) libs.push_back(path);
  }
  return libs;
}

Result<std::string> FindDeadlock(const std::string& steam) {
  auto libs = steamLibraries(steam);
  if (!libs) return Fail(libs.error());
  std::string best;
  std::pair<uint64_t, uint64_t> best_rank;
  for (const std::string& lib : *libs) {
    auto manifest = readVDF(lexpath::Join(lib, "steamapps/appmanifest_1422450.acf"));
    if (!manifest) {
      if (platform::syserr::IsNotExist(manifest.error())) continue;
      return Fail(base::errors::Wrap(manifest.error(), "read Deadlock installation"));
    }
    const vdfValue& app = manifest->Get("appstate");
    if (app.Get("appid").text != kAppID) {
      return Fail(base::errors::New("Deadlock installation manifest has a different app ID"));
    }
    const std::string& dir = app.Get("installdir").text;
    if (!ValidInstallDir(dir)) return Fail(base::errors::New("Deadlock installation manifest has an invalid directory"));
    std::string candidate = lexpath::Join(lib, "steamapps/common/" + dir);
    if (!CompleteInstallation(candidate)) continue;
    std::pair<uint64_t, uint64_t> rank = {ParseDecimal<uint32_t>(app.Get("stateflags").text) & 4u,
                                          ParseDecimal<uint64_t>(app.Get("lastupdated").text)};
    if (best.empty() || rank > best_rank) {
      best = candidate;
      best_rank = rank;
    }
  }
  if (best.empty()) return Fail(base::errors::New("Install Deadlock in Steam before hosting, or verify its installed files"));
  return best;
}

Result<std::string> SelectGameDirectory(const std::string& override_dir) {
  if (!override_dir.empty()) return lexpath::Clean(override_dir);
  std::string saved = SavedGameDir();
  if (!saved.empty() && CompleteInstallation(saved)) return saved;
  auto steam = steamclient::Directory();
  if (!steam) return Fail(steam.error());
  return FindDeadlock(*steam);
}

Result<std::string> ResolveGameDirectory(const std::string& input) {
  std::string_view s = util::ascii::Trim(input);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  if (s.empty()) return std::string();
  if (!lexpath::IsAbs(s)) return Fail(base::errors::New("Enter the full path of the Deadlock folder"));
  for (std::string dir = lexpath::Clean(s);; dir = lexpath::Dir(dir)) {
    if (CompleteInstallation(dir)) return dir;
    if (dir == "/") break;
  }
  return Fail(base::errors::New("Choose a folder with Deadlock's installed game files"));
}

std::string SavedGameDir() {
  std::ifstream in(GameDirFile(), std::ios::binary);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::string dir = lexpath::Clean(util::ascii::Trim(text));
  if (dir == "." || dir == "/" || dir.rfind("../", 0) == 0) return {};
  return dir;
}

Error SetSavedGameDir(const std::string& folder) {
  std::string file = GameDirFile();
  if (folder.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return ec ? platform::syserr::PathErr("remove", file, ec.value()) : nullptr;
  }
  if (!lexpath::IsAbs(folder)) return base::errors::New("Game installation path must be absolute");
  std::string line = lexpath::Clean(folder) + "\n";
  std::error_code ec;
  fs::create_directories(lexpath::Dir(file), ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << line;
    out.close();
    if (!out) return base::errors::New("write " + file + ": failed");
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return ec ? platform::syserr::PathErr("chmod", file, ec.value()) : nullptr;
}

}  // namespace core::steaminstall
