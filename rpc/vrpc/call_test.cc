#include "rpc/vrpc/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/pipe.h"
#include "rpc/vrpc/server.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;
namespace context = base::context;
using context::Background;
using test::EchoMsg;
using test::Msg;

// A client and a server joined by one transport.
struct Link {
  std::shared_ptr<Client> client;
  std::shared_ptr<Server> server;
  std::shared_ptr<MuxedConn> client_conn, server_conn;
  context::CancelFunc cancel;
  base::wait::WaitCh served;
  ~Link() {
    cancel();
    if (client_conn) client_conn->Close();
    if (server_conn) server_conn->Close();
    if (!served.IsNull()) served.Wait();
  }
};

enum class Transport { kPipe, kUnix, kTcp };

std::unique_ptr<Link> Connect(Transport t, std::shared_ptr<Invoker> invoker) {
  auto link = std::make_unique<Link>();
  link->server = NewServer(std::move(invoker));
  auto [ctx, cancel] = context::WithCancel(Background());
  link->cancel = cancel;
  if (t == Transport::kPipe) {
    link->client = NewClient(NewServerPipe(link->server));
    return link;
  }
  std::unique_ptr<base::conn::Conn> a, b;
  if (t == Transport::kUnix) {
    auto pair = platform::sock::Pair().value();
    a = std::move(pair.first);
    b = std::move(pair.second);
  } else {
    auto l = platform::sock::ListenTcp("127.0.0.1:0").value();
    a = platform::sock::DialTcp(l->Addr().address).value();
    b = l->Accept(Background()).value();
  }
  link->client_conn = NewMuxedConn(std::move(a), true).value();
  link->server_conn = NewMuxedConn(std::move(b), false).value();
  link->served = base::wait::WaitCh::Make();
  base::task::Start([server = link->server, conn = link->server_conn, ctx, ch = link->served] {
    server->AcceptMuxedConn(ctx, conn);
    ch.Close();
  });
  link->client = NewClientWithMuxedConn(link->client_conn);
  return link;
}

std::shared_ptr<Mux> EchoMux() {
  auto mux = NewMux();
  EXPECT_FALSE(test::VRPCRegisterEchoer(*mux, std::make_shared<test::EchoServer>()));
  return mux;
}

class EchoOverTransports : public ::testing::TestWithParam<Transport> {};

TEST_P(EchoOverTransports, UnaryServerStreamingAndBidi) {
  auto link = Connect(GetParam(), EchoMux());
  auto echo = test::NewVRPCEchoerClient(link->client);

  auto out = echo->Echo(Background(), Msg("hello"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "hello");
  // A request that encodes to no bytes still arrives as a message.
  out = echo->Echo(Background(), Msg(""));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "");

  auto ss = echo->EchoServerStream(Background(), Msg("abc")).value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ss->Recv().value().body, "abc");
  EXPECT_EQ(ss->Recv().error(), base::conn::Eof());
  ss->Close();

  auto bidi = echo->EchoBidiStream(Background()).value();
  for (std::string s : {"one", "", "three"}) {
    ASSERT_FALSE(bidi->Send(Msg(s)));
    EXPECT_EQ(bidi->Recv().value().body, s);
  }
  EXPECT_FALSE(bidi->Send(nullptr));
  ASSERT_FALSE(bidi->CloseSend());
  EXPECT_EQ(bidi->Recv().error(), base::conn::Eof());
  EXPECT_EQ(bidi->Close(), ErrAfterCompletion());

  // Another service id, and a method the handler does not serve.
  auto other = test::NewVRPCEchoerClientWithServiceID(link->client, "other.Svc");
  EXPECT_EQ(other->Echo(Background(), Msg("x")).error().Message(), "unimplemented");
  EchoMsg resp;
  EXPECT_EQ(link->client->ExecCall(Background(), test::VRPCEchoerServiceID, "Nope", Msg("x"), resp)
                .Message(),
            "unimplemented");
}

