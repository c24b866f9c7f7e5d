// Calls under pressure from a peer that does not play along: one that stops reading, that holds
// streams open without a word, that sends huge packets slowly, or that opens too many streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "base/task/task.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/call.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"
#include "util/broadcast/broadcast.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;
namespace context = base::context;
using base::wait::WaitCh;
using context::Background;
using test::EchoMsg;
using test::Msg;

std::shared_ptr<Invoker> EchoInvoker() {
  auto mux = NewMux();
  EXPECT_FALSE(test::VRPCRegisterEchoer(*mux, std::make_shared<test::EchoServer>()));
  return mux;
}

// Counts the writes that reach a multiplexed stream, so a test knows when one is bound to wait.
class CountingStream final : public base::conn::ReadWriteCloser, public CreditedStream {
 public:
  CountingStream(std::shared_ptr<base::conn::ReadWriteCloser> s, util::broadcast::Broadcast& b,
                 int& writes)
      : s_(std::move(s)), cs_(dynamic_cast<CreditedStream*>(s_.get())), b_(b), writes_(writes) {}
  void HoldCredit() override { cs_->HoldCredit(); }
  void GrantCredit(size_t n) override { cs_->GrantCredit(n); }
  void StopWaiting() override { cs_->StopWaiting(); }
  base::conn::IoResult Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    b_.HoldLock([&](auto broadcast, auto) {
      ++writes_;
      broadcast();
    });
    return s_->Write(data);
  }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<base::conn::ReadWriteCloser> s_;
  CreditedStream* cs_;
  util::broadcast::Broadcast& b_;
  int& writes_;
};

// A client over a multiplexer whose remote end accepts streams and never reads them.
struct DeafPeer {
  std::shared_ptr<MuxedConn> conn;
  std::shared_ptr<yamux::Session> remote;
  util::broadcast::Broadcast b;
  int writes = 0;  // guarded by b
  std::shared_ptr<Client> client;

  DeafPeer() {
    auto pair = platform::sock::Pair().value();
    conn = NewMuxedConn(std::move(pair.first), true).value();
    yamux::Config cfg = NewYamuxConfig();
    remote = yamux::Server(std::move(pair.second), cfg).value();
    client = NewClient([this](const context::Context& ctx, DataHandler data,
                              CloseHandler close) -> Result<std::shared_ptr<PacketWriter>> {
      auto s = conn->OpenStream(ctx);
      if (!s) return errors::Fail(s.error());
      auto rw = std::make_shared<PacketReadWriter>(std::make_shared<CountingStream>(*s, b, writes));
      base::task::Start([rw, data, close] { rw->ReadPump(data, close); });
      return std::shared_ptr<PacketWriter>(rw);
    });
  }
  ~DeafPeer() {
    conn->Close();
    remote->Close();
  }
  void WaitWrites(int n) {
    ASSERT_FALSE(b.Wait(Background(), [&](auto, auto) { return std::pair{writes >= n, Error()}; }));
  }
};

// Sends 64 KiB messages until a send fails; the remote's window of 256 KiB is used up by the
// fourth, which therefore waits.
WaitCh SendUntilFailure(std::shared_ptr<Stream> s, Error& err) {
  auto done = WaitCh::Make();
  base::task::Start([s, &err, done] {
    const EchoMsg m = Msg(std::string(64 * 1024, 'x'));
    while (!(err = s->MsgSend(m))) {
    }
    done.Close();
  });
  return done;
}

TEST(BlockedSend, EndsWithCloseOrTheCallsContext) {
  enum How { kCloseFromAnotherTask, kCancelTheContext };
  for (How how : {kCloseFromAnotherTask, kCancelTheContext}) {
    SCOPED_TRACE(how);
    DeafPeer peer;
    auto [ctx, cancel] = context::WithCancel(Background());
    auto s = peer.client->NewStream(ctx, "s", "m", nullptr).value();
    Error err;
    WaitCh done = SendUntilFailure(s, err);
    peer.WaitWrites(1 + 4);  // the start, then the fourth message
    if (how == kCloseFromAnotherTask) {
      s->Close();
    } else {
      cancel();
    }
    done.Wait();
    EXPECT_TRUE(err) << "a send after the end of the call succeeded";
    s->Close();
    cancel();
  }
}

