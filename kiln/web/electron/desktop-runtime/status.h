// What the values of the desktop runtime state mean, as this program fills them: the listener's
// status from its own report, the summary of a state from its listener, activity and attention
// items, and the tray icon that shows a health.
#pragma once

#include <cstdint>
#include <string>

#include "kiln/desktop/tray/tray.pb.h"
#include "kiln/web/electron/desktop-runtime/desktop_runtime.pb.h"

namespace web::electron::desktop_runtime {

// What the command-line listener reports of itself.
struct ListenerReport {
  bool listening = false;
  std::string socket_path;
  uint32_t connected_clients = 0;
};

// Reachability, label and detail from the report, with its socket path and client count.
DesktopRuntimeListenerStatus NewListenerStatus(const ListenerReport& report);

// Sets status_text, health and lifecycle together. A listener that is absent or listens reads
// "Running"; one with a socket path that does not listen yet "Starting"; one with neither
// "Disconnected". A running state with running activity reads "Syncing", and with any attention
// item "Needs attention"; a starting or disconnected state keeps its text whatever the lists hold.
void SetStatusSummary(DesktopRuntimeState& st);

// The tray icon that shows a health; a value outside the table shows as normal.
::kiln::desktop::tray::DesktopTrayIconState TrayIconStateFor(DesktopRuntimeHealth health);

}  // namespace web::electron::desktop_runtime
