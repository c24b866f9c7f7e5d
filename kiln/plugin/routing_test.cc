#include "kiln/plugin/routing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/wait/wait.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "net/hash/hash.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/errors.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin {
namespace {

namespace directive = bus::directive;
namespace vt = rpc::vrpc::test;
using base::context::Background;

TEST(Routing, MatchPluginServiceID) {
  struct Case {
    std::string_view id;
    bool matched;
    std::string_view plugin, prefix;
  } cases[] = {
      {"plugin/a/b.Svc", true, "a", "plugin/a/"},
      {"plugin/core/x/y", true, "core", "plugin/core/"},
      {"plugin/a/", false, "", ""},
      {"plugin//b.Svc", false, "", ""},
      {"plugin/a", false, "", ""},
      {"plugin/A_b/x", false, "", ""},
      {"plugin-host/", true, "", "plugin-host/"},
      {"plugin-host/x.Y", true, "", "plugin-host/"},
      {"plugin-hostx/y", false, "", ""},
      {"plugins/a/b", false, "", ""},
      {"x.Y", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    auto m = MatchPluginServiceID(c.id);
    EXPECT_EQ(m.matched, c.matched);
    EXPECT_EQ(m.plugin_id, c.plugin);
    EXPECT_EQ(m.prefix, c.prefix);
  }
  EXPECT_EQ(PluginServiceID("a", "x.Y"), "plugin/a/x.Y");
  EXPECT_EQ(PluginServerID("a"), "plugin/a");
  EXPECT_EQ(PluginDistFsId(""), "plugin-dist");
  EXPECT_EQ(PluginDistFsId("a"), "plugin-dist/a");
  EXPECT_EQ(PluginAssetsFsId(""), "plugin-assets");
  EXPECT_EQ(PluginAssetsFsId("a/manifest/r"), "plugin-assets/a/manifest/r");
}

TEST(Routing, ComponentIDs) {
  struct Case {
    std::string_view in;
    std::string plugin, key, manifest, err;
  } cases[] = {
      {"core", "core", "", "", ""},
      {"core/k%2F1", "core", "k/1", "", ""},
      {"core/a+b", "core", "a+b", "", ""},
      {"core?manifest=abc", "core", "", "abc", ""},
      {"core?manifest=x&manifest=y", "core", "", "x", ""},
      {"core/k?other=1&&manifest=a+b%21", "core", "k", "a b!", ""},
      {"core/%zz", "", "", "", R"(invalid URL escape "%zz")"},
      {"core/%4", "", "", "", R"(invalid URL escape "%4")"},
      {"core?a;b=1", "", "", "", "invalid semicolon separator in query"},
      {"core?manifest=%g1", "", "", "", R"(invalid URL escape "%g1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = ParsePluginRpcComponentID(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->plugin_id, c.plugin);
    EXPECT_EQ(got->instance_key, c.key);
    EXPECT_EQ(got->manifest_root, c.manifest);
  }
}

TEST(Routing, PluginUnixfsIDs) {
  net::hash::Hash h = net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, 'q'));
  std::string root = net::hash::MarshalString(&h);
  struct Case {
    std::string in, rest, prefix;
  } parse_cases[] = {
      {"plugin-dist", "", "plugin-dist/"},
      {"plugin-dist/", "", "plugin-dist/"},
      {"plugin-assets", "", "plugin-assets/"},
      {"plugin-assets/p/manifest/" + root, "p/manifest/" + root, "plugin-assets/"},
      {"plugin-distx", "", ""},
      {"other/x", "", ""},
  };
  for (const auto& c : parse_cases) {
    auto got = ParsePluginUnixfsID(c.in);
    EXPECT_EQ(got.artifact_id, c.rest) << c.in;
    EXPECT_EQ(got.prefix, c.prefix) << c.in;
  }
  struct VCase {
    std::string in;
    bool allow_empty;
    std::string err;
  } validate_cases[] = {
      {"plugin-dist", true, ""},
      {"plugin-dist", false, "plugin id cannot be empty"},
      {"plugin-dist/core/manifest/" + root, false, ""},
      {"", true, "unixfs id must be set"},
      {"plugin-distx", true, "unixfs id prefix must be plugin-dist or plugin-assets"},
      {"plugin-assets/Core", true, "invalid plugin id: "},
  };
  for (const auto& c : validate_cases) {
    auto got = ValidatePluginUnixfsID(c.in, c.allow_empty);
    std::string text = got ? "" : got.error().Message();
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.err)) << c.in << ": " << text;
    } else {
      EXPECT_EQ(text, c.err) << c.in;
    }
  }
}

