// The connector service client against an in-process server, and the desktop-update handler.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/packet.h"
#include "rpc/vrpc/server.h"
#include "sdk/ostravine/connector.pb.h"

namespace ostravine {
namespace {

namespace context = base::context;
using base::errors::Error;
using rpc::vrpc::InvokeResult;
using rpc::vrpc::Stream;

// A core plugin stand-in: records every call's ids and first message and answers from a script.
class FakePlugin {
 public:
  struct Call {
    std::string service, method, request;
  };

  std::shared_ptr<rpc::vrpc::Client> Client() {
    auto invoker = std::make_shared<rpc::vrpc::InvokerFunc>(
        [this](std::string_view service, std::string_view method,
               const std::shared_ptr<Stream>& strm) -> InvokeResult {
          return {true, Serve(service, method, *strm)};
        });
    server_ = rpc::vrpc::NewServer(invoker);
    return rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(server_));
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // What WatchState sends before it ends the stream.
  std::vector<NativeConnectorState> states;
  // Whether the client's sending side was found ended after the first message.
  std::promise<bool> send_ended;
  // Set when a call named "Block" waits for its context to end.
  std::promise<void> blocked;
  Error fail;  // returned by unary calls when set

 private:
  Error Serve(std::string_view service, std::string_view method, Stream& strm) {
    rpc::vrpc::RawMessage first(true);
    if (Error err = strm.MsgRecv(first)) return err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(service), std::string(method), std::string(first.GetData())});
    }
    if (method == "WatchState") {
      rpc::vrpc::RawMessage more(true);
      send_ended.set_value(static_cast<bool>(strm.MsgRecv(more)));
      for (const auto& s : states) {
        if (Error err = strm.MsgSend(s)) return err;
      }
      return nullptr;
    }
    if (method == "SignIn" && service.ends_with("block")) {
      blocked.set_value();
      strm.Context().Done().Wait();
      return strm.Context().Err();
    }
    if (fail) return fail;
    DesktopAccount account;  // also a valid, if odd, PingResponse
    account.available = true;
    return strm.MsgSend(account);
  }

  std::shared_ptr<rpc::vrpc::Server> server_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(ConnectorClient, ServiceAndMethodIds) {
  FakePlugin plugin;
  auto cc = plugin.Client();
  const std::string lookup = "plugin/ostravine-core/ostravine.NativeConnectorService";
  auto plain = NewVRPCNativeConnectorServiceClient(cc);
  auto routed = NewVRPCNativeConnectorServiceClientWithServiceID(cc, lookup);
  const auto& ctx = context::Background();
  PingRequest ping;
  NativePlayRequest play;
  play.game_id = "freestyle";

  ASSERT_TRUE(plain->ApplyDesktopUpdate(ctx, ping).has_value());
  ASSERT_TRUE(plain->GetAccount(ctx, ping).has_value());
  ASSERT_TRUE(plain->Play(ctx, play).has_value());
  ASSERT_TRUE(plain->Reconnect(ctx, ping).has_value());
  ASSERT_TRUE(plain->RestartGame(ctx, ping).has_value());
  auto account = routed->SignIn(ctx, ping);
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->available);
  ASSERT_TRUE(routed->SignOut(ctx, ping).has_value());
  ASSERT_TRUE(routed->SkipSteamSignIn(ctx, ping).has_value());
  EXPECT_EQ(plain->VRPCClient(), cc);

  const std::string svc = "ostravine.NativeConnectorService";
  std::vector<std::pair<std::string, std::string>> want = {
      {svc, "ApplyDesktopUpdate"}, {svc, "GetAccount"},         {svc, "Play"},
      {svc, "Reconnect"},          {svc, "RestartGame"},        {lookup, "SignIn"},
      {lookup, "SignOut"},         {lookup, "SkipSteamSignIn"},
  };
  auto calls = plugin.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(calls[i].service, want[i].first) << i;
    EXPECT_EQ(calls[i].method, want[i].second) << i;
  }
  EXPECT_EQ(calls[2].request, play.MarshalVT());
  EXPECT_EQ(calls[0].request, "");  // an empty request is zero bytes
}

TEST(ConnectorClient, UnaryErrorsPassUnchanged) {
  FakePlugin plugin;
  plugin.fail = base::errors::New("not signed in");
  auto client = NewVRPCNativeConnectorServiceClient(plugin.Client());
  auto got = client->Reconnect(context::Background(), PingRequest());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "not signed in");
}

TEST(ConnectorClient, CancelEndsACall) {
  FakePlugin plugin;
  auto client = NewVRPCNativeConnectorServiceClientWithServiceID(plugin.Client(), "x/block");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto entered = plugin.blocked.get_future();
  std::thread canceller([&, cancel = cancel] {
    entered.wait();
    cancel();
  });
  auto got = client->SignIn(ctx, PingRequest());
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), context::Canceled());
}

