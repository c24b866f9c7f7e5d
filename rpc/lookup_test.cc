#include "rpc/lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "rpc/service_controller.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace rpc {
namespace {

namespace vt = vrpc::test;
namespace directive = bus::directive;
using base::context::Background;
using namespace std::chrono_literals;

// Linger timers the test fires by hand.
// Linger timers the test fires by hand. Their state is shared with the controller's timer
// function, which may outlive the test's own handle.
struct FakeTimers {
  struct Armed {
    std::chrono::nanoseconds d;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  struct State {
    std::mutex mu;
    std::vector<Armed> armed;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  directive::controller::TimerFunc Func() {
    return [st = st](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lk(st->mu);
      st->armed.push_back({d, std::move(fn), stopped});
      return std::function<bool()>([stopped] { return !stopped->exchange(true); });
    };
  }
  // The durations of the timers armed and not stopped.
  std::vector<std::chrono::nanoseconds> Pending() {
    std::lock_guard lk(st->mu);
    std::vector<std::chrono::nanoseconds> out;
    for (auto& a : st->armed) {
      if (!*a.stopped) out.push_back(a.d);
    }
    return out;
  }
  // Fires every pending timer, as if its time had come.
  void FireAll() {
    std::vector<Armed> due;
    {
      std::lock_guard lk(st->mu);
      for (auto& a : st->armed) {
        if (!a.stopped->exchange(true)) due.push_back(a);
      }
    }
    for (auto& a : due) a.fn();
  }
};

struct TestBus {
  FakeTimers timers;
  std::shared_ptr<directive::controller::Controller> dc;
  bus::bus::BusPtr b;

  TestBus() {
    directive::controller::Options opts;
    opts.Timer = timers.Func();
    auto le = directive::NewLogger(base::log::Level::kError);
    dc = directive::controller::NewController(Background(), le, opts);
    b = bus::bus::inmem::NewBusWithLogger(dc, le);
  }
  // Lookups that linger (their timers never fire here) are disposed with the bus.
  ~TestBus() {
    b->Close();
    for (const auto& inst : dc->GetDirectives()) inst->Close();
  }