// A service of the fake plugin: "Hold" keeps a bidirectional call open, answers "end" by ending
// the call with an error, and reports how its side of the call ended.
class HoldHandler final : public rpc::vrpc::Handler {
 public:
  std::vector<std::string> GetMethodIDs() const override { return {"Hold"}; }
  std::string GetServiceID() const override { return "test.Hold"; }
  rpc::vrpc::InvokeResult InvokeMethod(std::string_view service, std::string_view method,
                                       const std::shared_ptr<rpc::vrpc::Stream>& strm) override {
    if ((!service.empty() && service != "test.Hold") || method != "Hold") return {false, nullptr};
    for (;;) {
      vt::EchoMsg m;
      if (Error err = strm->MsgRecv(m)) {
        ended.TrySend(err);
        return {true, nullptr};
      }
      if (m.body == "end") return {true, base::errors::New("plugin ended the call")};
      if (Error err = strm->MsgSend(m)) return {true, err};
    }
  }
  base::chan::Chan<Error> ended = base::chan::Chan<Error>::Make();
};

// A fake plugin: its services behind an in-process pipe.
struct FakePlugin {
  std::shared_ptr<HoldHandler> hold = std::make_shared<HoldHandler>();
  std::shared_ptr<rpc::vrpc::Client> client;
  FakePlugin() {
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>()));
    EXPECT_FALSE(mux->Register(hold));
    client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
  }
};

// The scheduler's side, scripted: each plugin client request takes the next client from a
// queue; its released callbacks are kept so the test can end a client's validity.
class ScriptedClients final : public LookupRpcClientHandler {
 public:
  Result<HeldClient> WaitPluginClient(const Context& ctx, std::function<void()> released,
                                      const std::string& plugin_id) override {
    {
      std::lock_guard lk(mu_);
      asked.push_back(plugin_id);
      released_.push_back(std::move(released));
    }
    if (always) return HeldClient{always, nullptr};
    auto next = clients.Recv(ctx);
    if (!next) return base::errors::Fail(next.error());
    if (!next->has_value()) return HeldClient{};
    std::shared_ptr<rpc::vrpc::Client> c = **next;
    return HeldClient{c, [this] { releases.TrySend(1); }};
  }
  Result<HeldClient> WaitPluginHostClient(const Context&, std::function<void()>) override {
    return HeldClient{};
  }
  // Calls the released callback of the n-th request.
  void Release(size_t n) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = released_.at(n);
    }
    fn();
  }

  base::chan::Chan<std::shared_ptr<rpc::vrpc::Client>> clients =
      base::chan::Chan<std::shared_ptr<rpc::vrpc::Client>>::Make();
  base::chan::Chan<int> releases = base::chan::Chan<int>::Make();
  // Set: every request gets this client at once.
  std::shared_ptr<rpc::vrpc::Client> always;
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> released_;
};

// A bus whose directive handler answers plugin lookups as the scheduler does.
struct RoutingBus {
  std::shared_ptr<directive::controller::Controller> bus =
      directive::controller::NewController(Background());
  std::shared_ptr<ScriptedClients> clients = std::make_shared<ScriptedClients>();
  std::vector<std::shared_ptr<LookupRpcClientResolver>> client_resolvers;
  std::mutex mu;
  directive::ReleaseFn remove;

  RoutingBus() {
    remove = *bus->AddHandler(
        directive::NewFuncHandler([this](const Context&, const directive::InstancePtr& inst)
                                      -> directive::Result<std::vector<directive::ResolverPtr>> {
          std::vector<directive::ResolverPtr> out;
          const auto& dir = inst->GetDirective();
          if (auto lc = std::dynamic_pointer_cast<const rpc::LookupRpcClient>(dir)) {
            if (auto r = ResolveLookupRpcClient(*lc, clients)) {
              std::lock_guard lk(mu);
              client_resolvers.push_back(r);
              out.push_back(r);
            }
          } else if (auto ls = std::dynamic_pointer_cast<const rpc::LookupRpcService>(dir)) {
            if (auto r = ResolveLookupRpcService(*ls, clients)) out.push_back(r);
          }
          return out;
        }));
  }
  ~RoutingBus() { remove(); }
};