TEST_P(EchoOverTransports, ManyConcurrentCalls) {
  auto link = Connect(GetParam(), EchoMux());
  auto echo = test::NewVRPCEchoerClient(link->client);
  constexpr int kCalls = 64;
  std::atomic<int> ok{0};
  std::vector<base::wait::WaitCh> done;
  for (int i = 0; i < kCalls; ++i) {
    done.push_back(base::wait::WaitCh::Make());
    base::task::Start([&, i, ch = done.back()] {
      const std::string body(100 * i, 'x');
      auto bidi = echo->EchoBidiStream(Background());
      bool good = bidi.has_value();
      for (int j = 0; good && j < 5; ++j) {
        good = !(*bidi)->Send(Msg(body)) && (*bidi)->Recv().value_or(EchoMsg()).body == body;
      }
      if (bidi) (*bidi)->Close();
      auto u = echo->Echo(Background(), Msg(body));
      if (good && u && u->body == body) ++ok;
      ch.Close();
    });
  }
  for (auto& ch : done) ch.Wait();
  EXPECT_EQ(ok.load(), kCalls);
}

INSTANTIATE_TEST_SUITE_P(All, EchoOverTransports,
                         ::testing::Values(Transport::kPipe, Transport::kUnix, Transport::kTcp),
                         [](const auto& info) {
                           switch (info.param) {
                             case Transport::kPipe:
                               return "Pipe";
                             case Transport::kUnix:
                               return "Unix";
                             default:
                               return "Tcp";
                           }
                         });

