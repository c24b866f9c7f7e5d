// Rules of the device command, of a host's preparation report and of the host command and
// admissions. Every function takes a possibly absent record (null) and reads it as an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "mods/native/src/session/session.pb.h"
#include "sdk/ostravine/connector.pb.h"
#include "sdk/ostravine/game.pb.h"

namespace ostravine {

using base::errors::Error;

// Whether the command reached a final state (succeeded, failed, cancelled or expired).
bool Terminal(const DeviceCommand* c);
// The kind of command: "host", "stop_host", "apply_activity", "replay" or "join".
std::string_view Operation(const DeviceCommand* c);
// The world object type ids of the kit's stored records.
inline constexpr std::string_view kDeviceCommandTypeID = "ostravine/device-command";
inline constexpr std::string_view kSessionAdmissionTypeID = "ostravine/session-admission";
inline constexpr std::string_view kModeRunAdmissionTypeID = "ostravine/mode-run-admission";
inline std::string_view TypeID(const DeviceCommand*) { return kDeviceCommandTypeID; }
inline std::string_view TypeID(const SessionAdmission*) { return kSessionAdmissionTypeID; }
inline std::string_view TypeID(const ModeRunAdmission*) { return kModeRunAdmissionTypeID; }

// The percentage done, 0 to 100, or none when the total is unknown.
std::optional<uint32_t> Percent(const HostPreparation* p);
// The one-line progress text of a preparation report.
std::string Status(const HostPreparation* p);
// A byte count as a rough size: "400 MB", "1 KB".
std::string RoughBytes(uint64_t n);

// Who may play in a hosted session: its generation, party, native setup and roster.
Error Validate(const SessionAdmission* a);
Error Validate(const ModeRunAdmission* a);

// The slug of the mod that a host plays ("freestyle" for free play without a release).
std::string PlayedMod(const DeviceHost* h);
// The mod release of the game mode, or null for free play.
const ModRelease* ModeRelease(const DeviceHost* h);
// The native session's request to run the host's activity.
base::errors::Result<mods::native::src::session::ApplyActivityRequest> ActivityRequest(
    const DeviceHost* h, std::string_view activity_id);
// The copy of a host's state that is reported upward: no sequence number, session error or
// loading report, and of the session status only the distinct Steam ids of its connections.
LocalHostState HostReport(const LocalHostState& state);

}  // namespace ostravine