  void Add(bus::controller::ControllerPtr c) {
    ASSERT_TRUE(b->AddController(Background(), c, nullptr));
  }
};

std::shared_ptr<vrpc::Mux> EchoMux() {
  auto mux = vrpc::NewMux();
  EXPECT_FALSE(vt::VRPCRegisterEchoer(*mux, std::make_shared<vt::EchoServer>()));
  return mux;
}

bus::controller::Info Info(std::string id) {
  bus::controller::Info info;
  info.id = std::move(id);
  return info;
}

// A builder that counts its builds and releases.
struct CountingBuilder {
  std::shared_ptr<vrpc::Invoker> inv;
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  base::chan::Chan<bool> released = base::chan::Chan<bool>::Make();
  InvokerBuilder Fn() {
    return [inv = inv, builds = builds, released = released](const Context&,
                                                             util::refcount::ReleaseFn) {
      ++*builds;
      return std::tuple<InvokerValue, util::refcount::ReleaseFn, Error>(
          inv, [released] { released.TrySend(true); }, nullptr);
    };
  }
};

std::shared_ptr<RpcServiceController> Ctrl(InvokerBuilder builder,
                                           std::vector<std::string> prefixes = {},
                                           bool strip = false, std::string service_re = "",
                                           std::string server_re = "",
                                           std::vector<std::string> list = {}) {
  return NewRpcServiceController(Info("test/rpc-service"), std::move(builder), std::move(prefixes),
                                 strip, service_re, server_re, std::move(list))
      .value();
}

// Calls the echo service through a server whose invoker is inv.
std::shared_ptr<vt::VRPCEchoerClient> Through(std::shared_ptr<vrpc::Invoker> inv,
                                              std::string service_id = "") {
  auto client = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(std::move(inv))));
  return vt::NewVRPCEchoerClientWithServiceID(client, std::move(service_id));
}

TEST(LookupDirectives, Behaviour) {
  auto svc = NewLookupRpcService("a.Svc", "plugin/x");
  EXPECT_EQ(svc->GetName(), "LookupRpcService");
  auto so = svc->GetValueOptions();
  EXPECT_EQ(so.MaxValueCount, 0);
  EXPECT_FALSE(so.MaxValueHardCap);
  EXPECT_EQ(so.UnrefDisposeDur, 1s);
  EXPECT_FALSE(so.UnrefDisposeEmptyImmediate);
  EXPECT_EQ(svc->GetDebugVals(),
            (directive::DebugValues{{"service-id", {"a.Svc"}}, {"server-id", {"plugin/x"}}}));
  EXPECT_EQ(NewLookupRpcService("a.Svc", "")->GetDebugVals(),
            (directive::DebugValues{{"service-id", {"a.Svc"}}}));
  EXPECT_FALSE(svc->Validate());
  EXPECT_EQ(NewLookupRpcService("", "x")->Validate(), vrpc::ErrServiceIDEmpty());
  EXPECT_TRUE(svc->IsEquivalent(*NewLookupRpcService("a.Svc", "plugin/x")));
  EXPECT_FALSE(svc->IsEquivalent(*NewLookupRpcService("a.Svc", "plugin/y")));
  EXPECT_FALSE(svc->IsEquivalent(*NewLookupRpcService("a.Svc2", "plugin/x")));
  EXPECT_FALSE(svc->IsEquivalent(*NewLookupRpcClient("a.Svc", "plugin/x")));
  EXPECT_FALSE(svc->Superceeds(*NewLookupRpcService("a.Svc", "plugin/x")));

  auto cl = NewLookupRpcClient("a.Svc", "Method");
  EXPECT_EQ(cl->GetName(), "LookupRpcClient");
  auto co = cl->GetValueOptions();
  EXPECT_EQ(co.MaxValueCount, 0);
  EXPECT_EQ(co.UnrefDisposeDur, 250ms);
  EXPECT_TRUE(co.UnrefDisposeEmptyImmediate);
  EXPECT_EQ(cl->GetDebugVals(),
            (directive::DebugValues{{"service-id", {"a.Svc"}}, {"client-id", {"Method"}}}));
  EXPECT_EQ(NewLookupRpcClient("", "m")->Validate().Message(), "service id empty");
  EXPECT_TRUE(cl->IsEquivalent(*NewLookupRpcClient("a.Svc", "Method")));
  EXPECT_FALSE(cl->IsEquivalent(*NewLookupRpcClient("a.Svc", "Other")));
  EXPECT_FALSE(cl->IsEquivalent(*NewLookupRpcService("a.Svc", "Method")));
}

TEST(RpcServiceController, Matching) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
    std::string service_re, server_re;
    std::vector<std::string> list;
    std::string service_id, server_id;
    bool want;
  } cases[] = {
      {"no settings: everything", {}, "", "", {}, "any.Svc", "", true},
      {"no settings, server expression", {}, "", "^plugin/", {}, "any.Svc", "plugin/a", true},
      {"no settings, server expression fails", {}, "", "^plugin/", {}, "any.Svc", "host", false},
      {"prefix", {"plugin/", "x/"}, "", "", {}, "x/Svc", "", true},
      {"no prefix", {"plugin/"}, "", "", {}, "Svc", "", false},
      {"expression anywhere", {}, "Echo", "", {}, "rpc.vrpc.test.Echoer", "", true},
      {"list", {}, "", "", {"a.Svc"}, "a.Svc", "", true},
      {"list is exact", {}, "", "", {"a.Svc"}, "a.Svc2", "", false},
      {"empty server id fails an anchored expression", {}, "", "^.+$", {}, "a", "", false},
      {"empty server id passes an expression matching empty", {}, "", "^$", {}, "a", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctrl =
        Ctrl(NewRpcServiceBuilder(nullptr), c.prefixes, false, c.service_re, c.server_re, c.list);
    EXPECT_EQ(ctrl->Matches(c.service_id, c.server_id), c.want);
  }
  EXPECT_FALSE(
      NewRpcServiceController(Info("x"), NewRpcServiceBuilder(nullptr), {}, false, "(", "", {}));
}