// What the server sends last for each handler outcome, as the client sees it.
TEST(CallLifecycle, FinalPacketTable) {
  struct Case {
    const char* name;
    InvokeResult result;
    std::string text;
    Error is;
  } cases[] = {
      {"found, no error", {true, nullptr}, "EOF", base::conn::Eof()},
      {"not found", {false, nullptr}, "unimplemented", nullptr},
      {"cancelled",
       {true, errors::Wrap(context::Canceled(), "handler")},
       "context canceled",
       context::Canceled()},
      {"closed before completion",
       {true, ErrClosedBeforeCompletion()},
       "stream closed before the remote reported completion",
       ErrClosedBeforeCompletion()},
      {"reset",
       {true, errors::Wrap(ErrStreamReset(), "link")},
       "link: stream reset",
       ErrStreamReset()},
      {"other", {true, errors::New("boom")}, "boom", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = Connect(Transport::kPipe,
                        std::make_shared<InvokerFunc>([&](std::string_view, std::string_view,
                                                          const auto&) { return c.result; }));
    auto s = link->client->NewStream(Background(), "svc", "m", nullptr).value();
    EchoMsg m;
    Error err = s->MsgRecv(m);
    EXPECT_EQ(err.Message(), c.text);
    if (c.is) {
      EXPECT_TRUE(errors::Is(err, c.is));
    }
    if (c.is == ErrClosedBeforeCompletion()) {
      EXPECT_TRUE(errors::Is(err, context::Canceled()));
    }
    s->Close();
  }
}

// One call end over a pipe whose far end the test drives by hand.
struct RawCall {
  std::shared_ptr<ClientRPC> call;
  std::shared_ptr<base::conn::ReadWriteCloser> far;
  std::shared_ptr<PacketReadWriter> far_rw;
  base::wait::WaitCh pump_done = base::wait::WaitCh::Make();
  // What the far end received after the start; closed when the stream ended there.
  base::chan::Chan<Packet> received = base::chan::Chan<Packet>::Make();

  explicit RawCall(const context::Context& ctx = Background())
      : call(ClientRPC::New(ctx, "svc", "m")) {
    auto [a, b] = NewPipe();
    far = b;
    far_rw = std::make_shared<PacketReadWriter>(b);
    auto rw = std::make_shared<PacketReadWriter>(a);
    base::task::Start([rw, call = call, ch = pump_done] {
      rw->ReadPump([&](std::span<const uint8_t> d) { return call->HandlePacketData(d); },
                   [&](Error err) { call->HandleStreamClose(err); });
      ch.Close();
    });
    // The start arrives at the far end; read it there.
    base::task::Start([rw, call = call] { call->Start(rw, true, ""); });
    Packet start;
    Error got = far_rw->ReadToHandler([&](std::span<const uint8_t> d) -> Error {
      if (Error err = start.UnmarshalVT(d)) return err;
      return base::context::Canceled();  // stop after one frame
    });
    EXPECT_EQ(got, base::context::Canceled());
    EXPECT_TRUE(start.GetCallStart().data_is_zero);
    // The pipe is unbuffered: keep reading what the call end sends.
    base::task::Start([rw = far_rw, received = received] {
      rw->ReadToHandler([&](std::span<const uint8_t> d) -> Error {
        Packet p;
        if (Error err = p.UnmarshalVT(d)) return err;
        received.TrySend(std::move(p));
        return nullptr;
      });
      received.Close();
    });
  }
  ~RawCall() {
    call->Close();
    far->Close();
    pump_done.Wait();
  }
};

TEST(CallLifecycle, RemoteCompletionErrorsAndStreamEnd) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    bool close_stream;
    std::vector<std::string> reads;  // messages, then the final error text
    Error is;
  } cases[] = {
      {"message and complete in one packet",
       {NewCallDataPacket("a", false, true, nullptr)},
       false,
       {"a", "EOF"},
       base::conn::Eof()},
      {"empty message",
       {NewCallDataPacket("", true, false, nullptr), NewCallDataPacket("", false, true, nullptr)},
       false,
       {"", "EOF"},
       nullptr},
      {"code 1",
       {NewCallDataPacket("", false, true, ErrStreamReset())},
       false,
       {"stream reset"},
       ErrStreamReset()},
      {"code 2 keeps identity",
       {NewCallDataPacket("", false, true, ErrClosedBeforeCompletion())},
       false,
       {"stream closed before the remote reported completion"},
       context::Canceled()},
      {"cancel", {NewCallCancelPacket()}, false, {"context canceled"}, context::Canceled()},
      {"stream ends before completion",
       {NewCallDataPacket("q", false, false, nullptr)},
       true,
       {"q", "stream closed before the remote reported completion"},
       ErrClosedBeforeCompletion()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCall rc;
    for (const auto& p : c.packets) ASSERT_FALSE(rc.far_rw->WritePacket(p));
    if (c.close_stream) rc.far->Close();
    for (size_t i = 0; i + 1 < c.reads.size(); ++i)
      EXPECT_EQ(rc.call->ReadOne().value(), c.reads[i]);
    auto last = rc.call->ReadOne();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Message(), c.reads.back());
    if (c.is) {
      EXPECT_TRUE(errors::Is(last.error(), c.is));
    }
  }
}

TEST(CallLifecycle, WritesAfterCompletion) {
  RawCall rc;
  EXPECT_FALSE(rc.call->WriteCallData("", false, true, nullptr));
  EXPECT_FALSE(rc.call->WriteCallData("", false, true, nullptr));  // repeated bare completion
  EXPECT_EQ(rc.call->WriteCallData("x", false, false, nullptr), ErrAfterCompletion());
  EXPECT_EQ(rc.call->WriteCallCancel(), ErrAfterCompletion());
  EXPECT_EQ(rc.call->Start(rc.far_rw, false, ""), ErrAfterCompletion());
}