// A handler whose client stopped reading: its send ends when the server's context ends.
TEST(BlockedSend, HandlerSendEndsWithTheServersContext) {
  auto pair = platform::sock::Pair().value();
  auto remote = yamux::Client(std::move(pair.first), NewYamuxConfig()).value();
  auto conn = NewMuxedConn(std::move(pair.second), false).value();
  util::broadcast::Broadcast b;
  int sent = 0;  // guarded by b
  auto handler_done = WaitCh::Make();
  auto server = NewServer(std::make_shared<InvokerFunc>([&](auto, auto, const auto& strm) {
    const EchoMsg m = Msg(std::string(64 * 1024, 'x'));
    Error err;
    while (!(err = strm->MsgSend(m))) {
      b.HoldLock([&](auto broadcast, auto) {
        ++sent;
        broadcast();
      });
    }
    handler_done.Close();
    return InvokeResult{true, err};
  }));
  auto [ctx, cancel] = context::WithCancel(Background());
  auto served = WaitCh::Make();
  base::task::Start([&, served, ctx = ctx] {
    server->AcceptMuxedConn(ctx, conn);
    served.Close();
  });
  auto s = remote->OpenStream(Background()).value();
  PacketReadWriter rw(s);
  ASSERT_FALSE(rw.WritePacket(NewCallStartPacket("s", "m", {}, false)));
  ASSERT_FALSE(b.Wait(Background(), [&](auto, auto) { return std::pair{sent >= 3, Error()}; }));
  cancel();
  handler_done.Wait();
  conn->Close();
  remote->Close();
  served.Wait();
}

// Frames a packet as it travels.
std::string Frame(const Packet& p) {
  std::string body(p.SizeVT(), '\0');
  p.WriteVT(reinterpret_cast<uint8_t*>(body.data()) + body.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(body.size() >> (8 * i));
  return out + body;
}

// A stream with a receive window that hands out scripted bytes and records what is granted back.
class WindowedScript final : public base::conn::ReadWriteCloser, public CreditedStream {
 public:
  explicit WindowedScript(std::string bytes) : bytes_(std::move(bytes)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) return {0, base::conn::Eof()};
    const size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  base::conn::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), nullptr}; }
  Error Close() override { return nullptr; }
  void HoldCredit() override { held_ = true; }
  void GrantCredit(size_t n) override { granted_ += n; }
  void StopWaiting() override {}
  bool held() const { return held_; }
  size_t granted() const { return granted_.load(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool held_ = false;
  std::atomic<size_t> granted_{0};
};

// Messages queued for a handler that does not read hold the window, not the reading task: what
// follows them (here a cancel) acts at once, and their bytes go back as the handler takes them.
TEST(ReceiveBound, QueuedMessagesHoldTheWindowNotTheReader) {
  constexpr int kMessages = 80;  // well past any bound on queued bytes
  const std::string start = Frame(NewCallStartPacket("s", "m", {}, false));
  const std::string msg = Frame(NewCallDataPacket(std::string(60 * 1024, 'x'), false, false, {}));
  ASSERT_LE(msg.size(), kLargePacket);
  const std::string cancel = Frame(NewCallCancelPacket());
  std::string script = start;
  for (int i = 0; i < kMessages; ++i) script += msg;
  script += cancel;
  auto stream = std::make_shared<WindowedScript>(script);

  auto handler_ctx_ended = WaitCh::Make();
  auto read_all = WaitCh::Make();
  util::broadcast::Broadcast b;
  int taken = 0;  // guarded by b
  auto invoker = std::make_shared<InvokerFunc>([&](auto, auto, const std::shared_ptr<Stream>& s) {
    s->Context().Done().Wait();
    handler_ctx_ended.Close();
    read_all.Wait();
    EchoMsg m;
    while (!s->MsgRecv(m)) {
      b.HoldLock([&](auto broadcast, auto) {
        ++taken;
        broadcast();
      });
    }
    return InvokeResult{true, nullptr};
  });
  auto rw = std::make_shared<PacketReadWriter>(stream);
  EXPECT_TRUE(stream->held());
  auto call = ServerRPC::New(Background(), invoker, rw);
  rw->ReadPump([&](std::span<const uint8_t> d) { return call->HandlePacketData(d); },
               [&](Error err) { call->HandleStreamClose(std::move(err)); });
  handler_ctx_ended.Wait();
  // Only the packets that were handled went back; the queued messages still hold theirs.
  EXPECT_EQ(stream->granted(), start.size() + cancel.size());
  read_all.Close();
  ASSERT_FALSE(b.Wait(Background(), [&](auto, auto) {
    return std::pair{taken == kMessages, Error()};
  }));
  EXPECT_EQ(stream->granted(), script.size());
  EXPECT_EQ(call->Wait(Background()), context::Canceled());
}

// Many streams each send all but the last byte of a packet near the size limit. One packet at a
// time may take the connection's budget; every other stream is held back at its window.
TEST(ReceiveBound, AlmostCompleteLargePacketsAreHeldBack) {
  constexpr int kStreams = 12;
  constexpr size_t kWindow = yamux::kInitialStreamWindow;
  auto pair = platform::sock::Pair().value();
  auto remote = yamux::Client(std::move(pair.first), NewYamuxConfig()).value();
  auto conn = NewMuxedConn(std::move(pair.second), false).value();
  // The streams are opened before their writers send anything: no silence time-out here.
  ServerConfig config;
  config.first_packet_timeout = std::chrono::hours(1);
  auto server = NewServer(std::make_shared<InvokerFunc>([](auto, auto, const auto& s) {
                            s->Context().Done().Wait();
                            return InvokeResult{true, nullptr};
                          }),
                          config);
  auto served = WaitCh::Make();
  base::task::Start([&, served] {
    server->AcceptMuxedConn(Background(), conn);
    served.Close();
  });

  const std::string start = Frame(NewCallStartPacket("s", "m", {}, false));
  const std::string big = Frame(NewCallDataPacket(std::string(9'999'980, 'x'), false, false, {}));
  ASSERT_LE(big.size() - 4, kMaxPacketSize);
  // What each stream sends: its start and all of a large packet but the last byte.
  const std::string bytes = start + big.substr(0, big.size() - 1);
  util::broadcast::Broadcast b;
  std::vector<size_t> written(kStreams);  // guarded by b
  std::vector<std::string> failed;        // guarded by b: why writers stopped early
  std::vector<WaitCh> done;
  for (int i = 0; i < kStreams; ++i) {
    auto s = remote->OpenStream(Background()).value();
    done.push_back(WaitCh::Make());
    base::task::Start([&, s, i, ch = done.back()] {
      for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(64 * 1024, bytes.size() - at);
        auto r = s->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n));
        at += r.n;
        b.HoldLock([&](auto broadcast, auto) {
          written[i] = at;
          if (r.err) failed.push_back(r.err.Message());
          broadcast();
        });
        if (r.err) break;
      }
      ch.Close();
    });
  }
  // The stream that took the budget gets its packet across but for the last byte.
  const size_t almost = start.size() + big.size() - 1;
  // A writer that fails ends the wait too, so that the test reports it instead of waiting.
  ASSERT_FALSE(b.Wait(Background(), [&](auto, auto) {
    return std::pair{std::ranges::count(written, almost) >= 1 || !failed.empty(), Error()};
  }));
  b.HoldLock([&](auto, auto) {
    EXPECT_TRUE(failed.empty()) << "a writer failed: " << failed.front();
    int held_back = 0;
    for (size_t w : written) held_back += w <= kWindow + start.size();
    EXPECT_EQ(held_back, kStreams - 1);
  });
  remote->Close();
  conn->Close();
  for (auto& ch : done) ch.Wait();
  served.Wait();
}

