#include "kiln/plugin/forward-rpc-service/forward.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/wait/wait.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/plugin/plugin.h"
#include "rpc/lookup.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::forward_rpc_service {
namespace {

namespace sra = skyrail::rpc::access;
namespace vt = rpc::vrpc::test;
using base::context::Background;

TEST(ForwardConfig, Validate) {
  auto conf = [](std::string id, std::string svc, std::string srv) {
    Config c;
    c.plugin_id = std::move(id);
    c.service_id_re = std::move(svc);
    c.server_id_re = std::move(srv);
    return c;
  };
  EXPECT_EQ(ForwardConfig(conf("", "", "")).Validate().Message(), "plugin id cannot be empty");
  EXPECT_FALSE(ForwardConfig(conf("Any Text", "", "")).Validate());
  EXPECT_TRUE(ForwardConfig(conf("p", "(", "")).Validate());
  EXPECT_TRUE(ForwardConfig(conf("p", "", "a(b")).Validate());
  Config unset = conf("p", "^x$", "");
  unset.backoff.emplace();
  EXPECT_FALSE(ForwardConfig(unset).Validate());
  unset.backoff->backoff_kind = util::backoff::BackoffKind(9);
  EXPECT_TRUE(ForwardConfig(unset).Validate());

  Config a = conf("p", "", ""), b = conf("p", "", "");
  EXPECT_TRUE(ForwardConfig(a).EqualsConfig(std::make_shared<ForwardConfig>(b).get()));
  b.backoff.emplace();
  EXPECT_FALSE(ForwardConfig(a).EqualsConfig(std::make_shared<ForwardConfig>(b).get()));
}

// The plugin's access service: reports each service its registry has, then idle; carries calls
// into the registry.
class PluginAccess final : public sra::VRPCAccessRpcServiceServer {
 public:
  explicit PluginAccess(std::shared_ptr<rpc::vrpc::Mux> mux) : mux_(std::move(mux)) {}
  Error LookupRpcService(
      const rpc::access::Request& req,
      const std::shared_ptr<sra::VRPCAccessRpcService_LookupRpcServiceStream>& strm) override {
    if (mux_->HasService(req.service_id)) {
      rpc::access::Response exists;
      exists.exists = true;
      if (Error err = strm->Send(exists)) return err;
    }
    rpc::access::Response idle;
    idle.idle = true;
    if (Error err = strm->Send(idle)) return err;
    base::wait::Select({strm->Context().OnDone()});
    return nullptr;
  }
  Error CallRpcService(
      const std::shared_ptr<sra::VRPCAccessRpcService_CallRpcServiceStream>& strm) override {
    return rpc::rpcstream::HandleRpcStream(
        rpc::rpcstream::NewRpcStream(strm), [this](const Context&, const std::string&) {
          return rpc::rpcstream::InvokerLookup{mux_, nullptr, nullptr};
        });
  }

 private:
  std::shared_ptr<rpc::vrpc::Mux> mux_;
};

TEST(ForwardController, ForwardsMatchingLookupsIntoThePlugin) {
  auto mux = rpc::vrpc::NewMux();
  auto echo = std::make_shared<vt::EchoServer>();
  ASSERT_FALSE(vt::VRPCRegisterEchoer(*mux, echo));
  ASSERT_FALSE(mux->Register(vt::NewVRPCEchoerHandler(echo, "second.Echoer")));
  auto plugin_mux = rpc::vrpc::NewMux();
  ASSERT_FALSE(sra::VRPCRegisterAccessRpcService(*plugin_mux, std::make_shared<PluginAccess>(mux)));
  auto plugin_client =
      rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(plugin_mux)));

  auto dc = bus::directive::controller::NewController(Background());
  auto b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  std::atomic<int> loads = 0;
  auto remove = *dc->AddHandler(bus::directive::NewFuncHandler(
      [&](const Context&, const bus::directive::InstancePtr& inst)
          -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
        auto lp = std::dynamic_pointer_cast<const LoadPlugin>(inst->GetDirective());
        if (!lp || lp->LoadPluginID() != "p") return std::vector<bus::directive::ResolverPtr>{};
        return std::vector<bus::directive::ResolverPtr>{
            std::make_shared<bus::directive::FuncResolver>(
                [&](const Context& ctx, const bus::directive::ResolverHandlerPtr& h) -> Error {
                  ++loads;
                  h->AddValue(NewRunningPlugin(plugin_client));
                  base::wait::Select({ctx.OnDone()});
                  return nullptr;
                })};
      }));

  Config conf;
  conf.plugin_id = "p";
  conf.server_id_re = "^caller$";
  auto factory = NewFactory(b);
  auto built = factory->Construct(Background(), std::make_shared<ForwardConfig>(conf), {});
  ASSERT_TRUE(built) << built.error().Message();
  auto ctrl = *built;
  EXPECT_EQ(ctrl->GetControllerInfo().description, "forwards rpc calls to plugin: p");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  ASSERT_FALSE(ctrl->Execute(ctx));
  auto remove_ctrl = *dc->AddHandler(ctrl);

  // A matching lookup reaches the plugin's service; the ids go to the plugin unchanged.
  auto front = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(
      rpc::vrpc::NewServer(rpc::NewInvoker(b, "caller", true))));
  for (std::string service : {"rpc.vrpc.test.Echoer", "second.Echoer"}) {
    auto c = vt::NewVRPCEchoerClientWithServiceID(front, service);
    auto got = c->Echo(Background(), vt::Msg(service));
    ASSERT_TRUE(got) << service << ": " << got.error().Message();
    EXPECT_EQ(got->body, service);
  }
  // Both lookups share one load of the plugin.
  EXPECT_EQ(loads.load(), 1);

  // A lookup for another server id is not answered by this controller.
  auto other = rpc::ExLookupRpcService(Background(), *b, "rpc.vrpc.test.Echoer", "someone", false,
                                       nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->values.empty());
  if (other->reference) other->reference->Release();

  remove_ctrl();
  cancel();
  b->Close();
  for (const auto& inst : b->GetDirectives()) inst->Close();
  remove();
}

}  // namespace
}  // namespace kiln::plugin::forward_rpc_service
