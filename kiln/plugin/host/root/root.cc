#include "kiln/plugin/host/root/root.h"

#include <algorithm>

#include "base/wait/wait.h"
#include "bus/bus/exec.h"
#include "kiln/plugin/host/logs/hub.h"

namespace kiln::plugin::host::root {

Root::Root()
    : mux_(rpc::vrpc::NewMux()), tray_(desktop::tray::NewDesktopTray()), logs_(logs::NewHub()) {}

std::shared_ptr<Root> NewRoot() { return std::make_shared<Root>(); }

void Root::SetSmeltryWorkerSource(std::shared_ptr<SmeltryWorkerSource> src) {
  bcast_.HoldLock([&](util::broadcast::BroadcastFn wake, util::broadcast::WaitChFn) {
    worker_ = std::move(src);
    wake();
  });
}

Result<std::shared_ptr<SmeltryWorkerSource>> Root::WaitSmeltryWorkerSource(const Context& ctx) {
  for (;;) {
    std::shared_ptr<SmeltryWorkerSource> src;
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](util::broadcast::BroadcastFn, util::broadcast::WaitChFn wait_ch) {
      src = worker_;
      ch = wait_ch();
    });
    if (src) return src;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      return base::errors::Fail(ctx.Err());
    }
  }
}

namespace {

std::vector<std::string> SortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// What the two lookups share: a sorted, de-duplicated platform list; equivalent to a lookup of
// the same kind (I) with the same list.
template <class I>
class PlatformLookup : public I {
 public:
  explicit PlatformLookup(std::vector<std::string> ids) : ids_(SortedUnique(std::move(ids))) {}
  bus::directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  bool IsEquivalent(const bus::directive::Directive& other) const override {
    auto* o = dynamic_cast<const PlatformLookup<I>*>(&other);
    return o && o->ids_ == ids_;
  }
  bus::directive::DebugValues GetDebugVals() const override {
    if (ids_.empty()) return {};
    return {{"platform-ids", ids_}};
  }

 protected:
  const std::vector<std::string> ids_;
};

class LookupPluginHostDir final : public PlatformLookup<LookupPluginHost> {
 public:
  using PlatformLookup::PlatformLookup;
  std::string GetName() const override { return "LookupPluginHost"; }
  const std::vector<std::string>& LookupPluginHostPlatformIDs() const override { return ids_; }
};

class LookupRootDir final : public PlatformLookup<LookupRoot> {
 public:
  using PlatformLookup::PlatformLookup;
  std::string GetName() const override { return "LookupPluginHostRoot"; }
  const std::vector<std::string>& LookupRootPlatformIDs() const override { return ids_; }
};

}  // namespace

std::shared_ptr<const LookupPluginHost> NewLookupPluginHost(std::vector<std::string> platform_ids) {
  return std::make_shared<LookupPluginHostDir>(std::move(platform_ids));
}

std::shared_ptr<const LookupRoot> NewLookupRoot(std::vector<std::string> platform_ids) {
  return std::make_shared<LookupRootDir>(std::move(platform_ids));
}

Result<FoundRoot> ExLookupRootByPlatform(const Context& ctx,
                                         bus::directive::DirectiveController& b,
                                         bool return_if_idle, const std::string& platform_id,
                                         std::function<void()> value_disposed) {
  auto got = bus::bus::ExecOneOffTyped<Root>(
      ctx, b, NewLookupRoot({platform_id}),
      return_if_idle ? bus::bus::ReturnWhenIdle() : bus::bus::WaitWhenIdle(false),
      std::move(value_disposed));
  if (!got) return base::errors::Fail(got.error());
  if (!got->value) {
    if (got->reference) got->reference->Release();
    return FoundRoot{};
  }
  return FoundRoot{got->value.GetValue(), std::move(got->instance), std::move(got->reference)};
}

}  // namespace kiln::plugin::host::root
