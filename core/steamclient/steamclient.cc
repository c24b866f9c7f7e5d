#include "core/steamclient/steamclient.h"

#include <filesystem>
#include <vector>

#include "platform/known/known.h"
#include "platform/proc/proc.h"
#include "util/lexpath/lexpath.h"

namespace core::steamclient {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace proc = platform::proc;

const Error& ErrSteamSignedIn() {
  static const Error e = base::errors::New("Steam signed in");
  return e;
}

const RE2& LaunchTaskPattern() {
  static const RE2 re(R"(GameAction \[AppID 1422450, ActionID \d+\] : LaunchApp changed task to (\w+))");
  return re;
}

Observed ObserveProcesses() {
  Observed o;
  o.err = proc::Scan([&](uint32_t, std::string_view name) {
    if (name == kSteamImage || name == kSteamNativeImage) o.steam = true;
    if (name == kGameImage) o.game = true;
    if (name == kHostImage) o.host = true;
  });
  return o;
}

Waited WaitGameExit(const base::context::Context& ctx) {
  Waited w;
  for (;;) {
    uint32_t game = 0;
    if (Error err = proc::Scan([&](uint32_t pid, std::string_view name) {
          if (name == kGameImage) game = pid;
        })) {
      w.err = err;
      return w;
    }
    if (game == 0) return w;
    auto p = proc::Process::Open(game);
    if (p) {
      if (Error err = p->Wait(ctx)) return {true, err};
    } else if (p.error() != proc::ErrExited()) {
      return {true, p.error()};
    }
    w.waited = true;
  }
}

Result<bool> GameStartedBefore(std::chrono::system_clock::time_point moment) {
  std::vector<uint32_t> games;
  if (Error err = proc::Scan([&](uint32_t pid, std::string_view name) {
        if (name == kGameImage) games.push_back(pid);
      })) {
    return Fail(err);
  }
  for (uint32_t pid : games) {
    // The handle comes first: a start time read afterwards belongs to this process or fails.
    auto p = proc::Process::Open(pid);
    if (!p) continue;
    auto started = p->StartTime();
    if (started && *started < moment) return true;
  }
  return false;
}

Result<std::string> Directory() {
  auto home = platform::known::HomeDir();
  if (!home) return Fail(base::errors::Wrap(home.error(), "Find the signed-in Steam installation"));
  std::vector<std::string> roots = {util::lexpath::Join(*home, ".steam/steam")};
  if (auto data = platform::known::Path(platform::known::Folder::kLocalAppData)) {
    roots.push_back(util::lexpath::Join(*data, "Steam"));
  }
  const std::string flatpak = util::lexpath::Join(*home, ".var/app/com.valvesoftware.Steam");
  roots.push_back(util::lexpath::Join(flatpak, ".steam/steam"));
  roots.push_back(util::lexpath::Join(flatpak, ".local/share/Steam"));
  roots.push_back(util::lexpath::Join(flatpak, "data/Steam"));
  for (const std::string& r : roots) {
    std::error_code ec;
    if (std::filesystem::is_directory(util::lexpath::Join(r, "steamapps"), ec)) return r;
  }
  return Fail(base::errors::Wrap(base::errors::New("no Steam folder holds steamapps under " + *home),
                                 "Find the signed-in Steam installation"));
}

}  // namespace core::steamclient
