#include "rpc/access/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "platform/sock/sock.h"
#include "proto/testing/forms.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"
#include "util/base58/base58.h"

namespace rpc::access {
namespace {

namespace vt = vrpc::test;
namespace directive = bus::directive;
namespace sra = ::skyrail::rpc::access;
using base::context::Background;
using proto::testing::Bytes;
using proto::testing::Hex;

Request Req(std::string service, std::string server = "") {
  Request r;
  r.service_id = std::move(service);
  r.server_id = std::move(server);
  return r;
}

TEST(Request, ComponentIdAndDirective) {
  Request abc = Req("abc");
  EXPECT_EQ(Hex(abc.MarshalVT()), "0A 03 61 62 63");
  EXPECT_EQ(MarshalComponentID(abc).value(), "28XKyUN");
  // Unknown fields travel in the component id too.
  Request with_unknown;
  ASSERT_FALSE(with_unknown.UnmarshalVT(Bytes("0A 01 78 12 01 79 1A 01 7A")));
  Request back;
  ASSERT_FALSE(UnmarshalComponentID(back, MarshalComponentID(with_unknown).value()));
  EXPECT_TRUE(back.EqualVT(with_unknown));
  EXPECT_EQ(Hex(back.MarshalVT()), "0A 01 78 12 01 79 1A 01 7A");
  Request bad;
  EXPECT_EQ(UnmarshalComponentID(bad, "0OIl").Message(), "base58: invalid digit '0' at offset 0");
  EXPECT_TRUE(UnmarshalComponentID(bad, util::base58::Encode(std::string_view("\x0A\x05"))));

  EXPECT_EQ(Validate(nullptr), vrpc::ErrServiceIDEmpty());
  EXPECT_EQ(Validate(&bad), vrpc::ErrServiceIDEmpty());
  EXPECT_FALSE(Validate(&abc));
  Request full = Req("a.Svc", "plugin/x");
  auto dir = ToDirective(&full);
  EXPECT_EQ(dir->LookupRpcServiceID(), "a.Svc");
  EXPECT_EQ(dir->LookupRpcServerID(), "plugin/x");
  EXPECT_TRUE(RequestFromDirective(*dir).EqualVT(full));
  EXPECT_EQ(ToDirective(nullptr)->LookupRpcServiceID(), "");

  Response resp;
  resp.idle = true;
  resp.removed = true;
  EXPECT_EQ(Hex(resp.MarshalVT()), "08 01 18 01");
  EXPECT_EQ(Response().UnmarshalVT(Bytes("0D")).Message(),
            "proto: wrong wireType = 5 for field Idle");
  EXPECT_EQ(Request().UnmarshalVT(Bytes("0C")).Message(),
            "proto: LookupRpcServiceRequest: wiretype end group for non-group");
}

// The serving side of the access service over a bus, as a plugin runs it.
class AccessServer final : public sra::VRPCAccessRpcServiceServer {
 public:
  explicit AccessServer(bus::bus::BusPtr b) : b_(std::move(b)) {}

  Error LookupRpcService(
      const Request& req,
      const std::shared_ptr<sra::VRPCAccessRpcService_LookupRpcServiceStream>& strm) override {
    if (Error err = Validate(&req)) return err;
    struct State {
      std::mutex mu;
      std::set<uint32_t> ids;
      bool idle = false;
    };
    auto st = std::make_shared<State>();
    auto events = base::chan::Chan<Response>::Make();
    std::string sid = req.service_id;
    auto keep = [sid](const directive::AttachedValuePtr& v) {
      auto inv = directive::ValueAs<InvokerValue>(v->GetValue());
      if (!inv || !*inv) return false;
      auto* q = dynamic_cast<vrpc::QueryableInvoker*>(inv->get());
      return !q || q->HasService(sid);
    };
    auto handler = directive::NewCallbackHandler(
        [st, events, keep](const directive::AttachedValuePtr& v) {
          if (!keep(v)) return;
          std::lock_guard lk(st->mu);
          const bool first = st->ids.empty();
          st->ids.insert(v->GetValueID());
          if (first) {
            Response r;
            r.exists = true;
            events.TrySend(r);
          }
        },
        [st, events](const directive::AttachedValuePtr& v) {
          std::lock_guard lk(st->mu);
          if (!st->ids.erase(v->GetValueID()) || !st->ids.empty()) return;
          Response r;
          r.removed = true;
          events.TrySend(r);
        },
        [events] { events.Close(); });
    auto added = b_->AddDirective(strm->Context(), ToDirective(&req), handler);
    if (!added) return added.error();
    auto rel_idle =
        added->instance->AddIdleCallback([st, events](bool idle, const std::vector<Error>&) {
          std::lock_guard lk(st->mu);
          if (!idle || st->idle) return;
          st->idle = true;
          Response r;
          r.idle = true;
          events.TrySend(r);
        });
    Error err;
    for (;;) {
      std::optional<Response> r;
      if (base::wait::Select({events.OnRecv(r), strm->Context().OnDone()}) == 1 || !r) break;
      if ((err = strm->Send(*r))) break;
    }
    rel_idle();
    added->reference->Release();
    return err;
  }

