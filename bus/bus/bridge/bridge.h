// The bus bridge: a controller that answers the directives of its bus that pass its filter by
// adding the same directive to a target bus and mirroring the target instance's values, idle
// state and first resolver error back. Nothing flows from the target into the source.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "bus/bus/bus.h"
#include "bus/controller/controller.h"

namespace bus::bus::bridge {

using FilterFn = std::function<Result<bool>(const directive::InstancePtr&)>;

class BusBridge final : public controller::Controller,
                        public std::enable_shared_from_this<BusBridge> {
 public:
  BusBridge(BusPtr target, FilterFn filter)
      : target_(std::move(target)), filter_(std::move(filter)) {}

  // Only while the bridge is not attached.
  void SetDirectiveBridgeTarget(BusPtr target) { target_ = std::move(target); }
  controller::Info GetControllerInfo() const override;
  Error Execute(const Context&) override { return nullptr; }
  Error Close() override { return nullptr; }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const directive::InstancePtr& inst) override;

 private:
  BusPtr target_;
  const FilterFn filter_;
  std::mutex mtx_;
  // Directive values this bridge forwards now, by identity.
  std::unordered_set<const directive::Directive*> seen_;
};

std::shared_ptr<BusBridge> NewBusBridge(BusPtr target, FilterFn filter);

// Adds dir on target and mirrors its values onto the resolver's instance.
class BusBridgeResolver final : public directive::Resolver {
 public:
  BusBridgeResolver(BusPtr target, directive::DirectivePtr dir)
      : target_(std::move(target)), dir_(std::move(dir)) {}
  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) override;

 private:
  const BusPtr target_;
  const directive::DirectivePtr dir_;
};

}  // namespace bus::bus::bridge
