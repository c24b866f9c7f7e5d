#include "bus/bus/bridge/bridge.h"

#include <unordered_map>

#include "base/chan/chan.h"
#include "base/wait/wait.h"
#include "bus/directive/handlers.h"

namespace bus::bus::bridge {

std::shared_ptr<BusBridge> NewBusBridge(BusPtr target, FilterFn filter) {
  return std::make_shared<BusBridge>(std::move(target), std::move(filter));
}

controller::Info BusBridge::GetControllerInfo() const {
  static const auto* v = new controller::Version(controller::MustParseVersion("0.0.1"));
  return controller::NewInfo("relaygrid/bus/bridge", *v, "forwards directives to bus");
}

Result<std::vector<directive::ResolverPtr>> BusBridge::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  if (!target_) return std::vector<directive::ResolverPtr>{};
  if (filter_) {
    auto pass = filter_(inst);
    if (!pass) return base::errors::Fail(pass.error());
    if (!*pass) return std::vector<directive::ResolverPtr>{};
  }
  directive::DirectivePtr dir = inst->GetDirective();
  {
    std::lock_guard lk(mtx_);
    if (!seen_.insert(dir.get()).second) return std::vector<directive::ResolverPtr>{};
  }
  std::weak_ptr<BusBridge> weak = weak_from_this();
  inst->AddDisposeCallback([weak, key = dir.get()] {
    if (auto b = weak.lock()) {
      std::lock_guard lk(b->mtx_);
      b->seen_.erase(key);
    }
  });
  return std::vector<directive::ResolverPtr>{std::make_shared<BusBridgeResolver>(target_, dir)};
}

Error BusBridgeResolver::Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) {
  if (!target_ || !dir_) return nullptr;
  auto [watch_ctx, cancel] = base::context::WithCancel(ctx);
  struct Mirror {
    std::mutex mtx;
    std::unordered_map<uint32_t, uint32_t> ids;  // target id to source id
  };
  auto mirror = std::make_shared<Mirror>();
  auto handler = directive::NewCallbackHandler(
      [mirror, h](const directive::AttachedValuePtr& v) {
        auto [id, accepted] = h->AddValue(v->GetValue());
        if (!accepted) return;
        std::lock_guard lk(mirror->mtx);
        mirror->ids[v->GetValueID()] = id;
      },
      [mirror, h](const directive::AttachedValuePtr& v) {
        uint32_t id = 0;
        {
          std::lock_guard lk(mirror->mtx);
          auto it = mirror->ids.find(v->GetValueID());
          if (it == mirror->ids.end()) return;
          id = it->second;
          mirror->ids.erase(it);
        }
        h->RemoveValue(id);
      },
      [cancel] { cancel(); });

  auto added = target_->AddDirective(ctx, dir_, handler);
  if (!added) {
    cancel();
    return added.error();
  }
  auto errs = base::chan::Chan<Error>::Make(1);
  directive::ReleaseFn rel_idle = added->instance->AddIdleCallback(
      [errs, h](bool is_idle, const std::vector<Error>& resolver_errs) {
        for (const Error& e : resolver_errs) {
          if (e) {
            errs.TrySend(e);
            return;
          }
        }
        h->MarkIdle(is_idle);
      });
  std::optional<Error> got;
  base::wait::Select({errs.OnRecv(got), ctx.OnDone(), watch_ctx.OnDone()});
  rel_idle();
  added->reference->Release();
  cancel();
  return got ? *got : Error();
}

}  // namespace bus::bus::bridge
