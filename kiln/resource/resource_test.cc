#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "kiln/resource/attach_rwc.h"
#include "kiln/resource/failure.h"
#include "kiln/resource/rpc.h"
#include "proto/testing/forms.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource {
namespace {

using base::context::Background;
using proto::testing::Bytes;
using proto::testing::Hex;
namespace rr = ::resource;

template <class R>
std::string HexOf(const R& r) {
  return Hex(r.MarshalVT());
}

rr::ResourceClientRequest Adopt(uint32_t id, uint32_t control) {
  rr::ResourceClientRequest r;
  r.body = rr::ResourceClientRequest_Adopt{};
  std::get<rr::ResourceClientRequest_Adopt>(r.body).adopt.emplace().resource_id = id;
  r.control_id = control;
  return r;
}

TEST(ResourceMessages, ClientControlVectors) {
  rr::ResourceClientRequest init;
  init.body = rr::ResourceClientRequest_Init{};
  EXPECT_EQ(HexOf(init), "12 00");
  rr::ResourceClientRequest back;
  ASSERT_FALSE(back.UnmarshalVT(Bytes("12 00")));
  ASSERT_TRUE(std::holds_alternative<rr::ResourceClientRequest_Init>(back.body));
  EXPECT_EQ(back.control_id, 0u);

  EXPECT_EQ(HexOf(Adopt(7, 1)), "28 01 1A 02 08 07");
  rr::ResourceClientRequest reordered;
  ASSERT_FALSE(reordered.UnmarshalVT(Bytes("1A 02 08 07 28 01")));
  EXPECT_TRUE(reordered.EqualVT(Adopt(7, 1)));

  rr::ResourceClientRequest rel;
  rel.body = rr::ResourceClientRequest_Release{};
  std::get<rr::ResourceClientRequest_Release>(rel.body).release.emplace().resource_id = 300;
  rel.control_id = 2;
  EXPECT_EQ(HexOf(rel), "28 02 22 03 08 AC 02");

  rr::ResourceClientResponse ri;
  auto& in = std::get<rr::ResourceClientResponse_Init>(ri.body = rr::ResourceClientResponse_Init{})
                 .init.emplace();
  in.client_handle_id = 1;
  in.root_resource_id = 2;
  EXPECT_EQ(HexOf(ri), "0A 04 08 01 10 02");
  rr::ResourceClientResponse ack;
  std::get<rr::ResourceClientResponse_ControlAck>(ack.body = rr::ResourceClientResponse_ControlAck{})
      .control_ack.emplace()
      .control_id = 3;
  EXPECT_EQ(HexOf(ack), "22 02 08 03");
  rr::ResourceClientResponse released;
  std::get<rr::ResourceClientResponse_ResourceReleased>(
      released.body = rr::ResourceClientResponse_ResourceReleased{})
      .resource_released.emplace()
      .resource_id = 5;
  EXPECT_EQ(HexOf(released), "12 02 08 05");
}

TEST(ResourceMessages, ClientControlMergesAndKeepsUnknown) {
  rr::ResourceClientRequest r;
  // An adopt then a release: the release wins. Two adopts merge.
  ASSERT_FALSE(r.UnmarshalVT(Bytes("1A 02 08 07 22 02 08 09")));
  ASSERT_TRUE(std::holds_alternative<rr::ResourceClientRequest_Release>(r.body));
  rr::ResourceClientRequest m;
  ASSERT_FALSE(m.UnmarshalVT(Bytes("1A 02 08 07 1A 02 08 09")));
  EXPECT_EQ(m.GetAdopt().resource_id, 9u);
  // Field 1 is kept and written after the known fields.
  rr::ResourceClientRequest u;
  ASSERT_FALSE(u.UnmarshalVT(Bytes("08 05 1A 02 08 07")));
  EXPECT_EQ(Hex(u.MarshalVT()), "1A 02 08 07 08 05");
  rr::ResourceClientRequest bad;
  EXPECT_EQ(bad.UnmarshalVT(Bytes("2A 00")).Message(), "proto: wrong wireType = 2 for field ControlId");
  EXPECT_EQ(bad.UnmarshalVT(Bytes("0C")).Message(),
            "proto: ResourceClientRequest: wiretype end group for non-group");
}

TEST(ResourceMessages, ClientControlJsonAndText) {
  rr::ResourceClientRequest a, b;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"controlId":3,"adopt":{"resourceId":9},"other":1})"));
  ASSERT_FALSE(b.UnmarshalJSON(R"({"control_id":3,"adopt":{"resource_id":9}})"));
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(a.MarshalJSON().value(), R"({"adopt":{"resourceId":9},"controlId":3})");
  EXPECT_EQ(Adopt(7, 1).String(),
            "ResourceClientRequest {adopt: ResourceClientAdopt {resource_id: 7} control_id: 1}");
  EXPECT_EQ(rr::ResourceClientInitRequest().String(), "ResourceClientInitRequest {}");
  rr::ResourceClientInitRequest empty;
  EXPECT_FALSE(empty.UnmarshalJSON(R"({"x":[1,2]})"));
}

