#include "rpc/vrpc/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rpc/vrpc/call.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;
namespace context = base::context;
using context::Background;
using test::EchoMsg;
using test::Msg;

// A unary client over the pipe to a server that runs fn for every call.
std::shared_ptr<Client> ClientOf(InvokeFn fn) {
  return NewClient(NewServerPipe(NewServer(std::make_shared<InvokerFunc>(std::move(fn)))));
}

TEST(ExecCall, ResponsesAsTheServerSendsThem) {
  // Completes without a message.
  EchoMsg out;
  auto silent = ClientOf([](auto, auto, const auto&) { return InvokeResult{true, nullptr}; });
  EXPECT_EQ(silent->ExecCall(Background(), "s", "m", Msg("x"), out), base::conn::Eof());

  // A request of no bytes still arrives as a message, not as the end of the stream.
  Error first_recv = errors::New("not called");
  auto probe = ClientOf([&](auto, auto, const std::shared_ptr<Stream>& s) {
    RawMessage req(true);
    first_recv = s->MsgRecv(req);
    RawMessage resp(false);
    resp.SetData(req.GetData().empty() ? "" : "?");
    return InvokeResult{true, s->MsgSend(resp)};
  });
  ASSERT_FALSE(probe->ExecCall(Background(), "s", "m", Msg(""), out));
  EXPECT_FALSE(first_recv);

  // Two responses: the call returns after the first, and the second is never read.
  auto wait_second = base::wait::WaitCh::Make();
  Error second_send;
  auto two = ClientOf([&](auto, auto, const std::shared_ptr<Stream>& s) {
    EXPECT_FALSE(s->MsgSend(Msg("first")));
    // The client closes the call after the first message; the second send cannot reach it.
    base::wait::Select({s->Context().OnDone()});
    second_send = s->MsgSend(Msg("second"));
    wait_second.Close();
    return InvokeResult{true, nullptr};
  });
  ASSERT_FALSE(two->ExecCall(Background(), "s", "m", Msg("x"), out));
  EXPECT_EQ(out.body, "first");
  wait_second.Wait();
  EXPECT_EQ(second_send, context::Canceled());

  // A response that does not decode.
  auto garbage = ClientOf([](auto, auto, const std::shared_ptr<Stream>& s) {
    RawMessage resp(false);
    resp.SetData("\xff");
    return InvokeResult{true, s->MsgSend(resp)};
  });
  Error err = garbage->ExecCall(Background(), "s", "m", Msg("x"), out);
  EXPECT_TRUE(errors::Is(err, ErrInvalidMessage()));
  EXPECT_TRUE(err.Message().ends_with(": invalid message")) << err.Message();
  EXPECT_GT(err.Message().size(), std::string_view(": invalid message").size());
}

// A client that answers every call with a fixed error and counts its calls.
class FakeClient final : public Client {
 public:
  explicit FakeClient(Error err) : err_(std::move(err)) {}
  Error ExecCall(const context::Context&, std::string_view service, std::string_view,
                 const Message&, Message&) override {
    Note(service);
    return err_;
  }
  Result<std::shared_ptr<Stream>> NewStream(const context::Context& ctx, std::string_view service,
                                            std::string_view, const Message*) override {
    Note(service);
    if (err_) return errors::Fail(err_);
    return NewMsgStream(ctx, nullptr, nullptr);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return static_cast<int>(services_.size());
  }
  std::vector<std::string> services() {
    std::lock_guard lock(mu_);
    return services_;
  }

 private:
  void Note(std::string_view service) {
    std::lock_guard lock(mu_);
    services_.emplace_back(service);
  }
  Error err_;
  std::mutex mu_;
  std::vector<std::string> services_;
};

TEST(ClientSet, TriesMembersInTurn) {
  const Error boom = errors::New("boom");
  // Rebuilt from a remote completion: a plain error with the text.
  const Error remote_unimplemented = errors::New("unimplemented");
  struct Case {
    const char* name;
    std::vector<Error> members;  // each member's answer (null: success); a null member leads
    bool caller_canceled;
    Error want;
    std::vector<int> want_calls;
  } cases[] = {
      {"second succeeds after unimplemented",
       {remote_unimplemented, nullptr, boom},
       false,
       nullptr,
       {1, 1, 0}},
      {"other error stops the walk", {boom, nullptr}, false, boom, {1, 0}},
      {"cancel while the caller lives goes on",
       {context::Canceled(), nullptr},
       false,
       nullptr,
       {1, 1}},
      {"cancel after the caller ended returns it",
       {context::Canceled(), nullptr},
       true,
       context::Canceled(),
       {1, 0}},
      {"a wrapped cancel is an ordinary error",
       {errors::Wrap(context::Canceled(), "x"), nullptr},
       false,
       nullptr,
       {1, 0}},
      {"only unimplemented", {ErrUnimplemented()}, false, ErrUnimplemented(), {1}},
      {"last one cancelled",
       {remote_unimplemented, context::Canceled()},
       false,
       ErrUnimplemented(),
       {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "NewStream" : "ExecCall");
      std::vector<std::shared_ptr<FakeClient>> fakes;
      std::vector<std::shared_ptr<Client>> members{nullptr};
      for (const auto& e : c.members) {
        fakes.push_back(std::make_shared<FakeClient>(e));
        members.push_back(fakes.back());
      }
      auto set = NewClientSet(members);
      auto [ctx, cancel] = context::WithCancel(Background());
      if (c.caller_canceled) cancel();
      Error got;
      if (stream) {
        auto s = set->NewStream(ctx, "s", "m", nullptr);
        got = s ? Error() : s.error();
        if (s) {
          EXPECT_TRUE(*s);
        }
      } else {
        EchoMsg out;
        got = set->ExecCall(ctx, "s", "m", Msg("x"), out);
      }
      if (c.name == std::string_view("a wrapped cancel is an ordinary error")) {
        EXPECT_TRUE(errors::Is(got, context::Canceled()));
        EXPECT_EQ(got.Message(), "x: context canceled");
      } else {
        EXPECT_EQ(got, c.want) << got.Message();
      }
      std::vector<int> calls;
      for (auto& f : fakes) calls.push_back(f->calls());
      EXPECT_EQ(calls, c.want_calls);
      cancel();
    }
  }
  EchoMsg out;
  EXPECT_EQ(NewClientSet({})->ExecCall(Background(), "s", "m", Msg("x"), out),
            ErrNoAvailableRpcClients());
  EXPECT_EQ(NewClientSet({nullptr, nullptr})->NewStream(Background(), "s", "m", nullptr).error(),
            ErrNoAvailableRpcClients());
}