TEST(RpcServiceController, StrippedPrefixReachesTheService) {
  TestBus tb;
  tb.Add(
      Ctrl(NewRpcServiceBuilder(EchoMux()), {"plugin/"}, true, "", "", {vt::VRPCEchoerServiceID}));
  auto inv = NewInvoker(tb.b, "", false);
  auto out = Through(inv, std::string("plugin/") + vt::VRPCEchoerServiceID)
                 ->Echo(Background(), vt::Msg("hi"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "hi");
  // Matched by the list alone: the same wrapped invoker finds no prefix to remove.
  EXPECT_EQ(Through(inv)->Echo(Background(), vt::Msg("hi")).error().Message(), "unimplemented");
}

// A call for one server id never reaches a service offered only to another.
TEST(BusInvoker, ReachesOnlyWhatIsOfferedToItsServerId) {
  TestBus tb;
  struct Tagged final : vt::VRPCEchoerServer {
    explicit Tagged(std::string tag) : tag(std::move(tag)) {}
    Result<vt::EchoMsg> Echo(const Context&, const vt::EchoMsg& in) override {
      return vt::Msg(tag + ":" + in.body);
    }
    Error EchoServerStream(const vt::EchoMsg&,
                           const std::shared_ptr<vt::VRPCEchoer_EchoServerStreamStream>&) override {
      return nullptr;
    }
    Error EchoBidiStream(const std::shared_ptr<vt::VRPCEchoer_EchoBidiStreamStream>&) override {
      return nullptr;
    }
    std::string tag;
  };
  auto mux_for = [](std::string tag) {
    auto mux = vrpc::NewMux();
    EXPECT_FALSE(vt::VRPCRegisterEchoer(*mux, std::make_shared<Tagged>(std::move(tag))));
    return mux;
  };
  tb.Add(Ctrl(NewRpcServiceBuilder(mux_for("a")), {}, false, "", "^plugin/a$"));
  tb.Add(Ctrl(NewRpcServiceBuilder(mux_for("host")), {}, false, "", "^plugin-host$"));
  struct Case {
    std::string server_id, want;
  } cases[] = {
      {"plugin/a", "a:x"},           {"plugin-host", "host:x"},
      {"plugin/b", "unimplemented"}, {"plugin/ab", "unimplemented"},
      {"", "unimplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_id);
    auto out = Through(NewInvoker(tb.b, c.server_id, false))->Echo(Background(), vt::Msg("x"));
    EXPECT_EQ(out ? out->body : out.error().Message(), c.want);
  }
}

TEST(BusInvoker, WaitingForAService) {
  TestBus tb;
  // Not waiting: nothing serves the service, so the call is unimplemented once the lookup is idle.
  EXPECT_EQ(
      Through(NewInvoker(tb.b, "", false))->Echo(Background(), vt::Msg("x")).error().Message(),
      "unimplemented");
  // Waiting: the call waits until a controller offers the service...
  auto echo = Through(NewInvoker(tb.b, "", true));
  auto done = base::wait::WaitCh::Make();
  Result<vt::EchoMsg> out = base::errors::Fail(base::errors::New("not yet"));
  base::task::Start([&, done] {
    out = echo->Echo(Background(), vt::Msg("later"));
    done.Close();
  });
  // ...which it finds once its lookup is on the bus.
  for (;;) {
    base::wait::WaitCh ch;
    tb.dc->GetDirectivesBroadcast().HoldLock([&](auto, auto get) { ch = get(); });
    if (!tb.dc->GetDirectives().empty()) break;
    ch.Wait();
  }
  EXPECT_FALSE(done.Closed());
  tb.Add(Ctrl(NewRpcServiceBuilder(EchoMux())));
  done.Wait();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "later");
  // ...or until the caller's context ends.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(ExLookupRpcService(ctx, *tb.b, "other.Svc", "", true, {}).error(),
            base::context::Canceled());
}

TEST(ExLookupRpcService, QueryableInvokersWithoutTheServiceAreSkipped) {
  TestBus tb;
  auto empty_mux = vrpc::NewMux();
  tb.Add(Ctrl(NewRpcServiceBuilder(empty_mux)));
  tb.Add(Ctrl(NewRpcServiceBuilder(EchoMux())));
  auto found = ExLookupRpcService(Background(), *tb.b, vt::VRPCEchoerServiceID, "", false, {});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->values.size(), 1u);
  EXPECT_NE(found->values[0], empty_mux);
  found->reference->Release();
  // A builder without an invoker: the lookup goes idle with nothing.
  TestBus none;
  none.Add(Ctrl(NewRpcServiceBuilder(nullptr)));
  auto nothing = ExLookupRpcService(Background(), *none.b, "a.Svc", "", false, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->values.empty());
  EXPECT_FALSE(nothing->reference);
}

// A service lookup released and repeated within its linger reuses its instance and invokers; once
// the linger ends, the shared invoker is given up and the next lookup builds it again.
TEST(ExLookupRpcService, LingersOneSecond) {
  TestBus tb;
  CountingBuilder cb{EchoMux()};
  tb.Add(Ctrl(cb.Fn()));
  auto first = ExLookupRpcService(Background(), *tb.b, vt::VRPCEchoerServiceID, "", true, {});
  ASSERT_TRUE(first);
  auto inst = first->instance;
  first->reference->Release();
  EXPECT_EQ(tb.timers.Pending(), std::vector<std::chrono::nanoseconds>{1s});
  auto again = ExLookupRpcService(Background(), *tb.b, vt::VRPCEchoerServiceID, "", true, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->instance, inst);
  EXPECT_EQ(again->values, first->values);
  EXPECT_EQ(*cb.builds, 1);
  EXPECT_TRUE(tb.timers.Pending().empty());  // referenced again: the linger was stopped
  again->reference->Release();
  tb.timers.FireAll();
  EXPECT_TRUE(inst->GetContext().IsDone());
  ASSERT_TRUE(cb.released.Recv(Background()));  // the last lookup holding it has let go
  auto third = ExLookupRpcService(Background(), *tb.b, vt::VRPCEchoerServiceID, "", true, {});
  ASSERT_TRUE(third);
  EXPECT_NE(third->instance, inst);
  EXPECT_EQ(*cb.builds, 2);
  third->reference->Release();
}

