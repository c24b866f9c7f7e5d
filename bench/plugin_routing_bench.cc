// Calls to a plugin through "plugin/<id>/<service>" routing on the bus, beside the same calls
// made directly on the plugin's client, over the in-process pipe and a Unix-domain socket; and
// release-authorization verifications.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include "base/task/task.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "kiln/manifest/release.h"
#include "kiln/plugin/routing.h"
#include "net/hash/hash.h"
#include "net/peer/id.h"
#include "platform/sock/sock.h"
#include "rpc/lookup.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace {

using base::context::Background;
namespace vt = rpc::vrpc::test;

enum Transport { kPipe = 0, kUnix = 1 };
// kRouted looks the plugin up on the bus for every call; kHeld looks it up once and keeps the
// routed client, as a long-lived caller does.
enum Route { kDirect = 0, kRouted = 1, kHeld = 2 };

// Hands out one client for every plugin.
class OneClient final : public kiln::plugin::LookupRpcClientHandler {
 public:
  explicit OneClient(std::shared_ptr<rpc::vrpc::Client> c) : c_(std::move(c)) {}
  base::errors::Result<kiln::plugin::HeldClient> WaitPluginClient(
      const base::context::Context&, std::function<void()>, const std::string&) override {
    return kiln::plugin::HeldClient{c_, nullptr};
  }
  base::errors::Result<kiln::plugin::HeldClient> WaitPluginHostClient(
      const base::context::Context&, std::function<void()>) override {
    return kiln::plugin::HeldClient{};
  }

 private:
  std::shared_ptr<rpc::vrpc::Client> c_;
};

struct Setup {
  std::shared_ptr<rpc::vrpc::Server> server;
  std::shared_ptr<rpc::vrpc::MuxedConn> a, b;
  std::shared_ptr<bus::directive::controller::Controller> bus;
  std::shared_ptr<vt::VRPCEchoerClient> direct, routed, held;
  bus::directive::ReferencePtr held_ref;
};

Setup& Get(int transport) {
  static std::mutex mu;
  static std::map<int, Setup> setups;
  std::lock_guard lk(mu);
  if (auto it = setups.find(transport); it != setups.end()) return it->second;
  Setup& s = setups[transport];
  auto mux = rpc::vrpc::NewMux();
  vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>());
  s.server = rpc::vrpc::NewServer(mux);
  std::shared_ptr<rpc::vrpc::Client> plugin;
  if (transport == kPipe) {
    plugin = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(s.server));
  } else {
    auto pair = platform::sock::Pair().value();
    s.a = rpc::vrpc::NewMuxedConn(std::move(pair.first), true).value();
    s.b = rpc::vrpc::NewMuxedConn(std::move(pair.second), false).value();
    base::task::Start(
        [server = s.server, conn = s.b] { server->AcceptMuxedConn(Background(), conn); });
    plugin = rpc::vrpc::NewClientWithMuxedConn(s.a);
  }
  s.direct = vt::NewVRPCEchoerClient(plugin);
  s.bus = bus::directive::controller::NewController(Background());
  auto handler = std::make_shared<OneClient>(plugin);
  (void)s.bus->AddHandler(bus::directive::NewFuncHandler(
      [handler](const base::context::Context&, const bus::directive::InstancePtr& inst)
          -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
        std::vector<bus::directive::ResolverPtr> out;
        if (auto lc = std::dynamic_pointer_cast<const rpc::LookupRpcClient>(inst->GetDirective())) {
          if (auto r = kiln::plugin::ResolveLookupRpcClient(*lc, handler)) out.push_back(r);
        }
        return out;
      }));
  s.routed = vt::NewVRPCEchoerClientWithServiceID(rpc::NewBusClient(s.bus),
                                                  "plugin/a/rpc.vrpc.test.Echoer");
  auto lookup = rpc::ExLookupRpcClient(Background(), *s.bus, "plugin/a/rpc.vrpc.test.Echoer", "",
                                       true, nullptr);
  if (lookup && !lookup->values.empty()) {
    s.held_ref = lookup->reference;
    s.held = vt::NewVRPCEchoerClientWithServiceID(lookup->values[0],
                                                  "plugin/a/rpc.vrpc.test.Echoer");
  }
  return s;
}

vt::VRPCEchoerClient& Client(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  if (state.range(1) == kHeld) return *s.held;
  return state.range(1) == kRouted ? *s.routed : *s.direct;
}

void BM_PluginUnary(benchmark::State& state) {
  auto& c = Client(state);
  auto m = vt::Msg(std::string(static_cast<size_t>(state.range(2)), 'x'));
  for (auto _ : state) {
    auto out = c.Echo(Background(), m);
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_PluginUnary)
    ->ArgNames({"transport", "routed", "bytes"})
    ->ArgsProduct({{kPipe, kUnix}, {kDirect, kRouted, kHeld}, {64, 64 << 10}})
    ->UseRealTime();

// A server-streaming call: ten echoes of the request.
void BM_PluginServerStream(benchmark::State& state) {
  auto& c = Client(state);
  auto m = vt::Msg(std::string(static_cast<size_t>(state.range(2)), 'x'));
  for (auto _ : state) {
    auto s = c.EchoServerStream(Background(), m);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    for (int i = 0; i < 10; ++i) {
      if (!(*s)->Recv()) state.SkipWithError("stream ended early");
    }
    (*s)->Recv();
    (*s)->Close();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2) * 10);
}
BENCHMARK(BM_PluginServerStream)
    ->ArgNames({"transport", "routed", "bytes"})
    ->ArgsProduct({{kPipe, kUnix}, {kDirect, kRouted, kHeld}, {64, 64 << 10}})
    ->UseRealTime();

void BM_VerifyReleaseAuthorization(benchmark::State& state) {
  auto key = net::crypto::GenerateEd25519Key(net::crypto::SystemRandom()).value();
  kiln::manifest::ManifestRef ref;
  ref.meta.emplace().manifest_id = "core";
  ref.manifest_ref.emplace().root_ref.emplace().hash =
      net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, 'r'));
  if (kiln::manifest::SignReleaseAuthorization(&ref, *key.priv)) state.SkipWithError("sign");
  std::vector<net::peer::ID> pinned{net::peer::IDFromPrivateKey(*key.priv).value()};
  for (auto _ : state) {
    if (kiln::manifest::VerifyReleaseAuthorization(&ref, pinned)) state.SkipWithError("verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyReleaseAuthorization);

}  // namespace