// A client still sending when the server has finished the call learns that the call is over
// ("EOF", as a receive says), not a transport failure; without a completion it is a failure.
TEST(CallLifecycle, SendAfterTheServerFinished) {
  for (bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed" : "not completed");
    RawCall rc;
    if (completed) {
      ASSERT_FALSE(rc.far_rw->WritePacket(NewCallDataPacket("", false, true, nullptr)));
      EXPECT_EQ(rc.call->ReadOne().error(), base::conn::Eof());  // the completion was handled
    }
    rc.far->Close();
    Error err = rc.call->WriteCallData("late", false, false, nullptr);
    if (completed) {
      EXPECT_EQ(err, base::conn::Eof());
      EXPECT_EQ(rc.call->WriteCallData("", false, true, nullptr), base::conn::Eof());
    } else {
      EXPECT_TRUE(err);
      EXPECT_NE(err, base::conn::Eof());
    }
  }
}

TEST(CallLifecycle, ClientContextEndClosesTheCall) {
  auto [ctx, cancel] = context::WithCancel(Background());
  RawCall rc(ctx);
  auto read = base::wait::WaitCh::Make();
  Result<std::string> first;
  base::task::Start([&, read] {
    first = rc.call->ReadOne();
    read.Close();
  });
  cancel();
  read.Wait();
  EXPECT_EQ(first.error(), context::Canceled());
  EXPECT_EQ(rc.call->ReadOne().error(), context::Canceled());
  // The call end closed its stream without sending anything.
  for (;;) {
    auto p = rc.received.Recv(Background());
    ASSERT_TRUE(p);
    if (!*p) break;
    ADD_FAILURE() << "sent after the context ended: " << (*p)->String();
  }
  EXPECT_EQ(rc.call->WriteCallData("x", false, false, nullptr), ErrAfterCompletion());
}

// Over the in-process pipe the server runs under the caller's context: the handler's context ends
// with it, and the caller's stream refuses to send.
TEST(CallLifecycle, PipeServerEndsWithTheCallersContext) {
  auto [ctx, cancel] = context::WithCancel(Background());
  auto block = base::wait::WaitCh::Make();
  auto handler_ctx_done = base::wait::WaitCh::Make();
  auto link = Connect(
      Transport::kPipe,
      std::make_shared<InvokerFunc>([block, handler_ctx_done](std::string_view, std::string_view,
                                                              const std::shared_ptr<Stream>& s) {
        block.Close();
        s->Context().Done().Wait();
        handler_ctx_done.Close();
        return InvokeResult{true, nullptr};
      }));
  auto s = link->client->NewStream(ctx, "svc", "m", nullptr).value();
  block.Wait();
  cancel();
  handler_ctx_done.Wait();
  EchoMsg m;
  // The server may complete before this end notices its context: either way the call is over.
  Error err = s->MsgRecv(m);
  EXPECT_TRUE(err == context::Canceled() || err == base::conn::Eof()) << err.Message();
  EXPECT_EQ(s->MsgSend(m), context::Canceled());
  s->Close();
}

TEST(CallLifecycle, ServerWaitOutlastsTheHandler) {
  auto [a, b] = NewPipe();
  auto release = base::wait::WaitCh::Make();
  auto inv =
      std::make_shared<InvokerFunc>([release](std::string_view, std::string_view, const auto&) {
        release.Wait();
        return InvokeResult{true, nullptr};
      });
  auto srw = std::make_shared<PacketReadWriter>(a);
  auto server = ServerRPC::New(Background(), inv, srw);
  auto crw = std::make_shared<PacketReadWriter>(b);
  auto pump = base::wait::WaitCh::Make();
  base::task::Start([&, pump] {
    srw->ReadPump([&](std::span<const uint8_t> d) { return server->HandlePacketData(d); },
                  [&](Error err) { server->HandleStreamClose(err); });
    pump.Close();
  });
  ASSERT_FALSE(crw->WritePacket(NewCallStartPacket("svc", "m", "", false)));
  // A second start is refused and becomes the call's remote error; Wait still waits for the
  // handler.
  ASSERT_FALSE(crw->WritePacket(NewCallStartPacket("svc", "m", "", false)));
  auto waited = base::wait::WaitCh::Make();
  Error wait_err;
  base::task::Start([&, waited] {
    wait_err = server->Wait(Background());
    waited.Close();
  });
  pump.Wait();
  EXPECT_FALSE(waited.Closed());
  release.Close();
  waited.Wait();
  EXPECT_EQ(wait_err.Message(), "call start must be sent only once");
  auto [dctx, dcancel] = context::WithTimeout(Background(), std::chrono::milliseconds(-1));
  EXPECT_EQ(server->Wait(dctx), wait_err);  // the call has ended: the result stays
}

