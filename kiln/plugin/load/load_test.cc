#include "kiln/plugin/load/load.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan/chan.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/plugin/plugin.h"

namespace kiln::plugin::load {
namespace {

using base::context::Background;

Config Conf(std::string id, std::vector<std::string> ids) {
  Config c;
  c.plugin_id = std::move(id);
  c.plugin_ids = std::move(ids);
  return c;
}

TEST(LoadController, CleanupAndValidate) {
  EXPECT_EQ(CleanupPluginIds(Conf("  core\u3000", {"alpha", "core", "", "alpha"})),
            (std::vector<std::string>{"alpha", "core"}));
  struct Case {
    Config conf;
    std::string err;  // trailing ": " compares the prefix
  } cases[] = {
      {Conf("core", {}), ""},
      {Conf("", {"core"}), ""},
      {Conf(" ", {"", "\t"}), "plugin id cannot be empty"},
      {Conf("", {}), "plugin id cannot be empty"},
      {Conf("core", {"Bad"}), "invalid plugin id: "},
  };
  for (const auto& c : cases) {
    std::string got = LoadConfig(c.conf).Validate().Message();
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.err)) << got;
    } else {
      EXPECT_EQ(got, c.err);
    }
  }
  LoadConfig a(Conf("", {"x", "y"})), b(Conf("", {"y", "x"})), c(Conf("x", {"y"}));
  EXPECT_FALSE(a.EqualsConfig(&b));
  EXPECT_FALSE(a.EqualsConfig(&c));
  LoadConfig a2(Conf("", {"x", "y"}));
  EXPECT_TRUE(a.EqualsConfig(&a2));
  EXPECT_EQ(a.GetConfigID(), "kiln/plugin/load");
}

TEST(LoadController, HoldsOneDirectivePerPluginWhileRunning) {
  auto dc = bus::directive::controller::NewController(Background());
  auto b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  auto seen = base::chan::Chan<std::string>::Make();
  auto remove = *dc->AddHandler(bus::directive::NewFuncHandler(
      [&](const Context&, const bus::directive::InstancePtr& inst)
          -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
        if (auto lp = std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective())) {
          seen.TrySend(lp->LoadPluginID() + "|" + lp->LoadPluginInstanceKey() + "|" +
                       lp->LoadPluginManifestRoot() + "|" +
                       std::to_string(lp->LoadPluginManifests().size()));
        }
        return std::vector<bus::directive::ResolverPtr>{};
      }));
  auto factory = NewFactory(b);
  EXPECT_EQ(factory->GetConfigID(), "kiln/plugin/load");
  auto conf = std::make_shared<LoadConfig>(Conf(" core", {"alpha", "core"}));
  auto built = factory->Construct(Background(), conf, {});
  ASSERT_TRUE(built) << built.error().Message();
  auto ctrl = *built;
  EXPECT_EQ(ctrl->GetControllerInfo().id, "kiln/plugin/load");
  EXPECT_EQ(ctrl->GetControllerInfo().description, "load plugin");
  auto none = ctrl->HandleDirective(Background(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto done = base::chan::Chan<Error>::Make(1);
  std::thread run([&] { done.TrySend(ctrl->Execute(ctx)); });
  EXPECT_EQ(seen.Recv(Background()).value().value(), "alpha|||0");
  EXPECT_EQ(seen.Recv(Background()).value().value(), "core|||0");
  cancel();
  run.join();
  EXPECT_TRUE(base::errors::Is(done.TryRecv().value(), base::context::Canceled()));
  // With zero value options the released instances are gone at once.
  EXPECT_TRUE(dc->GetDirectives().empty());
  EXPECT_FALSE(seen.TryRecv());
  remove();
}

}  // namespace
}  // namespace kiln::plugin::load
