#include "sdk/ostravine/host.h"

#include <fmt/format.h>

#include <set>

#include "mods/native/src/match/match.h"
#include "proto/runtime/record.h"

namespace ostravine {

using proto::runtime::OrDefault;

namespace {

// The map of an activity whose mod release names none.
constexpr std::string_view kDefaultMap = "dl_midtown";

}  // namespace

bool Terminal(const DeviceCommand* c) {
  DeviceCommandState s = OrDefault(c).state;
  return s >= DEVICE_COMMAND_STATE_SUCCEEDED && s <= DEVICE_COMMAND_STATE_EXPIRED;
}

std::string_view Operation(const DeviceCommand* c) {
  const DeviceCommand& d = OrDefault(c);
  if (d.host) return "host";
  if (d.stop_host) return "stop_host";
  if (d.apply_activity) return "apply_activity";
  if (d.replay) return "replay";
  return "join";
}

std::optional<uint32_t> Percent(const HostPreparation* p) {
  const HostPreparation& h = OrDefault(p);
  if (h.total == 0) return std::nullopt;
  // 128-bit arithmetic: a 64-bit count times 100 does not fit in 64 bits.
  unsigned __int128 done = std::min(h.done, h.total);
  return static_cast<uint32_t>(done * 100 / h.total);
}

std::string RoughBytes(uint64_t n) {
  uint64_t q;
  std::string_view unit;
  if (n >= 1'000'000'000) {
    q = n / 1'000'000'000, unit = "GB";
  } else if (n >= 1'000'000) {
    q = n / 1'000'000, unit = "MB";
  } else {
    q = n / 1'000, unit = "KB";
  }
  uint64_t scale = 1;
  while (q / scale >= 10) scale *= 10;
  q = q / scale * scale;
  if (q == 0) q = 1;
  return fmt::format("{} {}", q, unit);
}

std::string Status(const HostPreparation* p) {
  const HostPreparation& h = OrDefault(p);
  switch (h.step) {
    case HOST_PREPARATION_STEP_WAITING_FOR_FILES:
      return "Waiting for game files\u2026";
    case HOST_PREPARATION_STEP_WAITING_FOR_STEAM:
      return "Waiting for Steam to update Deadlock\u2026";
    case HOST_PREPARATION_STEP_STARTING:
      return "Starting server\u2026";
    case HOST_PREPARATION_STEP_DOWNLOADING:
    case HOST_PREPARATION_STEP_INSTALLING:
      break;
    default:
      return "Checking server files\u2026";
  }
  const bool downloading = h.step == HOST_PREPARATION_STEP_DOWNLOADING;
  std::string line;
  if (h.item == HOST_PREPARATION_ITEM_INTERFACE) {
    line = "Updating game interface\u2026";
  } else {
    line = downloading ? "Downloading " : "Installing ";
    line += h.item == HOST_PREPARATION_ITEM_MAP    ? "map\u2026"
            : h.item == HOST_PREPARATION_ITEM_MODE ? "game mode\u2026"
                                                   : "server files\u2026";
  }
  if (auto pct = Percent(&h)) {
    line += fmt::format(" {}%", *pct / 5 * 5);
  } else if (downloading && h.done > 0) {
    line += " " + RoughBytes(h.done);
  }
  return line;
}

Error Validate(const SessionAdmission* admission) {
  using base::errors::Errorf;
  using base::errors::New;
  const SessionAdmission& a = OrDefault(admission);
  if (a.generation == 0) return New("Session admission generation is required");
  if (a.party_key.empty()) return New("Session admission party is required");
  if (Error err = mods::native::src::match::Validate(a.native_setup.get())) return err;
  if (a.scenario_identity.empty() || a.revision.empty())
    return New("Session admission requires its scenario identity and revision");
  if (a.native_process_generation == 0)
    return New("Session admission requires the native process generation");
  if (a.scenario_identity != a.native_setup->setup_id)
    return New("Session admission scenario identity disagrees with the native setup id");
  if (a.roster.empty()) return New("Session admission roster requires at least one participant");
  std::set<std::string_view> accounts;
  std::set<uint64_t> steam_ids;
  for (const auto& owned : a.roster) {
    const SessionParticipant& p = owned.value_or_default();
    if (p.account_key.empty())
      return New("Session admission roster participant requires an account");
    if (p.steam_id64 == 0)
      return New("Session admission roster participant requires a Steam identity");
    if (p.team != 2 && p.team != 3)
      return Errorf("Session admission roster participant team {} outside the native team domain",
                    p.team);
    if (!accounts.insert(p.account_key).second)
      return Errorf("Session admission roster lists account {} twice", p.account_key);
    if (!steam_ids.insert(p.steam_id64).second)
      return Errorf("Session admission roster maps two accounts to Steam identity {}",
                    p.steam_id64);
  }
  return nullptr;
}

Error Validate(const ModeRunAdmission* a) {
  const ModeRunAdmission& m = OrDefault(a);
  if (m.generation == 0 || m.native_process_generation == 0)
    return base::errors::New("mode run admission requires its generations");
  if (m.revision.empty() || m.scenario_identity.empty())
    return base::errors::New("mode run admission requires its revision and scenario identity");
  if (m.host_account_key.empty() || m.host_steam_id == 0)
    return base::errors::New("mode run admission requires its hosting account and Steam identity");
  if (m.mod_slug.empty()) return base::errors::New("mode run admission requires its mod");
  return nullptr;
}

std::string PlayedMod(const DeviceHost* h) {
  const DeviceHost& d = OrDefault(h);
  const std::string& slug = d.GetModRelease().slug;
  if (!slug.empty()) return slug;
  if (d.GetSelection().freestyle) return "freestyle";
  return "";
}

const ModRelease* ModeRelease(const DeviceHost* h) {
  if (!h || h->GetSelection().freestyle) return nullptr;
  return h->mod_release.get();
}

base::errors::Result<mods::native::src::session::ApplyActivityRequest> ActivityRequest(
    const DeviceHost* host, std::string_view activity_id) {
  namespace session = mods::native::src::session;
  const DeviceHost& h = OrDefault(host);
  session::ApplyActivityRequest req;
  req.activity_id = activity_id;
  req.game_id = h.GetLobbySetup().game_id;
  const std::string& map = h.GetModRelease().map;
  req.map = map.empty() ? std::string(kDefaultMap) : map;
  req.development = h.development;
  req.mod_recycle = h.mod_recycle;
  if (h.admission) {
    req.leader_steam_id = h.admission->GetNativeSetup().leader_steam_id;
    req.configuration = session::ApplyActivityRequest_Match{h.admission->native_setup};
  } else if (h.GetSelection().freestyle && !h.GetSelection().route_editor) {
    req.leader_steam_id = h.player_steam_id;
    req.configuration = session::ApplyActivityRequest_Freestyle{session::ActivityFreestyle()};
  } else if (!h.mod_release) {
    return base::errors::Fail(base::errors::New(
        "This activity requires a new server. Stop the current server before starting it."));
  } else {
    req.leader_steam_id = h.player_steam_id;
  }
  return req;
}

LocalHostState HostReport(const LocalHostState& state) {
  LocalHostState out = state.CloneVT();
  out.seqno = 0;
  out.session_error.clear();
  out.loading = nullptr;
  if (out.session_status) {
    std::set<uint64_t> ids;
    for (const auto& c : out.session_status->connections)
      if (uint64_t id = c.value_or_default().steam_id) ids.insert(id);
    auto& status = out.session_status.emplace();
    for (uint64_t id : ids) status.connections.emplace_back().emplace().steam_id = id;
  }
  return out;
}

}  // namespace ostravine
