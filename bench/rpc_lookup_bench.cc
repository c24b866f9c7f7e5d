// A unary call whose server hands it to a BusInvoker (a service lookup on the bus for every call,
// answered by an RPC service controller offering the mux) beside the same call served by the mux
// directly, both over the in-process pipe; and the lookup alone.
#include <benchmark/benchmark.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "rpc/lookup.h"
#include "rpc/service_controller.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace {

namespace vt = rpc::vrpc::test;
using base::context::Background;

struct Setup {
  std::shared_ptr<rpc::vrpc::Mux> mux = rpc::vrpc::NewMux();
  bus::bus::BusPtr b;
  std::shared_ptr<vt::VRPCEchoerClient> direct, via_bus;

  Setup() {
    vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>());
    auto le = bus::directive::NewLogger(base::log::Level::kError);
    b = bus::bus::inmem::NewBusWithLogger(
        bus::directive::controller::NewController(Background(), le), le);
    bus::controller::Info info;
    info.id = "bench/rpc-service";
    auto ctrl =
        rpc::NewRpcServiceController(info, rpc::NewRpcServiceBuilder(mux), {}, false, "", "", {})
            .value();
    (void)b->AddController(Background(), ctrl, nullptr);
    direct = vt::NewVRPCEchoerClient(
        rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
    via_bus = vt::NewVRPCEchoerClient(rpc::vrpc::NewClient(
        rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(rpc::NewInvoker(b, "", false)))));
  }
};

Setup& Get() {
  static Setup* s = new Setup();
  return *s;
}

void Call(benchmark::State& state, vt::VRPCEchoerClient& echo) {
  vt::EchoMsg msg = vt::Msg(std::string(64, 'x'));
  for (auto _ : state) {
    auto out = echo.Echo(Background(), msg);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->body.data());
  }
}

void BM_DirectMuxCall(benchmark::State& state) { Call(state, *Get().direct); }
void BM_BusInvokerCall(benchmark::State& state) { Call(state, *Get().via_bus); }

// The lookup a BusInvoker makes per call, on its own: served from the lingering instance.
void BM_ExLookupRpcService(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    auto found =
        rpc::ExLookupRpcService(Background(), *s.b, vt::VRPCEchoerServiceID, "", false, {});
    if (!found || found->values.empty()) {
      state.SkipWithError("lookup failed");
      break;
    }
    found->reference->Release();
  }
}

}  // namespace

BENCHMARK(BM_DirectMuxCall)->UseRealTime();
BENCHMARK(BM_BusInvokerCall)->UseRealTime();
BENCHMARK(BM_ExLookupRpcService)->UseRealTime();