  Error CallRpcService(
      const std::shared_ptr<sra::VRPCAccessRpcService_CallRpcServiceStream>& strm) override {
    return rpcstream::HandleRpcStream(
        rpcstream::NewRpcStream(strm), [this](const Context& ctx, const std::string& id) {
          rpcstream::InvokerLookup l;
          Request req;
          if ((l.err = UnmarshalComponentID(req, id))) return l;
          auto found = ExLookupRpcService(ctx, *b_, req.service_id, req.server_id, false, {});
          if (!found) {
            l.err = found.error();
            return l;
          }
          if (found->values.empty()) return l;
          l.invoker = std::make_shared<vrpc::InvokerSlice>(std::move(found->values));
          auto ref = found->reference;
          l.release = [ref] { ref->Release(); };
          return l;
        });
  }

 private:
  bus::bus::BusPtr b_;
};

bus::controller::Info Info(std::string id) {
  bus::controller::Info info;
  info.id = std::move(id);
  return info;
}

// Disposes what still lingers on a bus (lookups keep their instances a while after their last
// reference), so that nothing outlives the test.
void CloseBus(const bus::bus::BusPtr& b) {
  b->Close();
  for (const auto& inst : b->GetDirectives()) inst->Close();
}

bus::bus::BusPtr NewBus() {
  auto le = directive::NewLogger(base::log::Level::kError);
  return bus::bus::inmem::NewBusWithLogger(directive::controller::NewController(Background(), le),
                                           le);
}

std::shared_ptr<vt::VRPCEchoerClient> Through(std::shared_ptr<vrpc::Invoker> inv,
                                              std::string service_id = "") {
  auto client = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(std::move(inv))));
  return vt::NewVRPCEchoerClientWithServiceID(client, std::move(service_id));
}

// A controller whose access function always gives client.
std::shared_ptr<ClientController> ControllerFor(std::shared_ptr<AccessClient> client) {
  return NewClientController(
             directive::NewLogger(base::log::Level::kError), Info("near/access"),
             [client](const Context&, ReleaseFn) {
               return std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error>(client, nullptr,
                                                                                  nullptr);
             },
             "", "", true, std::nullopt)
      .value();
}

// Two buses joined over a multiplexed Unix-socket connection: the calling side's ClientController
// reaches the services of the serving side's bus.
struct TwoBuses {
  bus::bus::BusPtr near = NewBus(), far = NewBus();
  std::shared_ptr<vrpc::MuxedConn> near_conn, far_conn;
  base::wait::WaitCh served = base::wait::WaitCh::Make();
  std::shared_ptr<AccessClient> client;

