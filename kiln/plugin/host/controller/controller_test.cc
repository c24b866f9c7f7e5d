#include "kiln/plugin/host/controller/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan/chan.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/bus/watch.h"
#include "bus/directive/controller/controller.h"
#include "kiln/plugin/host/logs/hub.h"
#include "kiln/util/logfile/logfile.h"
#include "rpc/lookup.h"

namespace kiln::plugin::host::controller {
namespace {

using base::context::Background;

class FakeHost final : public root::PluginHost {
 public:
  explicit FakeHost(std::string platform) : platform_(std::move(platform)) {}
  std::string GetPlatformId() const override { return platform_; }
  Error Execute(const Context&) override { return nullptr; }
  Error ExecutePlugin(const Context&, const root::ExecutePluginRequest&) override {
    return nullptr;
  }
  base::errors::Result<std::vector<std::string>> ListPlugins(const Context&) override {
    return std::vector<std::string>{};
  }
  Error DeletePlugin(const Context&, const std::string&) override { return nullptr; }

 private:
  std::string platform_;
};

TEST(HostLookup, Directives) {
  std::vector<std::string> ids{"b", "a", "b"};
  auto l = root::NewLookupPluginHost(ids);
  EXPECT_EQ(l->LookupPluginHostPlatformIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(l->IsEquivalent(*root::NewLookupPluginHost({"a", "b"})));
  EXPECT_FALSE(l->IsEquivalent(*root::NewLookupRoot({"a", "b"})));
  EXPECT_FALSE(l->IsEquivalent(*root::NewLookupPluginHost({"a"})));
  EXPECT_TRUE(root::NewLookupRoot({})->GetDebugVals().empty());
  EXPECT_EQ(root::NewLookupRoot({"js"})->GetName(), "LookupPluginHostRoot");
  EXPECT_EQ(l->GetName(), "LookupPluginHost");
}

TEST(HostLookup, ControllersAnswerForTheirPlatform) {
  auto dc = bus::directive::controller::NewController(Background());
  auto b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  auto js = NewController(base::log::Logger(), b, std::nullopt, std::make_shared<FakeHost>("js"));
  auto native = NewController(base::log::Logger(), b, std::nullopt,
                              std::make_shared<FakeHost>("desktop/linux/amd64"));
  auto r1 = *dc->AddHandler(js);
  auto r2 = *dc->AddHandler(native);

  auto found = root::ExLookupRootByPlatform(Background(), *dc, true, "js", nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, js->GetHostRoot());
  found->reference->Release();
  auto missing = root::ExLookupRootByPlatform(Background(), *dc, true, "web", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->root);
  EXPECT_FALSE(missing->reference);

  // No platform filter: every host answers with itself.
  auto all = bus::bus::ExecCollectValues<root::PluginHost>(
      Background(), *dc, root::NewLookupPluginHost({}), true, nullptr);
  ASSERT_TRUE(all.err.ok()) << all.err.Message();
  EXPECT_EQ(all.values.size(), 2u);
  if (all.reference) all.reference->Release();
  r1();
  r2();
}

// The controller copies what its host logs into its root's hub until it closes.
TEST(HostController, HostLogsReachTheRootHubUntilClose) {
  auto dc = bus::directive::controller::NewController(Background());
  auto b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  auto sink = std::make_shared<util::logfile::HookLogger>(
      util::logfile::DiscardWriter(), std::make_unique<util::logfile::TextFormatter>(),
      util::logfile::LogLevel::kInfo);
  base::log::Logger le(sink);
  auto c = NewController(le, b, std::nullopt, std::make_shared<FakeHost>("js"));
  // The hub keeps events while a view is open.
  const auto& hub = c->GetHostRoot()->GetStructuredLogs();
  auto view = hub->OpenView(nullptr, nullptr);
  le.WithField("plugin-id", "core").Info("hello");
  auto events = hub->Snapshot(nullptr, nullptr).events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->plugin_id, "core");
  EXPECT_EQ(events[0]->message, "hello");
  ASSERT_EQ(c->Close(), nullptr);
  ASSERT_EQ(c->Close(), nullptr);
  le.Info("after close");
  EXPECT_EQ(hub->Snapshot(nullptr, nullptr).events.size(), 1u);
}

TEST(HostRoot, WorkerSource) {
  auto r = root::NewRoot();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_TRUE(base::errors::Is(r->WaitSmeltryWorkerSource(ctx).error(), base::context::Canceled()));
  struct Src final : root::SmeltryWorkerSource {
    base::errors::Result<Worker> WaitSmeltryWorker(const Context&, uint64_t) override {
      return Worker{};
    }
  };
  auto src = std::make_shared<Src>();
  auto got = base::chan::Chan<std::shared_ptr<root::SmeltryWorkerSource>>::Make(1);
  std::thread waiter([&] { got.TrySend(r->WaitSmeltryWorkerSource(Background()).value()); });
  r->SetSmeltryWorkerSource(src);
  waiter.join();
  EXPECT_EQ(got.TryRecv().value(), src);
  EXPECT_EQ(r->WaitSmeltryWorkerSource(Background()).value(), src);
}

}  // namespace
}  // namespace kiln::plugin::host::controller
