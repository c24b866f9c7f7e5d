#include "kiln/manifest/fetch/plugin/plugin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/wait/wait.h"
#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/manifest/fetch.h"
#include "kiln/plugin/plugin.h"
#include "rpc/vrpc/server.h"

namespace kiln::manifest::fetch::plugin {
namespace {

using base::context::Background;

// The plugin's fetch service: adds a value, reports idle, removes the value, and then keeps the
// stream open until the caller goes away.
class StreamingFetch final : public VRPCManifestFetchServer {
 public:
  Error FetchManifest(const FetchManifestRequest& in,
                      const std::shared_ptr<VRPCManifestFetch_FetchManifestStream>& strm) override {
    last_id = in.manifest_id;
    FetchManifestResponse add;
    add.value_id = 7;
    add.value = FetchManifestValue();
    ManifestRef ref;
    ref.meta = ManifestMeta();
    ref.meta->manifest_id = in.manifest_id;
    add.value->manifest_refs.emplace_back(ref);
    if (Error err = strm->Send(add)) return err;
    FetchManifestResponse idle;
    idle.idle = 1;
    if (Error err = strm->Send(idle)) return err;
    if (remove_after_idle) {
      FetchManifestResponse rm;
      rm.value_id = 7;
      rm.removed = true;
      if (Error err = strm->Send(rm)) return err;
    }
    base::wait::Select({strm->Context().OnDone()});
    return nullptr;
  }
  std::string last_id;
  bool remove_after_idle = false;
};

TEST(PluginFetchConfig, Validate) {
  Config c;
  EXPECT_EQ(PluginFetchConfig(c).Validate().Message(), "plugin id cannot be empty");
  c.plugin_id = "fetcher";
  EXPECT_FALSE(PluginFetchConfig(c).Validate());
  c.fetch_manifest_id_re = "(";
  EXPECT_TRUE(PluginFetchConfig(c).Validate());
}

class PluginFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = rpc::vrpc::NewMux();
    ASSERT_FALSE(VRPCRegisterManifestFetch(*mux, fetch));
    client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
    remove_loader = *dc->AddHandler(bus::directive::NewFuncHandler(
        [this](const Context&, const bus::directive::InstancePtr& inst)
            -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
          auto lp = std::dynamic_pointer_cast<const kiln::plugin::LoadPlugin>(inst->GetDirective());
          if (!lp || lp->LoadPluginID() != "fetcher") {
            return std::vector<bus::directive::ResolverPtr>{};
          }
          return std::vector<bus::directive::ResolverPtr>{
              std::make_shared<bus::directive::FuncResolver>(
                  [this](const Context& ctx, const bus::directive::ResolverHandlerPtr& h) -> Error {
                    h->AddValue(kiln::plugin::NewRunningPlugin(client));
                    base::wait::Select({ctx.OnDone()});
                    return nullptr;
                  })};
        }));
  }
  void TearDown() override {
    if (remove_ctrl) remove_ctrl();
    b->Close();
    for (const auto& inst : b->GetDirectives()) inst->Close();
    if (remove_loader) remove_loader();
  }
  std::shared_ptr<Controller> Start(std::string re) {
    Config conf;
    conf.plugin_id = "fetcher";
    conf.fetch_manifest_id_re = std::move(re);
    auto built = NewFactory(b)->Construct(Background(), std::make_shared<PluginFetchConfig>(conf),
                                          {});
    EXPECT_TRUE(built);
    auto ctrl = std::dynamic_pointer_cast<Controller>(*built);
    remove_ctrl = *dc->AddHandler(ctrl);
    return ctrl;
  }

  std::shared_ptr<StreamingFetch> fetch = std::make_shared<StreamingFetch>();
  std::shared_ptr<rpc::vrpc::Client> client;
  std::shared_ptr<bus::directive::controller::Controller> dc =
      bus::directive::controller::NewController(Background());
  bus::bus::BusPtr b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  std::function<void()> remove_loader, remove_ctrl;
};

// The first value of the directive for id once it is idle; none when nothing answered.
FetchManifestValuePtr FirstValue(bus::bus::BusPtr b, std::string id) {
  auto got = bus::bus::ExecOneOffWithFilterTyped<FetchManifestValuePtr>(
      Background(), *b, NewFetchManifest(std::move(id), {}, {}, 0), bus::bus::ReturnWhenIdle(),
      nullptr, nullptr);
  EXPECT_TRUE(got) << got.error().Message();
  if (!got || !got->value) return nullptr;
  auto v = *got->value.GetValue();
  got->reference->Release();
  return v;
}

TEST_F(PluginFetchTest, AnchoredExpressionDecidesWhichIdsAreAnswered) {
  auto ctrl = Start("^ostravine-core$");
  EXPECT_EQ(ctrl->GetControllerInfo().description, "fetches manifests via plugin: fetcher");
  auto v = FirstValue(b, "ostravine-core");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->manifest_refs.size(), 1u);
  EXPECT_EQ(v->manifest_refs[0]->GetMeta().manifest_id, "ostravine-core");
  EXPECT_EQ(fetch->last_id, "ostravine-core");
  fetch->last_id.clear();
  EXPECT_FALSE(FirstValue(b, "ostravine-core-x"));
  EXPECT_EQ(fetch->last_id, "") << "no resolver: the plugin is not asked";
}

TEST_F(PluginFetchTest, WithoutAnExpressionEveryIdIsAnswered) {
  Start("");
  auto v = FirstValue(b, "anything");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->manifest_refs[0]->GetMeta().manifest_id, "anything");
}

}  // namespace
}  // namespace kiln::manifest::fetch::plugin
