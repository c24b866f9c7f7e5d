#include "bus/core/core.h"

#include "bus/bus/inmem/inmem.h"
#include "bus/controller/configset/controller/controller.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/directive/controller/controller.h"

namespace bus::core {

Result<CoreBus> NewCoreBus(const Context& ctx, std::optional<base::log::Logger> le,
                           const std::vector<Option>& opts) {
  base::log::Logger log =
      le ? *le : directive::NewLogger(base::log::Level::kInfo).WithField("component", "core-bus");
  auto dc = directive::controller::NewController(ctx, log);
  bus::BusPtr b = bus::inmem::NewBusWithLogger(dc, log);

  CoreBusConfig conf;
  for (const Option& opt : opts) {
    if (Error err = opt(conf)) return base::errors::Fail(err);
  }

  // A failure below closes the bus, so that nothing stays attached to an abandoned bus.
  auto fail = [&b](Error err) -> Result<CoreBus> {
    b->Close();
    return base::errors::Fail(std::move(err));
  };
  auto loader = controller::loader::NewController(log, b);
  if (auto rel = b->AddController(ctx, loader, nullptr); !rel) return fail(rel.error());

  auto static_resolver = controller::resolver::static_::NewResolver(conf.BuiltInFactories);
  static_resolver->AddFactory(controller::configset::controller::NewFactory(b));

  controller::FactoryResolverPtr resolver = static_resolver;
  if (conf.FactoryResolverCtor) {
    auto built = conf.FactoryResolverCtor(b, static_resolver);
    if (!built) return fail(built.error());
    resolver = *built;
  }
  auto rc = controller::resolver::NewController(log, b, resolver);
  if (auto rel = b->AddController(ctx, rc, nullptr); !rel) return fail(rel.error());
  return CoreBus{b, static_resolver};
}

}  // namespace bus::core
