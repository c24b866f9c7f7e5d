#include "kiln/desktop/tray/tray.h"

#include <algorithm>
#include <vector>

namespace kiln::desktop::tray {

namespace errors = base::errors;
using resource::ResourceClientContext;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

namespace {

const base::context::Key<bool> kHostShellKey{"desktop-host-shell"};

const Error& ErrEntryRequired() {
  static const Error e = errors::New("desktop tray entry is required");
  return e;
}
const Error& ErrEntryIDRequired() {
  static const Error e = errors::New("desktop tray entry id is required");
  return e;
}
const Error& ErrAlreadyRegistered() {
  static const Error e = errors::New("desktop tray entry already registered");
  return e;
}
const Error& ErrEntryNotFound() {
  static const Error e = errors::New("desktop tray entry not found");
  return e;
}
const Error& ErrTitleReserved() {
  static const Error e = errors::New("desktop tray entry id \"title\" is reserved for the host");
  return e;
}
const Error& ErrNotRegisteringClient() {
  static const Error e =
      errors::New("desktop tray entry may be invoked only by its registering client");
  return e;
}

// Whether the call or its resource client belongs to the host's shell.
bool CallerIsHost(const Context& ctx, const ResourceClientContext* rc) {
  return IsHostShell(ctx) || (rc && IsHostShell(rc->Context()));
}

}  // namespace

Context WithHostShell(const Context& ctx) { return base::context::WithValue(ctx, kHostShellKey, true); }

bool IsHostShell(const Context& ctx) {
  const bool* v = ctx.Value(kHostShellKey);
  return v && *v;
}

struct TrayRegistration {
  uint32_t resource_id = 0;
  DesktopTrayEntry entry;
  uint32_t attached_action_resource_id = 0;
  std::shared_ptr<ResourceClientContext> client;
  // The client's session context: tells the registering client apart from others.
  Context client_ctx;
  bool host = false;
};

// The resource of one registered entry.
class DesktopTrayEntryResource final : public VRPCDesktopTrayEntryResourceServiceServer {
 public:
  explicit DesktopTrayEntryResource(std::shared_ptr<DesktopTray> tray) : tray_(std::move(tray)) {}

  Result<SetDesktopTrayEntryResponse> SetDesktopTrayEntry(
      const Context& ctx, const SetDesktopTrayEntryRequest& in) override {
    if (!in.entry) return errors::Fail(ErrEntryRequired());
    if (in.entry->id.empty()) return errors::Fail(ErrEntryIDRequired());
    if (in.entry->id == kTitleEntryID && !host_ &&
        !CallerIsHost(ctx, resource::GetResourceClientContext(ctx).get())) {
      return errors::Fail(ErrTitleReserved());
    }
    if (Error err = tray_->SetEntry(resource_id_.load(), *in.entry)) return errors::Fail(err);
    return SetDesktopTrayEntryResponse();
  }
  Result<SetDesktopTrayEntryActiveResponse> SetDesktopTrayEntryActive(
      const Context&, const SetDesktopTrayEntryActiveRequest& in) override {
    if (Error err = tray_->SetFlag(resource_id_.load(), true, in.active)) return errors::Fail(err);
    return SetDesktopTrayEntryActiveResponse();
  }
  Result<SetDesktopTrayEntryEnabledResponse> SetDesktopTrayEntryEnabled(
      const Context&, const SetDesktopTrayEntryEnabledRequest& in) override {
    if (Error err = tray_->SetFlag(resource_id_.load(), false, in.enabled)) {
      return errors::Fail(err);
    }
    return SetDesktopTrayEntryEnabledResponse();
  }

  std::atomic<uint32_t> resource_id_{0};
  bool host_ = false;