TEST(ResourceFailures, MatchByCode) {
  const Error peer = ErrorFromFailure(FailureFromError(ErrResourceOrClientReleased()).get());
  EXPECT_NE(peer, ErrResourceOrClientReleased());
  EXPECT_TRUE(base::errors::Is(peer, ErrResourceOrClientReleased()));
  EXPECT_FALSE(base::errors::Is(peer, ErrResourceNotFound()));
  EXPECT_TRUE(base::errors::Is(base::errors::Wrap(ErrResourceNotFound(), "call"),
                               NewFailure(rr::RESOURCE_FAILURE_CODE_RESOURCE_NOT_FOUND, "x")));
  const Error zero_a = NewFailure(rr::ResourceFailureCode(0), "same");
  const Error zero_b = NewFailure(rr::ResourceFailureCode(0), "same");
  EXPECT_FALSE(base::errors::Is(zero_a, zero_b));
  EXPECT_FALSE(base::errors::Is(base::errors::New("resource not found"), ErrResourceNotFound()));
  EXPECT_EQ(ErrResourceNotFound().Message(), "resource not found");

  EXPECT_FALSE(FailureFromError(nullptr));
  auto plain = FailureFromError(base::errors::New("boom"));
  EXPECT_EQ(plain->code, 0);
  EXPECT_EQ(plain->message, "boom");
  auto wrapped = FailureFromError(base::errors::Wrap(ErrInvalidResourceID(), "lookup"));
  EXPECT_EQ(wrapped->code, rr::RESOURCE_FAILURE_CODE_INVALID_RESOURCE_ID);
  EXPECT_EQ(wrapped->message, "lookup: invalid resource id");

  auto nf = FailureFromError(ErrResourceNotFound());
  EXPECT_EQ(Hex(nf->MarshalVT()), Hex(Bytes("08 01 12 12") + "resource not found"));
  EXPECT_EQ(nf->String(),
            "ResourceFailure {code: RESOURCE_FAILURE_CODE_RESOURCE_NOT_FOUND message: \"resource "
            "not found\"}");
  EXPECT_EQ(String(rr::ResourceFailureCode(7)), "7");
  for (const char* json : {R"({"code":"RESOURCE_FAILURE_CODE_CLIENT_RELEASED"})",
                           R"({"code":"2"})", R"({"code":2})"}) {
    rr::ResourceFailure f;
    ASSERT_FALSE(f.UnmarshalJSON(json)) << json;
    EXPECT_EQ(f.code, rr::RESOURCE_FAILURE_CODE_CLIENT_RELEASED) << json;
  }
}

TEST(ResourceMessages, AttachVectors) {
  rr::ResourceAttachRequest init;
  std::get<rr::ResourceAttachRequest_Init>(init.body = rr::ResourceAttachRequest_Init{})
      .init.emplace()
      .client_handle_id = 5;
  EXPECT_EQ(HexOf(init), "0A 02 08 05");
  rr::ResourceAttachRequest zero;
  std::get<rr::ResourceAttachRequest_Init>(zero.body = rr::ResourceAttachRequest_Init{})
      .init.emplace();
  EXPECT_EQ(HexOf(zero), "0A 00");
  rr::ResourceAttachRequest empty_data;
  empty_data.body = rr::ResourceAttachRequest_MuxData{};
  EXPECT_EQ(HexOf(empty_data), "22 00");
  rr::ResourceAttachResponse add_ack;
  auto& a = std::get<rr::ResourceAttachResponse_AddAck>(
                add_ack.body = rr::ResourceAttachResponse_AddAck{})
                .add_ack.emplace();
  a.attach_id = 1;
  a.resource_id = 7;
  EXPECT_EQ(HexOf(a), "08 01 18 07");
  EXPECT_EQ(HexOf(add_ack), "12 04 08 01 18 07");
  rr::ResourceAttachResponse j1, j2;
  ASSERT_FALSE(j1.UnmarshalJSON(R"({"add_ack":{"attach_id":1,"resource_id":7}})"));
  ASSERT_FALSE(j2.UnmarshalJSON(R"({"addAck":{"attachId":1,"resourceId":"7"}})"));
  EXPECT_TRUE(j1.EqualVT(add_ack));
  EXPECT_TRUE(j2.EqualVT(add_ack));
  EXPECT_EQ(j1.MarshalJSON().value(), R"({"addAck":{"attachId":1,"resourceId":7}})");
}