TEST(MuxedConn, ResetGivesStreamResetAndOpenAfterCancelIsCanceled) {
  auto pair = platform::sock::Pair().value();
  auto c = NewMuxedConn(std::move(pair.first), true).value();
  auto s = NewMuxedConn(std::move(pair.second), false).value();
  auto out = c->OpenStream(Background()).value();
  auto in = s->AcceptStream(Background()).value();
  in->Reset();
  uint8_t buf[4];
  Error err = out->Read(buf).err;
  EXPECT_EQ(err, ErrStreamReset());
  auto [ctx, cancel] = context::WithCancel(Background());
  cancel();
  EXPECT_EQ(NewServer(NewMux())->AcceptMuxedConn(ctx, s), context::Canceled());
  c->Close();
  EXPECT_EQ(NewServer(NewMux())->AcceptMuxedConn(Background(), c), base::conn::Eof());
  EXPECT_EQ(NewMuxedConn(nullptr, true).error().Message(), "yamux: connection cannot be nil");
  // A reset that comes wrapped keeps its text and still tests as a stream reset.
  Error wrapped = TranslateReset(errors::Wrap(yamux::ErrStreamReset(), "read"));
  EXPECT_EQ(wrapped.Message(), "read: stream reset");
  EXPECT_TRUE(errors::Is(wrapped, ErrStreamReset()));
  EXPECT_TRUE(errors::Is(wrapped, yamux::ErrStreamReset()));
}

TEST(MuxedConn, OverAPlainByteStream) {
  auto [a, b] = NewPipe();
  auto c = NewMuxedConnWithRwc(Background(), a, true).value();
  auto s = NewMuxedConnWithRwc(Background(), b, false).value();
  auto server = NewServer(EchoMux());
  auto served = base::wait::WaitCh::Make();
  base::task::Start([&, served] {
    server->AcceptMuxedConn(Background(), s);
    served.Close();
  });
  auto echo = test::NewVRPCEchoerClient(NewClientWithMuxedConn(c));
  EXPECT_EQ(echo->Echo(Background(), Msg(std::string(100000, 'z'))).value().body.size(), 100000u);
  c->Close();
  s->Close();
  served.Wait();
}