 private:
  std::shared_ptr<DesktopTray> tray_;
};

std::shared_ptr<DesktopTray> NewDesktopTray() { return std::make_shared<DesktopTray>(); }

std::shared_ptr<rpc::vrpc::Invoker> DesktopTray::GetMux() {
  return mux_.Get([this] {
    auto mux = rpc::vrpc::NewMux();
    mux->Register(std::make_shared<VRPCDesktopTrayResourceServiceHandler>(
        shared_from_this(), "kiln.desktop.tray.DesktopTrayResourceService"));
    return std::shared_ptr<rpc::vrpc::Invoker>(mux);
  });
}

namespace {

bool HoldsEntryID(const std::map<uint32_t, std::shared_ptr<TrayRegistration>>& regs,
                  const std::string& id, uint32_t except) {
  for (const auto& [rid, r] : regs) {
    if (rid != except && r->entry.id == id) return true;
  }
  return false;
}

}  // namespace

Result<RegisterDesktopTrayEntryResponse> DesktopTray::RegisterDesktopTrayEntry(
    const Context& ctx, const RegisterDesktopTrayEntryRequest& in) {
  if (!in.entry) return errors::Fail(ErrEntryRequired());
  if (in.entry->id.empty()) return errors::Fail(ErrEntryIDRequired());
  std::shared_ptr<ResourceClientContext> rc = resource::GetResourceClientContext(ctx);
  if (!rc) return errors::Fail(resource::ErrNoResourceClientContext());
  const bool host = CallerIsHost(ctx, rc.get());
  if (in.entry->id == kTitleEntryID && !host) return errors::Fail(ErrTitleReserved());
  bool dup = false;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { dup = HoldsEntryID(registrations_, in.entry->id, 0); });
  if (dup) return errors::Fail(ErrAlreadyRegistered());

  auto res = std::make_shared<DesktopTrayEntryResource>(shared_from_this());
  res->host_ = host;
  // The entry's mux owns the entry resource, not the other way round.
  auto entry_mux = rpc::vrpc::NewMux();
  entry_mux->Register(std::make_shared<VRPCDesktopTrayEntryResourceServiceHandler>(
      std::shared_ptr<VRPCDesktopTrayEntryResourceServiceServer>(res),
      "kiln.desktop.tray.DesktopTrayEntryResourceService"));
  auto reg = std::make_shared<TrayRegistration>();
  reg->entry = in.entry->CloneVT();
  reg->attached_action_resource_id = in.attached_action_resource_id;
  reg->client = rc;
  reg->client_ctx = rc->Context();
  reg->host = host;
  struct Cell {
    uint32_t id = 0;
    bool released = false;
  };
  auto cell = std::make_shared<Cell>();
  std::weak_ptr<DesktopTray> weak = weak_from_this();
  // The resource is added outside the tray's lock and checked again under it: a release that
  // comes first leaves nothing behind.
  Result<uint32_t> id = rc->AddResourceValue(entry_mux, res, [weak, cell] {
    auto tray = weak.lock();
    if (!tray) return;
    tray->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      cell->released = true;
      if (tray->registrations_.erase(cell->id)) wake();
    });
  });
  if (!id) return errors::Fail(id.error());
  res->resource_id_.store(*id);
  reg->resource_id = *id;
  bool released = false;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    cell->id = *id;
    if (cell->released) {
      released = true;
    } else if (HoldsEntryID(registrations_, reg->entry.id, 0)) {
      dup = true;
    } else {
      registrations_[*id] = reg;
      wake();
    }
  });
  if (dup) {
    rc->ReleaseResource(*id);
    return errors::Fail(ErrAlreadyRegistered());
  }
  if (released) return errors::Fail(resource::ErrClientReleased());
  RegisterDesktopTrayEntryResponse out;
  out.resource_id = *id;
  return out;
}

DesktopTrayState DesktopTray::SnapshotLocked() const {
  std::vector<const TrayRegistration*> regs;
  for (const auto& [id, r] : registrations_) regs.push_back(r.get());
  auto path_key = [](const DesktopTrayEntry& e) {
    std::string k;
    for (size_t i = 0; i < e.path.size(); ++i) {
      if (i) k.push_back('\0');
      k += e.path[i];
    }
    return k;
  };
  std::sort(regs.begin(), regs.end(), [&](const TrayRegistration* a, const TrayRegistration* b) {
    const std::string pa = path_key(a->entry), pb = path_key(b->entry);
    if (pa != pb) return pa < pb;
    if (a->entry.group != b->entry.group) return a->entry.group < b->entry.group;
    if (a->entry.order != b->entry.order) return a->entry.order < b->entry.order;
    if (a->entry.id != b->entry.id) return a->entry.id < b->entry.id;
    return a->resource_id < b->resource_id;
  });
  DesktopTrayState st;
  int icon = DESKTOP_TRAY_ICON_STATE_NORMAL;
  static constexpr std::string_view kPrefix = "Cindermoor: ";
  for (const TrayRegistration* r : regs) {
    st.entries.emplace_back().emplace() = r->entry.CloneVT();
    icon = std::max<int>(icon, r->entry.icon_state);
    if (r->entry.id == kTitleEntryID) {
      std::string_view label = r->entry.label;
      if (label.starts_with(kPrefix)) label.remove_prefix(kPrefix.size());
      st.status_text = std::string(label);
    }
  }
  st.icon_state = DesktopTrayIconState(icon);
  return st;
}