  TwoBuses() {
    auto echo = vrpc::NewMux();
    EXPECT_FALSE(vt::VRPCRegisterEchoer(*echo, std::make_shared<vt::EchoServer>()));
    auto odd = std::make_shared<vrpc::InvokerFunc>(
        [](std::string_view service, std::string_view method,
           const std::shared_ptr<vrpc::Stream>&) -> vrpc::InvokeResult {
          if (service != "odd.Svc") return {false, nullptr};
          if (method == "Cancel") return {true, base::context::Canceled()};
          return {true, base::errors::New("boom")};
        });
    AddFar(
        NewRpcServiceController(Info("far/echo"), NewRpcServiceBuilder(echo), {}, false, "", "", {})
            .value());
    AddFar(NewRpcServiceController(Info("far/odd"), NewRpcServiceBuilder(odd), {}, false, "", "",
                                   {"odd.Svc"})
               .value());

    auto pair = platform::sock::Pair().value();
    near_conn = vrpc::NewMuxedConn(std::move(pair.first), true).value();
    far_conn = vrpc::NewMuxedConn(std::move(pair.second), false).value();
    auto mux = vrpc::NewMux();
    EXPECT_FALSE(sra::VRPCRegisterAccessRpcService(*mux, std::make_shared<AccessServer>(far)));
    base::task::Start([server = vrpc::NewServer(mux), conn = far_conn, ch = served] {
      server->AcceptMuxedConn(Background(), conn);
      ch.Close();
    });
    client = sra::NewVRPCAccessRpcServiceClient(vrpc::NewClientWithMuxedConn(near_conn));
    EXPECT_TRUE(near->AddController(Background(), ControllerFor(client), nullptr));
  }
  ~TwoBuses() {
    near_conn->Close();
    far_conn->Close();
    served.Wait();
    CloseBus(near);
    CloseBus(far);
  }
  void AddFar(bus::controller::ControllerPtr c) {
    EXPECT_TRUE(far->AddController(Background(), c, nullptr));
  }
};

TEST(Access, LookupAndCallAcrossTwoBuses) {
  TwoBuses tb;
  auto found = ExLookupRpcService(Background(), *tb.near, vt::VRPCEchoerServiceID, "", true, {});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->values.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<ProxyInvoker>(found->values[0]));
  found->reference->Release();

  auto echo = Through(NewInvoker(tb.near, "", false));
  auto out = echo->Echo(Background(), vt::Msg("far away"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "far away");

  auto ss = echo->EchoServerStream(Background(), vt::Msg("abc")).value();
  for (int i = 0; i < 3; i++) EXPECT_EQ(ss->Recv().value().body, "abc");
  EXPECT_EQ(ss->Recv().error(), base::conn::Eof());
  ss->Close();
  // The remote completes with no message at all.
  auto none = echo->EchoServerStream(Background(), vt::Msg("")).value();
  EXPECT_EQ(none->Recv().error(), base::conn::Eof());
  none->Close();

  // The local caller ends its side cleanly: the remote finishes and its result comes back.
  auto bidi = echo->EchoBidiStream(Background()).value();
  for (std::string s : {"one", "", "three"}) {
    ASSERT_FALSE(bidi->Send(vt::Msg(s)));
    EXPECT_EQ(bidi->Recv().value().body, s);
  }
  ASSERT_FALSE(bidi->CloseSend());
  EXPECT_EQ(bidi->Recv().error(), base::conn::Eof());
  bidi->Close();
}

TEST(Access, RemoteOutcomes) {
  TwoBuses tb;
  auto inv = NewInvoker(tb.near, "", false);
  vt::EchoMsg resp;
  auto call = [&](std::string service, std::string method) {
    auto c = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(inv)));
    Error err = c->ExecCall(Background(), service, method, vt::Msg("x"), resp);
    return err ? err.Message() : std::string("ok");
  };
  EXPECT_EQ(call("odd.Svc", "Cancel"), "rpc canceled by the remote");
  EXPECT_EQ(call("odd.Svc", "Fail"), "boom");
  // Nothing serves it over there: the remote lookup goes idle with nothing, so here too.
  EXPECT_EQ(call("nobody.Svc", "Echo"), "unimplemented");
  // The remote bus has the service but not the method.
  EXPECT_EQ(call(vt::VRPCEchoerServiceID, "Nope"), "unimplemented");
}