// A peer that opens more streams than the server serves at once: the extra ones are refused at
// once with a reset, and a served stream that ends makes room again.
TEST(MuxedConn, StreamsOverTheBoundAreRefusedAtOnce) {
  constexpr size_t kServed = 2;
  auto pair = platform::sock::Pair().value();
  auto c = NewMuxedConn(std::move(pair.first), true).value();
  auto s = NewMuxedConn(std::move(pair.second), false).value();
  auto freed = base::chan::Chan<bool>::Make();
  auto server = NewServer(EchoMux(), ServerConfig{.max_served_streams = kServed,
                                                  .slot_freed = [freed] { freed.TrySend(true); }});
  auto served = base::wait::WaitCh::Make();
  base::task::Start([&, served] {
    server->AcceptMuxedConn(Background(), s);
    served.Close();
  });
  auto echo = test::NewVRPCEchoerClient(NewClientWithMuxedConn(c));
  std::vector<std::shared_ptr<test::VRPCEchoer_EchoBidiStreamClient>> open;
  for (size_t i = 0; i < kServed; ++i) {
    open.push_back(echo->EchoBidiStream(Background()).value());
    ASSERT_FALSE(open.back()->Send(Msg("hi")));
    ASSERT_EQ(open.back()->Recv().value().body, "hi");  // served, so it holds its slot
  }
  for (int i = 0; i < 3; ++i) {
    auto out = echo->Echo(Background(), Msg("over"));
    ASSERT_FALSE(out);
    EXPECT_TRUE(errors::Is(out.error(), ErrStreamReset())) << out.error().Message();
  }
  // One served call ends: the next call is served.
  open.back()->CloseSend();
  EXPECT_EQ(open.back()->Recv().error(), base::conn::Eof());
  open.pop_back();
  ASSERT_TRUE(freed.Recv(Background()));  // the slot is free once the server saw the end
  auto out = echo->Echo(Background(), Msg("room"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "room");
  for (auto& call : open) call->Close();
  c->Close();
  s->Close();
  served.Wait();
}

// A peer that breaks the protocol (a second SYN for a live stream) while it keeps writing: the
// server's multiplexer answers with a go away, and the go away arrives, then the end of the
// connection, also when the server closes the connection as soon as its accept loop returns.
TEST(MuxedConn, GoAwayAfterAProtocolErrorReachesThePeerBeforeTheServerCloses) {
  for (Transport t : {Transport::kUnix, Transport::kTcp}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(fmt::format("tcp {} round {}", t == Transport::kTcp, round));
      std::unique_ptr<base::conn::Conn> peer, conn;
      if (t == Transport::kUnix) {
        auto pair = platform::sock::Pair().value();
        peer = std::move(pair.first);
        conn = std::move(pair.second);
      } else {
        auto l = platform::sock::ListenTcp("127.0.0.1:0").value();
        peer = platform::sock::DialTcp(l->Addr().address).value();
        conn = l->Accept(Background()).value();
      }
      auto server_conn = NewMuxedConn(std::move(conn), false).value();
      auto server = NewServer(EchoMux());
      auto served = base::wait::WaitCh::Make();
      base::task::Start([server, server_conn, served] {
        server->AcceptMuxedConn(Background(), server_conn);
        server_conn->Close();
        served.Close();
      });
      std::string out;
      auto frame = [&](yamux::Header h, std::string_view payload = {}) {
        uint8_t hdr[yamux::kHeaderSize];
        h.Encode(hdr);
        out.append(reinterpret_cast<const char*>(hdr), sizeof(hdr));
        out.append(payload);
      };
      frame({.type = yamux::FrameType::kWindowUpdate, .flags = yamux::kFlagSyn, .stream_id = 1});
      frame({.type = yamux::FrameType::kWindowUpdate, .flags = yamux::kFlagSyn, .stream_id = 1});
      // Bytes the server never reads: they are still unread when it closes.
      for (uint32_t id = 3; id < 200; id += 2) {
        frame({.type = yamux::FrameType::kData, .flags = yamux::kFlagSyn, .stream_id = id,
               .length = 100},
              std::string(100, 'x'));
      }
      ASSERT_FALSE(
          peer->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())).err);
      std::optional<yamux::Header> go_away;
      for (;;) {
        uint8_t hdr[yamux::kHeaderSize];
        if (base::conn::ReadFull(*peer, hdr)) break;
        const auto h = yamux::Header::Decode(hdr);
        if (h.type == yamux::FrameType::kGoAway) {
          go_away = h;
          break;
        }
        if (h.type == yamux::FrameType::kData && h.length > 0) {
          std::vector<uint8_t> skip(h.length);
          if (base::conn::ReadFull(*peer, skip)) break;
        }
      }
      ASSERT_TRUE(go_away);
      EXPECT_EQ(go_away->length, static_cast<uint32_t>(yamux::GoAwayCode::kProtocolError));
      served.Wait();
      peer->Close();
    }
  }
}

}  // namespace
}  // namespace rpc::vrpc