DesktopTrayState DesktopTray::Snapshot() {
  DesktopTrayState st;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { st = SnapshotLocked(); });
  return st;
}

Error DesktopTray::WatchDesktopTray(
    const WatchDesktopTrayRequest&,
    const std::shared_ptr<VRPCDesktopTrayResourceService_WatchDesktopTrayStream>& strm) {
  const Context& ctx = strm->Context();
  for (;;) {
    WatchDesktopTrayResponse msg;
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn wait_ch) {
      msg.state.emplace() = SnapshotLocked();
      ch = wait_ch();
    });
    if (Error err = strm->Send(msg)) return err;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return ctx.Err();
  }
}

Result<InvokeDesktopTrayEntryResponse> DesktopTray::InvokeDesktopTrayEntry(
    const Context& ctx, const InvokeDesktopTrayEntryRequest& in) {
  if (in.entry_id.empty()) return errors::Fail(ErrEntryIDRequired());
  std::shared_ptr<TrayRegistration> found;
  DesktopTrayEntry entry;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    for (const auto& [id, r] : registrations_) {
      if (r->entry.id == in.entry_id) {
        found = r;
        entry = r->entry.CloneVT();
        return;
      }
    }
  });
  if (!found) return errors::Fail(ErrEntryNotFound());
  std::shared_ptr<ResourceClientContext> caller = resource::GetResourceClientContext(ctx);
  if (!CallerIsHost(ctx, caller.get()) && !(caller && caller->Context() == found->client_ctx)) {
    return errors::Fail(ErrNotRegisteringClient());
  }
  if (entry.kind != DESKTOP_TRAY_ENTRY_KIND_ACTION || !entry.enabled || !entry.action ||
      entry.action->kind != DESKTOP_TRAY_ACTION_KIND_ATTACHED_HANDLER) {
    return errors::Fail(errors::New("desktop tray entry is not invokable"));
  }
  if (found->attached_action_resource_id == 0) {
    return errors::Fail(errors::New("desktop tray action handler is required"));
  }
  auto handler = found->client->GetAttachedResource(found->attached_action_resource_id);
  if (!handler) return errors::Fail(handler.error());
  HandleDesktopTrayActionRequest req;
  req.entry_id = entry.id;
  req.action = entry.action;
  HandleDesktopTrayActionResponse resp;
  if (Error err = (*handler)->ExecCall(ctx, "kiln.desktop.tray.DesktopTrayActionHandlerService",
                                       "HandleDesktopTrayAction", req, resp)) {
    return errors::Fail(err);
  }
  return InvokeDesktopTrayEntryResponse();
}

Error DesktopTray::SetEntry(uint32_t resource_id, const DesktopTrayEntry& entry) {
  Error err;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    auto it = registrations_.find(resource_id);
    if (it == registrations_.end()) {
      err = ErrEntryNotFound();
      return;
    }
    if (HoldsEntryID(registrations_, entry.id, resource_id)) {
      err = ErrAlreadyRegistered();
      return;
    }
    it->second->entry = entry.CloneVT();
    wake();
  });
  return err;
}

Error DesktopTray::SetFlag(uint32_t resource_id, bool active_flag, bool value) {
  Error err;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    auto it = registrations_.find(resource_id);
    if (it == registrations_.end()) {
      err = ErrEntryNotFound();
      return;
    }
    bool& flag = active_flag ? it->second->entry.active : it->second->entry.enabled;
    if (flag == value) return;
    flag = value;
    wake();
  });
  return err;
}

}  // namespace kiln::desktop::tray