// A stream that never gets its first packet across is reset after the server's time-out.
TEST(SilentStream, IsResetAfterTheTimeOut) {
  const std::string start = Frame(NewCallStartPacket("s", "m", {}, false));
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {{"nothing", ""}, {"part of the start", start.substr(0, start.size() - 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = platform::sock::Pair().value();
    auto remote = yamux::Client(std::move(pair.first), NewYamuxConfig()).value();
    auto conn = NewMuxedConn(std::move(pair.second), false).value();
    ServerConfig config;
    config.first_packet_timeout = std::chrono::milliseconds(20);
    auto server = NewServer(EchoInvoker(), config);
    auto served = WaitCh::Make();
    base::task::Start([&, served] {
      server->AcceptMuxedConn(Background(), conn);
      served.Close();
    });
    auto s = remote->OpenStream(Background()).value();
    if (!c.sent.empty()) {
      ASSERT_FALSE(
          s->Write(std::span(reinterpret_cast<const uint8_t*>(c.sent.data()), c.sent.size())).err);
    }
    uint8_t buf[16];
    EXPECT_TRUE(errors::Is(s->Read(buf).err, yamux::ErrStreamReset()));
    remote->Close();
    conn->Close();
    served.Wait();
  }
}

// A frame that does not decode ends the served call; the stream's end that follows, and bytes
// after it, find the call's reading already over.
TEST(BadFrame, ThenMoreBytesAndTheEndOfTheStream) {
  // Two frames of 2 bytes each: 0xff 0xff is no record.
  const std::string sent("\x02\x00\x00\x00\xff\xff\x02\x00\x00\x00\xff\xff", 12);
  auto pair = platform::sock::Pair().value();
  auto remote = yamux::Client(std::move(pair.first), NewYamuxConfig()).value();
  auto conn = NewMuxedConn(std::move(pair.second), false).value();
  auto server = NewServer(EchoInvoker());
  auto served = WaitCh::Make();
  base::task::Start([&, served] {
    server->AcceptMuxedConn(Background(), conn);
    served.Close();
  });
  for (int i = 0; i < 20; i++) {
    auto s = remote->OpenStream(Background()).value();
    ASSERT_FALSE(
        s->Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size())).err);
    s->CloseWrite();
    uint8_t buf[64];
    while (!s->Read(buf).err) {
    }
    s->Close();
  }
  remote->Close();
  conn->Close();
  served.Wait();
}

}  // namespace
}  // namespace rpc::vrpc
