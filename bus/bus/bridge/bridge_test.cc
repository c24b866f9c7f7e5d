#include "bus/bus/bridge/bridge.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/core/core.h"
#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"

namespace bus::bus::bridge {
namespace {

using base::context::Background;
using directive::MakeValue;
using directive::ResolverHandlerPtr;
using directive::testing::Recorder;
using directive::testing::TestDir;

TEST(BusBridge, MirrorsTargetValues) {
  auto root = *core::NewCoreBus(Background(), std::nullopt);
  auto child = *core::NewCoreBus(Background(), std::nullopt);
  // The root answers TestDirs with a resolver the test drives.
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  auto rel_root = *root.bus->AddHandler(
      directive::NewFuncHandler([got](const Context&, const directive::InstancePtr&) {
        return Result<std::vector<directive::ResolverPtr>>(std::vector<directive::ResolverPtr>{
            directive::NewFuncResolver([got](const Context& ctx, const ResolverHandlerPtr& h) {
              got.TrySend(h);
              ctx.Done().Wait();
              return Error();
            })});
      }));
  // Only directives named TestDir cross.
  auto bridge = NewBusBridge(root.bus, [](const directive::InstancePtr& inst) -> Result<bool> {
    return inst->GetDirective()->GetName() == "TestDir";
  });
  auto rel_bridge = *child.bus->AddController(Background(), bridge, nullptr);

  // A value already on the root appears at once.
  auto held = root.bus->AddDirective(Background(), std::make_shared<TestDir>("k"), nullptr);
  auto h = **got.Recv(Background());
  auto [v1, ok1] = h->AddValue(MakeValue(1));
  Recorder rec;
  auto mirrored =
      child.bus->AddDirective(Background(), std::make_shared<TestDir>("k"), rec.Handler());
  rec.WaitCount("add 1");
  h->AddValue(MakeValue(2));
  rec.WaitCount("add 2");
  h->RemoveValue(v1);
  rec.WaitCount("rm 1");

  // A resolver error on the root ends the bridge's resolver with that error.
  h->MarkIdle(true);
  h->AddResolver(directive::NewFuncResolver([](const Context&, const ResolverHandlerPtr&) {
                   return base::errors::New("root failed");
                 }),
                 nullptr);
  auto ch = base::chan::Chan<std::string>::Make();
  auto rel_idle = mirrored->instance->AddIdleCallback([ch](bool, const std::vector<Error>& errs) {
    if (!errs.empty()) ch.TrySend(errs[0].Message());
  });
  EXPECT_EQ(**ch.Recv(Background()), "root failed");
  rel_idle();
  mirrored->reference->Release();
  held->reference->Release();

  // Filtered out: the child's own controllers only.
  auto plain =
      ExecOneOff(Background(), *child.bus, std::make_shared<directive::testing::PlainDir>(),
                 ReturnWhenIdle(), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->value);

  rel_bridge();
  rel_root();
  EXPECT_FALSE(child.bus->Close());
  EXPECT_FALSE(root.bus->Close());
}

}  // namespace
}  // namespace bus::bus::bridge