TEST(ConnectorClient, WatchState) {
  FakePlugin plugin;
  NativeConnectorState online;
  online.phase = NATIVE_CONNECTOR_PHASE_ONLINE;
  NativeConnectorState signed_in = online.CloneVT();
  signed_in.account.emplace().signed_in = true;
  plugin.states = {online, signed_in};
  auto ended = plugin.send_ended.get_future();
  auto client = NewVRPCNativeConnectorServiceClient(plugin.Client());

  PingRequest first;
  first.unknown_fields_ = "\x08\x01";  // sent as it is, even when no field is known
  auto watch = client->WatchState(context::Background(), first);
  ASSERT_TRUE(watch.has_value());
  auto one = (*watch)->Recv();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, online);
  NativeConnectorState two;
  ASSERT_FALSE((*watch)->RecvTo(two));
  EXPECT_EQ(two, signed_in);
  EXPECT_NE(two, *one);
  // The plugin ended the stream without an error: the end of the stream.
  auto eof = (*watch)->Recv();
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Message(), "EOF");
  EXPECT_TRUE(ended.get());  // WatchState ended the sending side before returning

  auto calls = plugin.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "WatchState");
  EXPECT_EQ(calls[0].request, "\x08\x01");
  (*watch)->Close();
}

// A call's stream as the update handler sees it: one request in, what it sends recorded.
class FakeCallStream final : public Stream {
 public:
  explicit FakeCallStream(std::string request, Error recv_err = nullptr)
      : request_(std::move(request)), recv_err_(std::move(recv_err)) {}
  Error Close() override { return nullptr; }
  Error CloseSend() override { return nullptr; }
  const context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message& msg) override {
    reads++;
    if (recv_err_) return recv_err_;
    return msg.UnmarshalVT(request_);
  }
  Error MsgSend(const rpc::vrpc::Message& msg) override {
    sent.push_back(msg.MarshalVT());
    return nullptr;
  }
  int reads = 0;
  std::vector<std::string> sent;

 private:
  std::string request_;
  Error recv_err_;
  context::Context ctx_;
};

class FakeUpdater final : public VRPCDesktopUpdateServiceServer {
 public:
  base::errors::Result<DesktopApplyUpdateResponse> ApplyUpdate(
      const context::Context&, const DesktopApplyUpdateRequest& in) override {
    seen.push_back(in.MarshalVT());
    if (fail) return base::errors::Fail(fail);
    return DesktopApplyUpdateResponse();
  }
  std::vector<std::string> seen;
  Error fail;
};

TEST(DesktopUpdateHandler, InvokeMethod) {
  struct Case {
    const char* name;
    std::string service, method, request;
    bool handled;
    std::string error;
  };
  Case cases[] = {
      {"own id", "ostravine.DesktopUpdateService", "ApplyUpdate", "", true, ""},
      {"empty id reaches the method by name", "", "ApplyUpdate", "", true, ""},
      {"method ids match case", "ostravine.DesktopUpdateService", "applyUpdate", "", false, ""},
      {"other service", "ostravine.Other", "ApplyUpdate", "", false, ""},
      {"unknown fields reach the implementation", "", "ApplyUpdate", "\x08\x01", true, ""},
      {"bad request", "", "ApplyUpdate", "\x0c", true,
       "proto: DesktopApplyUpdateRequest: wiretype end group for non-group"},
  };
  for (const Case& c : cases) {
    auto impl = std::make_shared<FakeUpdater>();
    auto handler = NewVRPCDesktopUpdateServiceHandler(impl);
    auto strm = std::make_shared<FakeCallStream>(c.request);
    auto [handled, err] = handler->InvokeMethod(c.service, c.method, strm);
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
    if (!c.handled) {
      EXPECT_EQ(strm->reads, 0) << c.name;
      continue;
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(impl->seen.empty()) << c.name;
      EXPECT_TRUE(strm->sent.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(impl->seen, std::vector<std::string>{c.request}) << c.name;
    EXPECT_EQ(strm->sent, std::vector<std::string>{""}) << c.name;
  }

  auto impl = std::make_shared<FakeUpdater>();
  impl->fail = base::errors::New("no staged update");
  auto handler = NewVRPCDesktopUpdateServiceHandler(impl);
  auto strm = std::make_shared<FakeCallStream>("");
  auto [handled, err] = handler->InvokeMethod("", "ApplyUpdate", strm);
  EXPECT_TRUE(handled);
  EXPECT_EQ(err, impl->fail);
  EXPECT_TRUE(strm->sent.empty());

  auto ids = handler->GetMethodIDs();
  EXPECT_EQ(ids, std::vector<std::string>{"ApplyUpdate"});
  ids.push_back("x");
  EXPECT_EQ(handler->GetMethodIDs().size(), 1u);
  EXPECT_EQ(handler->GetServiceID(), "ostravine.DesktopUpdateService");
}

}  // namespace
}  // namespace ostravine
