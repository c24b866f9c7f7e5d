// The core bus: a directive controller, the in-memory bus over it, the controller loader, a
// static factory resolver holding the given factories and the config-set controller's factory,
// and the resolver controller that answers factory lookups from it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "bus/controller/resolver/static/static.h"

namespace bus::core {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using StaticResolver = controller::resolver::static_::Resolver;

struct CoreBusConfig {
  // Builds the factory resolver that the resolver controller uses from the static one; absent:
  // the static resolver itself.
  std::function<Result<controller::FactoryResolverPtr>(const bus::BusPtr&,
                                                       const std::shared_ptr<StaticResolver>&)>
      FactoryResolverCtor;
  // Registered in the static resolver, in order, before the config-set factory.
  std::vector<controller::FactoryPtr> BuiltInFactories;
};

using Option = std::function<Error(CoreBusConfig&)>;

struct CoreBus {
  bus::BusPtr bus;
  // Further factories may be registered on it.
  std::shared_ptr<StaticResolver> resolver;
};

// A ready-to-use bus living under ctx. Without a logger, one on standard error at info level with
// "component" = "core-bus".
Result<CoreBus> NewCoreBus(const Context& ctx, std::optional<base::log::Logger> le,
                           const std::vector<Option>& opts = {});

}  // namespace bus::core