TEST(AttachMuxDataRwc, ReadsChunksAndSkipsControlMessages) {
  std::vector<std::string> incoming = {"", std::string(5000, 'x')};
  size_t recvs = 0;
  std::vector<std::string> sent;
  AttachMuxDataRwc rwc(
      [&](std::string b) {
        sent.push_back(std::move(b));
        return Error();
      },
      [&]() -> Result<std::string> {
        if (recvs >= incoming.size()) return base::errors::Fail(base::errors::New("ended"));
        return incoming[recvs++];
      });
  std::vector<uint8_t> buf(2048);
  std::vector<size_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(rwc.Read(buf).n);
  EXPECT_EQ(got, (std::vector<size_t>{2048, 2048, 904}));
  EXPECT_EQ(recvs, 2u);
  EXPECT_EQ(rwc.Read(buf).err.Message(), "ended");
  EXPECT_EQ(rwc.Write({}).n, 0u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].empty());
}

// ---- ResourceRpc over a stream-RPC pipe ----

// A resource service that serves only ResourceRpc, with the given lookup.
class RpcOnlyService final : public rr::VRPCResourceServiceServer {
 public:
  explicit RpcOnlyService(ResourceLookupFunc lookup) : lookup_(std::move(lookup)) {}
  Error ResourceClient(const std::shared_ptr<rr::VRPCResourceService_ResourceClientStream>&) override {
    return base::errors::New("no");
  }
  Error ResourceAttach(const std::shared_ptr<rr::VRPCResourceService_ResourceAttachStream>&) override {
    return base::errors::New("no");
  }
  Error ResourceRpc(const std::shared_ptr<rr::VRPCResourceService_ResourceRpcStream>& s) override {
    Error err = HandleResourceRpc(s->stream, lookup_);
    std::lock_guard lock(mu);
    results.push_back(err);
    return err;
  }
  std::mutex mu;
  std::vector<Error> results;

 private:
  ResourceLookupFunc lookup_;
};

struct RpcFixture {
  std::shared_ptr<RpcOnlyService> svc;
  std::shared_ptr<rr::VRPCResourceServiceClient> stub;