// A proxy found for one service id and invoked with another names the other one over there.
TEST(ProxyInvoker, InvokedWithAnotherServiceId) {
  TwoBuses tb;
  auto proxy = NewProxyInvoker(tb.client, Req("not.There"), true);
  auto out = Through(proxy, vt::VRPCEchoerServiceID)->Echo(Background(), vt::Msg("copy"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "copy");
  // With the request's own id (the local call names none), the remote finds nothing; the ack
  // says so and nothing is invoked.
  auto c = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(proxy)));
  vt::EchoMsg resp;
  EXPECT_EQ(c->ExecCall(Background(), "not.There", "Echo", vt::Msg("x"), resp).Message(),
            "remote: no server for that component");
}

TEST(ClientController, Answers) {
  auto ctrl =
      NewClientController(std::nullopt, Info("c"), nullptr, "^a\\.", "^plugin/", true, std::nullopt)
          .value();
  EXPECT_TRUE(ctrl->Answers("a.Svc", "plugin/x"));
  EXPECT_FALSE(ctrl->Answers("b.Svc", "plugin/x"));
  EXPECT_TRUE(ctrl->Answers("a.Svc", ""));  // an empty server id passes
  EXPECT_TRUE(ctrl->Answers("", "plugin/x"));
  EXPECT_FALSE(ctrl->Answers("a.Svc", "host"));
  EXPECT_FALSE(NewClientController(std::nullopt, Info("c"), nullptr, "(", "", true, std::nullopt));
}

// A remote lookup stream the test writes by hand.
class ScriptedStream final : public vrpc::Stream {
 public:
  explicit ScriptedStream(base::context::Context ctx) : ctx_(std::move(ctx)) {}
  Error Close() override {
    in.Close();
    return nullptr;
  }
  Error CloseSend() override { return nullptr; }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(vrpc::Message& msg) override {
    auto r = in.Recv(ctx_);
    if (!r) return r.error();
    if (!*r) return base::conn::Eof();
    return msg.UnmarshalVT((*r)->MarshalVT());
  }
  Error MsgSend(const vrpc::Message&) override { return nullptr; }
  base::chan::Chan<Response> in = base::chan::Chan<Response>::Make();

 private:
  base::context::Context ctx_;
};

class ScriptedClient final : public AccessClient {
 public:
  Result<std::shared_ptr<sra::VRPCAccessRpcService_CallRpcServiceClient>> CallRpcService(
      const Context&) override {
    return base::errors::Fail(vrpc::ErrUnimplemented());
  }
  Result<std::shared_ptr<sra::VRPCAccessRpcService_LookupRpcServiceClient>> LookupRpcService(
      const Context& ctx, const Request& req) override {
    auto s = std::make_shared<ScriptedStream>(ctx);
    lookups.TrySend({req, s});
    return std::make_shared<sra::VRPCAccessRpcService_LookupRpcServiceClient>(s);
  }
  std::shared_ptr<vrpc::Client> VRPCClient() const override { return nullptr; }
  struct Lookup {
    Request req;
    std::shared_ptr<ScriptedStream> stream;
  };
  base::chan::Chan<Lookup> lookups = base::chan::Chan<Lookup>::Make();
};

Response Resp(bool idle, bool exists, bool removed) {
  Response r;
  r.idle = idle;
  r.exists = exists;
  r.removed = removed;
  return r;
}

