// The desktop tray model: the menu shared by the plugins of one host. Entries are resources of
// the clients that register them; watchers get the whole menu at once and after every change.
//
// An entry's action is invoked only by the host's shell or by the client that registered the
// entry, and the status line's entry "title" belongs to the host: a plugin can neither trigger
// another client's handlers nor take over the tray's status text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kiln/desktop/tray/tray.pb.h"
#include "kiln/resource/client_context.h"
#include "rpc/vrpc/invoker.h"
#include "util/broadcast/broadcast.h"

namespace kiln::desktop::tray {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The entry whose label becomes the tray's status text.
inline constexpr std::string_view kTitleEntryID = "title";

// Marks a context as the host shell's: calls made under it (or by a resource client whose
// context carries it) may invoke any entry and own the "title" entry.
Context WithHostShell(const Context& ctx);
bool IsHostShell(const Context& ctx);

struct TrayRegistration;

class DesktopTray final : public VRPCDesktopTrayResourceServiceServer,
                          public std::enable_shared_from_this<DesktopTray> {
 public:
  DesktopTray() = default;
  // Serves "kiln.desktop.tray.DesktopTrayResourceService": the same invoker for as long as
  // anyone holds it.
  std::shared_ptr<rpc::vrpc::Invoker> GetMux();

  Result<RegisterDesktopTrayEntryResponse> RegisterDesktopTrayEntry(
      const Context& ctx, const RegisterDesktopTrayEntryRequest& in) override;
  Error WatchDesktopTray(
      const WatchDesktopTrayRequest& in,
      const std::shared_ptr<VRPCDesktopTrayResourceService_WatchDesktopTrayStream>& strm) override;
  Result<InvokeDesktopTrayEntryResponse> InvokeDesktopTrayEntry(
      const Context& ctx, const InvokeDesktopTrayEntryRequest& in) override;

  // The current menu, in order.
  DesktopTrayState Snapshot();
  // What an entry's resource does: replace the entry of the registration under its id, or set
  // its active (active_flag) or enabled flag.
  Error SetEntry(uint32_t resource_id, const DesktopTrayEntry& entry);
  Error SetFlag(uint32_t resource_id, bool active_flag, bool value);

 private:
  friend std::shared_ptr<DesktopTray> NewDesktopTray();
  DesktopTrayState SnapshotLocked() const;

  resource::SelfMux mux_;
  ::util::broadcast::Broadcast bcast_;
  std::map<uint32_t, std::shared_ptr<TrayRegistration>> registrations_;
};

std::shared_ptr<DesktopTray> NewDesktopTray();

}  // namespace kiln::desktop::tray