  explicit RpcFixture(ResourceLookupFunc lookup)
      : svc(std::make_shared<RpcOnlyService>(std::move(lookup))) {
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(mux->Register(std::make_shared<rr::VRPCResourceServiceHandler>(svc, "")));
    stub = rr::NewVRPCResourceServiceClient(
        rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
  }
  std::shared_ptr<rpc::vrpc::Client> For(uint32_t id) {
    auto stub_copy = stub;
    return NewResourceRpcClient(
        [stub_copy](const Context& ctx) -> Result<StreamPtr> {
          auto s = stub_copy->ResourceRpc(ctx);
          if (!s) return base::errors::Fail(s.error());
          return (*s)->stream;
        },
        id);
  }
};

std::shared_ptr<rpc::vrpc::Invoker> EchoInvoker() {
  auto mux = rpc::vrpc::NewMux();
  mux->Register(std::make_shared<rpc::vrpc::test::VRPCEchoerHandler>(
      std::make_shared<rpc::vrpc::test::EchoServer>(), ""));
  return mux;
}

TEST(ResourceRpc, CallsReachTheLookedUpResource) {
  auto echo = EchoInvoker();
  RpcFixture f([&](const Context&, uint32_t id) -> Result<std::shared_ptr<rpc::vrpc::Invoker>> {
    if (id == 5) return echo;
    if (id == 6) return base::errors::Fail(ErrInvalidResourceID());
    return std::shared_ptr<rpc::vrpc::Invoker>();
  });
  auto c = rpc::vrpc::test::NewVRPCEchoerClient(f.For(5));
  EXPECT_EQ(c->Echo(Background(), rpc::vrpc::test::Msg("hi")).value().body, "hi");
  auto strm = c->EchoServerStream(Background(), rpc::vrpc::test::Msg("abc")).value();
  int n = 0;
  while (strm->Recv()) ++n;
  EXPECT_EQ(n, 3);

  struct Case {
    uint32_t id;
    rr::ResourceFailureCode code;
    const char* text;
  } cases[] = {{6, rr::RESOURCE_FAILURE_CODE_INVALID_RESOURCE_ID, "invalid resource id"},
               {9, rr::RESOURCE_FAILURE_CODE_RESOURCE_NOT_FOUND, "resource not found"}};
  for (const Case& tc : cases) {
    auto missing = rpc::vrpc::test::NewVRPCEchoerClient(f.For(tc.id));
    auto got = missing->Echo(Background(), rpc::vrpc::test::Msg("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(FailureCodeOf(got.error()), tc.code);
    EXPECT_EQ(got.error().Message(), tc.text);
  }
}

TEST(ResourceRpc, AbandonRunsCallbacksOnceInOrder) {
  std::mutex mu;
  std::vector<int> ran;
  auto entered = base::wait::WaitCh::Make();
  auto all_ran = base::wait::WaitCh::Make();
  auto inv = std::make_shared<rpc::vrpc::InvokerFunc>(
      [&](std::string_view, std::string_view, const StreamPtr& s) -> rpc::vrpc::InvokeResult {
        for (int i = 1; i <= 2; ++i) {
          OnResourceRpcAbandon(s->Context(), [&, i] {
            std::lock_guard lock(mu);
            ran.push_back(i);
          });
        }
        entered.Close();
        base::wait::Select({s->Context().OnDone()});
        OnResourceRpcAbandon(s->Context(), [&] {
          std::lock_guard lock(mu);
          ran.push_back(3);
          all_ran.Close();
        });
        return {true, base::context::Canceled()};
      });
  RpcFixture f([&](const Context&, uint32_t) -> Result<std::shared_ptr<rpc::vrpc::Invoker>> {
    return std::shared_ptr<rpc::vrpc::Invoker>(inv);
  });
  auto [ctx, cancel] = base::context::WithCancel(Background());
  base::task::Start([&, cancel = cancel] {
    entered.Wait();
    cancel();
  });
  auto c = rpc::vrpc::test::NewVRPCEchoerClient(f.For(1));
  EXPECT_FALSE(c->Echo(ctx, rpc::vrpc::test::Msg("x")));
  // The last callback, registered after the abandonment, runs at once in the serving task.
  all_ran.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  OnResourceRpcAbandon(Background(), [] { FAIL() << "ran outside a call"; });
}

TEST(RoutedInvoker, RoutesByPrefix) {
  auto routed = NewRoutedInvoker();
  std::string seen;
  routed->SetMux(12, std::make_shared<rpc::vrpc::InvokerFunc>(
                         [&](std::string_view svc, std::string_view, const StreamPtr&) {
                           seen = svc;
                           return rpc::vrpc::InvokeResult{true, nullptr};
                         }));
  EXPECT_TRUE(routed->InvokeMethod("12/resource.state.StateAtomResourceService", "GetState", nullptr)
                  .first);
  EXPECT_EQ(seen, "resource.state.StateAtomResourceService");
  EXPECT_TRUE(routed->InvokeMethod("012/a/b", "m", nullptr).first);
  EXPECT_EQ(seen, "a/b");
  for (const char* bad : {"svc", "+12/svc", "1a/svc", "4294967296/svc", "/svc"}) {
    auto [found, err] = routed->InvokeMethod(bad, "m", nullptr);
    EXPECT_FALSE(found) << bad;
    EXPECT_FALSE(err) << bad;
  }
  for (const char* missing : {"0/svc", "13/svc"}) {
    auto [found, err] = routed->InvokeMethod(missing, "m", nullptr);
    EXPECT_FALSE(found);
    EXPECT_TRUE(base::errors::Is(err, ErrResourceNotFound())) << missing;
  }
  routed->RemoveMux(12);
  EXPECT_TRUE(base::errors::Is(routed->InvokeMethod("12/svc", "m", nullptr).second,
                               ErrResourceNotFound()));
}

TEST(RoutedClient, PrefixesTheServiceID) {
  auto routed = NewRoutedInvoker();
  routed->SetMux(7, EchoInvoker());
  auto inner = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(routed)));
  auto c = rpc::vrpc::test::NewVRPCEchoerClient(
      NewRoutedClientWithDone(inner, 7, base::wait::WaitCh::Make()));
  EXPECT_EQ(c->Echo(Background(), rpc::vrpc::test::Msg("via 7")).value().body, "via 7");
}

}  // namespace
}  // namespace kiln::resource