TEST(LookupRpcServiceResolver, FollowsTheRemoteResponses) {
  auto b = NewBus();
  auto client = std::make_shared<ScriptedClient>();
  ASSERT_TRUE(b->AddController(Background(), ControllerFor(client), nullptr));
  auto events = base::chan::Chan<std::string>::Make();
  auto handler = directive::NewCallbackHandler(
      [events](const directive::AttachedValuePtr& v) {
        events.TrySend("add " + std::to_string(v->GetValueID()));
      },
      [events](const directive::AttachedValuePtr& v) {
        events.TrySend("rm " + std::to_string(v->GetValueID()));
      },
      nullptr);
  auto added = b->AddDirective(Background(), NewLookupRpcService("a.Svc", "plugin/x"), handler);
  ASSERT_TRUE(added);
  auto idle = base::chan::Chan<bool>::Make();
  auto rel_idle = added->instance->AddIdleCallback([idle](bool is_idle, const std::vector<Error>&) {
    if (is_idle) idle.TrySend(true);
  });
  auto next = [&] { return **events.Recv(Background()); };

  auto first = **client->lookups.Recv(Background());
  EXPECT_TRUE(first.req.EqualVT(Req("a.Svc", "plugin/x")));
  first.stream->in.TrySend(Resp(false, false, true));  // removed before anything: nothing
  first.stream->in.TrySend(Resp(false, true, false));
  first.stream->in.TrySend(Resp(false, true, false));  // exists again: still one value
  first.stream->in.TrySend(Resp(false, true, true));   // replaced
  first.stream->in.TrySend(Resp(true, false, false));
  ASSERT_TRUE(idle.Recv(Background()));
  EXPECT_EQ(next(), "add 1");
  EXPECT_EQ(next(), "rm 1");
  EXPECT_EQ(next(), "add 2");
  EXPECT_FALSE(events.TryRecv());

  // The remote closes the stream: the value goes at once and a new remote lookup starts.
  first.stream->in.Close();
  EXPECT_EQ(next(), "rm 2");
  auto second = **client->lookups.Recv(Background());
  second.stream->in.TrySend(Resp(false, true, false));
  EXPECT_EQ(next(), "add 3");
  rel_idle();
  added->reference->Release();
  CloseBus(b);
}

// The shared client stops being usable: the attempt using it withdraws its value and starts over
// with a fresh client at once.
TEST(LookupRpcServiceResolver, AGivenUpClientRestartsTheLookup) {
  auto b = NewBus();
  auto client = std::make_shared<ScriptedClient>();
  auto handed_out = base::chan::Chan<ReleaseFn>::Make();
  auto ctrl = NewClientController(
                  directive::NewLogger(base::log::Level::kError), Info("c"),
                  [client, handed_out](const Context&, ReleaseFn released) {
                    handed_out.TrySend(std::move(released));
                    return std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error>(
                        client, nullptr, nullptr);
                  },
                  "", "", true, std::nullopt)
                  .value();
  ASSERT_TRUE(b->AddController(Background(), ctrl, nullptr));
  auto events = base::chan::Chan<std::string>::Make();
  auto added = b->AddDirective(Background(), NewLookupRpcService("a.Svc", ""),
                               directive::NewCallbackHandler(
                                   [events](const directive::AttachedValuePtr& v) {
                                     events.TrySend("add " + std::to_string(v->GetValueID()));
                                   },
                                   [events](const directive::AttachedValuePtr& v) {
                                     events.TrySend("rm " + std::to_string(v->GetValueID()));
                                   },
                                   nullptr));
  ASSERT_TRUE(added);
  auto next = [&] { return **events.Recv(Background()); };
  ReleaseFn released = **handed_out.Recv(Background());
  auto first = **client->lookups.Recv(Background());
  first.stream->in.TrySend(Resp(true, true, false));
  EXPECT_EQ(next(), "add 1");
  released();
  EXPECT_EQ(next(), "rm 1");
  ASSERT_TRUE(handed_out.Recv(Background()));  // a fresh client was asked for
  auto second = **client->lookups.Recv(Background());
  second.stream->in.TrySend(Resp(false, true, false));
  EXPECT_EQ(next(), "add 2");
  added->reference->Release();
  CloseBus(b);
}

// Only idle, nothing exists: the lookup goes idle empty, so a BusInvoker that does not wait
// reports not found.
TEST(LookupRpcServiceResolver, IdleWithNothing) {
  auto b = NewBus();
  auto client = std::make_shared<ScriptedClient>();
  ASSERT_TRUE(b->AddController(Background(), ControllerFor(client), nullptr));
  auto done = base::wait::WaitCh::Make();
  Result<vt::EchoMsg> out = base::errors::Fail(base::errors::New("not yet"));
  base::task::Start([&, done] {
    out = Through(NewInvoker(b, "", false))->Echo(Background(), vt::Msg("x"));
    done.Close();
  });
  auto lookup = **client->lookups.Recv(Background());
  lookup.stream->in.TrySend(Resp(true, false, false));
  done.Wait();
  EXPECT_EQ(out ? "found" : out.error().Message(), "unimplemented");
  CloseBus(b);
}

}  // namespace
}  // namespace rpc::access
