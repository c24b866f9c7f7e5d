#include "bus/core/core.h"

#include <gtest/gtest.h>

#include "bus/controller/configset/controller/controller.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"

namespace bus::core {
namespace {

using base::context::Background;

TEST(CoreBus, Assembly) {
  auto cb = NewCoreBus(Background(), std::nullopt);
  ASSERT_TRUE(cb);
  auto ctrls = cb->bus->GetControllers();
  ASSERT_EQ(ctrls.size(), 2u);
  EXPECT_EQ(ctrls[0]->GetControllerInfo().id, "relaygrid/loader");
  EXPECT_EQ(ctrls[1]->GetControllerInfo().id, "relaygrid/resolver/static");
  auto factories = cb->resolver->GetFactories();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0]->GetConfigID(), "relaygrid/configset");

  // The config-set controller can be run from its configuration.
  auto running = controller::loader::WaitExecControllerRunning(
      Background(), *cb->bus,
      controller::resolver::NewLoadControllerWithConfig(
          std::make_shared<controller::configset::controller::Config>()),
      nullptr);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->controller->GetControllerInfo().String(),
            "Info {id: \"relaygrid/configset\" version: \"0.0.1\" description: \"configset "
            "controller\"}");
  running->reference->Release();
  EXPECT_FALSE(cb->bus->Close());
}

TEST(CoreBus, Failures) {
  auto opt_err = base::errors::New("bad option");
  auto failed = NewCoreBus(Background(), std::nullopt, {[&](CoreBusConfig&) { return opt_err; }});
  EXPECT_EQ(failed.error(), opt_err);

  // A failing resolver constructor leaves no controller attached.
  bus::BusPtr seen;
  auto ctor_err = base::errors::New("no resolver");
  auto failed2 =
      NewCoreBus(Background(), std::nullopt, {[&](CoreBusConfig& c) {
                   c.FactoryResolverCtor = [&](const bus::BusPtr& b, const auto&) {
                     seen = b;
                     return Result<controller::FactoryResolverPtr>(base::errors::Fail(ctor_err));
                   };
                   return Error();
                 }});
  EXPECT_EQ(failed2.error(), ctor_err);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->GetControllers().empty());
}

}  // namespace
}  // namespace bus::core
