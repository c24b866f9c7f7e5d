#include "kiln/web/electron/desktop-runtime/status.h"

namespace web::electron::desktop_runtime {

namespace tray = ::kiln::desktop::tray;

DesktopRuntimeListenerStatus NewListenerStatus(const ListenerReport& report) {
  DesktopRuntimeListenerStatus out;
  out.socket_path = report.socket_path;
  out.connected_clients = report.connected_clients;
  if (report.listening) {
    out.reachability = DESKTOP_RUNTIME_REACHABILITY_REACHABLE;
    out.label = "CLI reachable";
    switch (report.connected_clients) {
      case 0:
        out.detail = "Ready";
        break;
      case 1:
        out.detail = "1 CLI client connected";
        break;
      default:
        out.detail = std::to_string(report.connected_clients) + " CLI clients connected";
    }
  } else if (!report.socket_path.empty()) {
    out.reachability = DESKTOP_RUNTIME_REACHABILITY_STARTING;
    out.label = "CLI starting";
    out.detail = "Waiting for listener";
  } else {
    out.reachability = DESKTOP_RUNTIME_REACHABILITY_UNREACHABLE;
    out.label = "CLI unavailable";
    out.detail = "Listener socket unavailable";
  }
  return out;
}

void SetStatusSummary(DesktopRuntimeState& st) {
  const auto* l = st.listener.get();
  if (l && l->reachability != DESKTOP_RUNTIME_REACHABILITY_REACHABLE) {
    const bool starting = !l->socket_path.empty();
    st.status_text = starting ? "Starting" : "Disconnected";
    st.health = starting ? DESKTOP_RUNTIME_HEALTH_STARTING : DESKTOP_RUNTIME_HEALTH_DISCONNECTED;
    st.lifecycle =
        starting ? DESKTOP_RUNTIME_LIFECYCLE_STARTING : DESKTOP_RUNTIME_LIFECYCLE_DISCONNECTED;
    return;
  }
  st.status_text = "Running";
  st.health = DESKTOP_RUNTIME_HEALTH_RUNNING;
  st.lifecycle = DESKTOP_RUNTIME_LIFECYCLE_RUNNING;
  for (const auto& a : st.activity) {
    if (a && a->state == DESKTOP_RUNTIME_ACTIVITY_STATE_RUNNING) {
      st.status_text = "Syncing";
      st.health = DESKTOP_RUNTIME_HEALTH_SYNCING;
      break;
    }
  }
  if (!st.attention_items.empty()) {
    st.status_text = "Needs attention";
    st.health = DESKTOP_RUNTIME_HEALTH_NEEDS_ATTENTION;
  }
}

tray::DesktopTrayIconState TrayIconStateFor(DesktopRuntimeHealth health) {
  switch (health) {
    case DESKTOP_RUNTIME_HEALTH_SYNCING:
      return tray::DESKTOP_TRAY_ICON_STATE_ACTIVE;
    case DESKTOP_RUNTIME_HEALTH_NEEDS_ATTENTION:
      return tray::DESKTOP_TRAY_ICON_STATE_ATTENTION;
    case DESKTOP_RUNTIME_HEALTH_DISCONNECTED:
      return tray::DESKTOP_TRAY_ICON_STATE_DISCONNECTED;
    case DESKTOP_RUNTIME_HEALTH_QUITTING:
      return tray::DESKTOP_TRAY_ICON_STATE_QUITTING;
    default:
      return tray::DESKTOP_TRAY_ICON_STATE_NORMAL;
  }
}

}  // namespace web::electron::desktop_runtime