TEST(Routing, CallsThroughTheBusReachThePlugin) {
  RoutingBus rb;
  FakePlugin plugin;
  rb.clients->always = plugin.client;
  // Through client lookups (BusClient) and through service lookups (a server whose invoker
  // looks services up on the bus).
  std::shared_ptr<rpc::vrpc::Client> via_client = rpc::NewBusClient(rb.bus);
  auto via_service = rpc::vrpc::NewClient(
      rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(rpc::NewInvoker(rb.bus, "", true))));
  for (const auto& c : std::vector{via_client, via_service}) {
    auto echo = vt::NewVRPCEchoerClientWithServiceID(c, "plugin/a/rpc.vrpc.test.Echoer");
    auto unary = echo->Echo(Background(), vt::Msg("hi"));
    ASSERT_TRUE(unary) << unary.error().Message();
    EXPECT_EQ(unary->body, "hi");

    auto ss = echo->EchoServerStream(Background(), vt::Msg("abc"));
    ASSERT_TRUE(ss);
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*ss)->Recv().value().body, "abc");
    EXPECT_EQ((*ss)->Recv().error(), base::conn::Eof());

    auto bidi = echo->EchoBidiStream(Background());
    ASSERT_TRUE(bidi);
    for (std::string s : {"x", "yy"}) ASSERT_FALSE((*bidi)->Send(vt::Msg(s)));
    ASSERT_FALSE((*bidi)->CloseSend());
    EXPECT_EQ((*bidi)->Recv().value().body, "x");
    EXPECT_EQ((*bidi)->Recv().value().body, "yy");
    EXPECT_EQ((*bidi)->Recv().error(), base::conn::Eof());
    (*bidi)->Close();
  }
  for (const auto& id : rb.clients->asked) EXPECT_EQ(id, "a");

  // Forwarded streams close both ways: the caller's close reaches the plugin, and the plugin's
  // end of the call reaches the caller.
  for (const auto& c : std::vector{via_client, via_service}) {
    auto s = c->NewStream(Background(), "plugin/a/test.Hold", "Hold", nullptr);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->MsgSend(vt::Msg("ping")));
    vt::EchoMsg back;
    ASSERT_FALSE((*s)->MsgRecv(back));
    (*s)->Close();
    EXPECT_TRUE(plugin.hold->ended.Recv(Background()).value().value());

    auto t = c->NewStream(Background(), "plugin/a/test.Hold", "Hold", nullptr);
    ASSERT_TRUE(t);
    ASSERT_FALSE((*t)->MsgSend(vt::Msg("end")));
    EXPECT_EQ(((*t)->MsgRecv(back)).Message(), "plugin ended the call");
    (*t)->Close();
  }

  // Unknown services of the plugin and ids outside the grammar end as "unimplemented".
  auto missing = vt::NewVRPCEchoerClientWithServiceID(via_service, "plugin/a/no.Such");
  EXPECT_EQ((missing->Echo(Background(), vt::Msg("x")).error()).Message(), "unimplemented");
}

TEST(Routing, ClientResolverFollowsRestarts) {
  RoutingBus rb;
  FakePlugin first, second;
  rb.clients->clients.TrySend(first.client);
  auto lookup = rpc::ExLookupRpcClient(Background(), *rb.bus, "plugin/a/rpc.vrpc.test.Echoer", "",
                                       true, nullptr);
  ASSERT_TRUE(lookup);
  ASSERT_EQ(lookup->values.size(), 1u);
  std::shared_ptr<LookupRpcClientResolver> res;
  {
    std::lock_guard lk(rb.mu);
    res = rb.client_resolvers.at(0);
  }
  auto published = res->GetRpcClientCtr().GetValue();
  EXPECT_EQ(published, lookup->values[0]);

  // The plugin restarts: the old client is withdrawn, the container empties and the next
  // client is published as a new value.
  rb.clients->Release(0);
  EXPECT_EQ(rb.clients->releases.Recv(Background()).value().value(), 1);
  ASSERT_FALSE(res->GetRpcClientCtr().WaitValueEmpty(Background()));
  rb.clients->clients.TrySend(second.client);
  auto next = res->GetRpcClientCtr().WaitValue(Background());
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_NE(*next, published);
  auto echo = vt::NewVRPCEchoerClientWithServiceID(*next, "plugin/a/rpc.vrpc.test.Echoer");
  EXPECT_EQ(echo->Echo(Background(), vt::Msg("again")).value().body, "again");
  EXPECT_EQ(rb.clients->asked.size(), 2u);
  lookup->reference->Release();
}