TEST(PrefixClient, StripsOrRefuses) {
  auto inner = std::make_shared<FakeClient>(nullptr);
  auto pc = NewPrefixClient(inner, {"plugin/"});
  EchoMsg out;
  EXPECT_FALSE(pc->ExecCall(Background(), "plugin/x.Svc", "m", Msg("x"), out));
  EXPECT_TRUE(pc->NewStream(Background(), "plugin/x.Svc", "m", nullptr).has_value());
  EXPECT_EQ(pc->ExecCall(Background(), "x.Svc", "m", Msg("x"), out), ErrUnimplemented());
  EXPECT_EQ(pc->NewStream(Background(), "x.Svc", "m", nullptr).error(), ErrUnimplemented());
  EXPECT_EQ(inner->services(), (std::vector<std::string>{"x.Svc", "x.Svc"}));
  // No prefixes: everything passes unchanged.
  EXPECT_FALSE(NewPrefixClient(inner, {})->ExecCall(Background(), "y.Svc", "m", Msg("x"), out));
  EXPECT_EQ(inner->services().back(), "y.Svc");

  // In a set, a refusing prefix client lets the next member take the call.
  auto other = std::make_shared<FakeClient>(nullptr);
  auto set = NewClientSet({NewPrefixClient(inner, {"plugin/"}), other});
  EXPECT_FALSE(set->ExecCall(Background(), "z.Svc", "m", Msg("x"), out));
  EXPECT_EQ(other->services(), std::vector<std::string>{"z.Svc"});
}

// Packets a call end writes, kept for inspection.
class RecordingWriter final : public PacketWriter {
 public:
  Error WritePacket(const Packet& p) override {
    std::lock_guard lock(mu_);
    packets_.push_back(p);
    return nullptr;
  }
  Error Close() override { return nullptr; }
  std::vector<Packet> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::vector<Packet> packets_;
};

TEST(MsgStream, SendsCompletesAndCloses) {
  auto [ctx, cancel] = context::WithCancel(Background());
  auto call = ClientRPC::New(ctx, "s", "m");
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(call->Start(w, false, ""));
  int closed = 0;
  auto s = NewMsgStream(ctx, call, [&] { ++closed; });

  ASSERT_FALSE(s->MsgSend(Msg("")));
  auto packets = w->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[1].GetCallData().data_is_zero);
  EXPECT_TRUE(packets[1].GetCallData().data.empty());

  ASSERT_FALSE(s->CloseSend());
  EXPECT_EQ(s->Close(), ErrAfterCompletion());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(w->packets().size(), 3u);

  // After the context ended nothing reaches the writer.
  auto call2 = ClientRPC::New(ctx, "s", "m");
  auto w2 = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(call2->Start(w2, false, ""));
  auto s2 = NewMsgStream(ctx, call2, nullptr);
  cancel();
  EXPECT_EQ(s2->MsgSend(Msg("x")), context::Canceled());
  EXPECT_EQ(w2->packets().size(), 1u);
}

TEST(StreamWrappers, CloseOrderAndContext) {
  // Records the order of closes, and fails both.
  struct Closing final : Stream {
    std::vector<std::string>* order;
    context::Context ctx;
    Error Close() override {
      order->push_back("stream");
      return errors::New("stream close failed");
    }
    Error CloseSend() override { return nullptr; }
    const context::Context& Context() const override { return ctx; }
    Error MsgRecv(Message&) override { return base::conn::Eof(); }
    Error MsgSend(const Message&) override { return nullptr; }
  };
  std::vector<std::string> order;
  auto inner = std::make_shared<Closing>();
  inner->order = &order;
  auto wc = NewStreamWithClose(inner, [&] {
    order.push_back("fn");
    return errors::New("fn failed");
  });
  EXPECT_EQ(wc->Close().Message(), "stream close failed");
  EXPECT_EQ(order, (std::vector<std::string>{"stream", "fn"}));
  auto [ctx, cancel] = context::WithCancel(Background());
  auto wctx = NewStreamWithContext(ctx, inner);
  cancel();
  EXPECT_TRUE(wctx->Context().IsDone());
  EXPECT_FALSE(inner->Context().IsDone());
  EchoMsg m;
  EXPECT_EQ(wctx->MsgRecv(m), base::conn::Eof());
  order.clear();
  wctx->Close();
  EXPECT_EQ(order, std::vector<std::string>{"stream"});
}

}  // namespace
}  // namespace rpc::vrpc