// A client that records the calls it starts.
struct RecordingClient final : vrpc::Client {
  Error ExecCall(const Context&, std::string_view service, std::string_view method,
                 const vrpc::Message&, vrpc::Message& out) override {
    std::lock_guard lk(mu);
    calls.push_back(std::string(service) + "/" + std::string(method));
    return out.UnmarshalVT(vt::Msg("ok").MarshalVT());
  }
  Result<std::shared_ptr<vrpc::Stream>> NewStream(const Context&, std::string_view,
                                                  std::string_view, const vrpc::Message*) override {
    return base::errors::Fail(vrpc::ErrUnimplemented());
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Answers every client lookup with one client and counts the lookups per client id.
struct ClientOffer final : bus::controller::Controller {
  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override { return Info("test/client-offer"); }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr& inst) override {
    auto* d = dynamic_cast<const LookupRpcClient*>(inst->GetDirective().get());
    if (!d) return std::vector<directive::ResolverPtr>{};
    std::lock_guard lk(mu);
    ++offers[d->LookupRpcClientID()];
    return std::vector<directive::ResolverPtr>{
        directive::NewValueResolverOf({NewClientValue(client)})};
  }
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::mutex mu;
  std::map<std::string, int> offers;
};

TEST(BusClient, OneLookupPerMethodLingering250ms) {
  TestBus tb;
  auto offer = std::make_shared<ClientOffer>();
  tb.Add(offer);
  auto bc = NewBusClient(tb.b);
  vt::EchoMsg out;
  ASSERT_FALSE(bc->ExecCall(Background(), "a.Svc", "One", vt::Msg("x"), out));
  ASSERT_FALSE(bc->ExecCall(Background(), "a.Svc", "One", vt::Msg("x"), out));
  ASSERT_FALSE(bc->ExecCall(Background(), "a.Svc", "Two", vt::Msg("x"), out));
  EXPECT_EQ(out.body, "ok");
  EXPECT_EQ(offer->offers, (std::map<std::string, int>{{"One", 1}, {"Two", 1}}));
  EXPECT_EQ(offer->client->calls,
            (std::vector<std::string>{"a.Svc/One", "a.Svc/One", "a.Svc/Two"}));
  EXPECT_EQ(tb.timers.Pending(), (std::vector<std::chrono::nanoseconds>{250ms, 250ms}));
  tb.timers.FireAll();
  ASSERT_FALSE(bc->ExecCall(Background(), "a.Svc", "One", vt::Msg("x"), out));
  EXPECT_EQ(offer->offers["One"], 2);

  // Nobody offers a client: a lookup that does not wait fails at once, and the empty instance
  // goes at once.
  TestBus empty;
  EXPECT_EQ(NewBusClientWithWait(empty.b, false)
                ->ExecCall(Background(), "a.Svc", "One", vt::Msg("x"), out),
            ErrNoClientAvailable());
  EXPECT_TRUE(empty.dc->GetDirectives().empty());
  EXPECT_TRUE(empty.timers.Pending().empty());
}

TEST(BusClient, ClosingTheStreamReleasesTheLookup) {
  TestBus tb;
  struct StreamOffer final : bus::controller::Controller {
    Error Close() override { return nullptr; }
    Error Execute(const Context&) override { return nullptr; }
    bus::controller::Info GetControllerInfo() const override { return Info("test/stream-offer"); }
    Result<std::vector<directive::ResolverPtr>> HandleDirective(
        const Context&, const directive::InstancePtr& inst) override {
      if (!dynamic_cast<const LookupRpcClient*>(inst->GetDirective().get())) {
        return std::vector<directive::ResolverPtr>{};
      }
      auto client = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(EchoMux())));
      return std::vector<directive::ResolverPtr>{
          directive::NewValueResolverOf({NewClientValue(client)})};
    }
  };
  tb.Add(std::make_shared<StreamOffer>());
  auto echo = vt::NewVRPCEchoerClient(NewBusClient(tb.b));
  auto strm = echo->EchoServerStream(Background(), vt::Msg("ab")).value();
  EXPECT_EQ(strm->Recv().value().body, "ab");
  EXPECT_TRUE(tb.timers.Pending().empty());  // held by the open stream
  strm->Close();
  EXPECT_EQ(tb.timers.Pending(), std::vector<std::chrono::nanoseconds>{250ms});
}

}  // namespace
}  // namespace rpc