TEST(Routing, ServiceResolverEndsOnRelease) {
  auto clients = std::make_shared<ScriptedClients>();
  FakePlugin plugin;
  clients->clients.TrySend(plugin.client);
  auto res = ResolveLookupRpcService(*rpc::NewLookupRpcService("plugin/a/x.Y", ""), clients);
  ASSERT_TRUE(res);
  EXPECT_FALSE(ResolveLookupRpcService(*rpc::NewLookupRpcService("x.Y", ""), clients));

  auto dc = directive::controller::NewController(Background());
  auto done = base::chan::Chan<Error>::Make(1);
  auto remove = *dc->AddHandler(directive::NewFuncHandler(
      [&](const Context&,
          const directive::InstancePtr&) -> directive::Result<std::vector<directive::ResolverPtr>> {
        return std::vector<directive::ResolverPtr>{std::make_shared<directive::FuncResolver>(
            [&](const Context& ctx, const directive::ResolverHandlerPtr& h) {
              Error err = res->Resolve(ctx, h);
              done.TrySend(err);
              return err;
            })};
      }));
  auto found = rpc::ExLookupRpcService(Background(), *dc, "plugin/a/x.Y", "", true, nullptr);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->values.size(), 1u);
  clients->Release(0);
  EXPECT_FALSE(done.Recv(Background()).value().value());
  EXPECT_EQ(clients->releases.Recv(Background()).value().value(), 1);
  EXPECT_EQ(found->instance->GetResolverErrors().size(), 0u);
  found->reference->Release();
  remove();
}

TEST(Routing, NoHostClientEndsAtOnce) {
  auto clients = std::make_shared<ScriptedClients>();
  auto dc = directive::controller::NewController(Background());
  auto remove = *dc->AddHandler(
      directive::NewFuncHandler([&](const Context&, const directive::InstancePtr& inst)
                                    -> directive::Result<std::vector<directive::ResolverPtr>> {
        auto lc = std::dynamic_pointer_cast<const rpc::LookupRpcClient>(inst->GetDirective());
        if (!lc) return std::vector<directive::ResolverPtr>{};
        return std::vector<directive::ResolverPtr>{ResolveLookupRpcClient(*lc, clients)};
      }));
  auto got = rpc::ExLookupRpcClient(Background(), *dc, "plugin-host/x.Y", "", false, nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->values.empty());
  if (got->reference) got->reference->Release();
  remove();
}

TEST(Routing, ForwardingInvokerEdges) {
  FakePlugin plugin;
  ClientForwardingInvoker inv(plugin.client, "plugin-host/");
  auto strm = std::shared_ptr<rpc::vrpc::Stream>();
  EXPECT_EQ(inv.InvokeMethod("plugin-host/", "Echo", strm),
            (rpc::vrpc::InvokeResult{false, nullptr}));
  EXPECT_EQ(inv.InvokeMethod("", "Echo", strm), (rpc::vrpc::InvokeResult{false, nullptr}));

  class FailingOpen final : public rpc::vrpc::Client {
   public:
    Error ExecCall(const Context&, std::string_view, std::string_view, const rpc::vrpc::Message&,
                   rpc::vrpc::Message&) override {
      return base::errors::New("no");
    }
    Result<std::shared_ptr<rpc::vrpc::Stream>> NewStream(const Context&, std::string_view,
                                                         std::string_view,
                                                         const rpc::vrpc::Message*) override {
      return base::errors::Fail(base::errors::New("pipe gone"));
    }
  };
  auto front = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(
      std::make_shared<ClientForwardingInvoker>(std::make_shared<FailingOpen>(), "plugin/a/"))));
  auto echo = vt::NewVRPCEchoerClientWithServiceID(front, "plugin/a/x.Y");
  EXPECT_EQ((echo->Echo(Background(), vt::Msg("x")).error()).Message(),
            "failed to create outgoing stream: pipe gone");
}

}  // namespace
}  // namespace kiln::plugin
