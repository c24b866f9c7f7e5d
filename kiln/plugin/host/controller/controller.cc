#include "kiln/plugin/host/controller/controller.h"

#include <algorithm>

#include "bus/directive/handlers.h"
#include "kiln/plugin/host/logs/hook.h"

namespace kiln::plugin::host::controller {

Controller::Controller(base::log::Logger le, bus::bus::BusPtr b,
                       std::optional<bus::controller::Info> info, root::PluginHostPtr host)
    : le_(std::move(le)),
      bus_(std::move(b)),
      info_(std::move(info)),
      host_(std::move(host)),
      root_(root::NewRoot()),
      platform_id_(host_->GetPlatformId()),
      release_hook_(logs::AttachHostLogrusHook(bus_, le_, root_->GetStructuredLogs())) {}

Error Controller::Close() {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    release = std::move(release_hook_);
    release_hook_ = nullptr;
  }
  if (release) release();
  return nullptr;
}

bus::controller::Info Controller::GetControllerInfo() const {
  return info_ ? *info_ : bus::controller::Info();
}

Error Controller::Execute(const Context& ctx) {
  le_.Info("starting plugin host");
  return host_->Execute(ctx);
}

namespace {

bool Serves(const std::vector<std::string>& ids, const std::string& platform_id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), platform_id) != ids.end();
}

}  // namespace

base::errors::Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  const auto& dir = inst->GetDirective();
  if (auto lh = std::dynamic_pointer_cast<const root::LookupPluginHost>(dir)) {
    if (Serves(lh->LookupPluginHostPlatformIDs(), platform_id_)) {
      out.push_back(bus::directive::NewValueResolver(host_));
    }
  } else if (auto lr = std::dynamic_pointer_cast<const root::LookupRoot>(dir)) {
    if (Serves(lr->LookupRootPlatformIDs(), platform_id_)) {
      out.push_back(bus::directive::NewValueResolver(root_));
    }
  }
  return out;
}

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::bus::BusPtr b,
                                          std::optional<bus::controller::Info> info,
                                          root::PluginHostPtr host) {
  return std::make_shared<Controller>(std::move(le), std::move(b), std::move(info),
                                      std::move(host));
}

}  // namespace kiln::plugin::host::controller
