// Calls under pressure from a peer that does not play along: one that stops reading, that holds
// streams open without a word, that sends huge packets slowly, or that opens too many streams.
#include <gtest/gtest.h>

#include <atomic>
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

// Counts the writes that reach a stream, so a test knows when one is bound to wait.
class CountingStream final : public base::conn::ReadWriteCloser {
 public:
  CountingStream(std::shared_ptr<base::conn::ReadWriteCloser> s, util::broadcast::Broadcast& b,
                 int& writes)
      : s_(std::move(s)), b_(b), writes_(writes) {}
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

}  // namespace
}  // namespace rpc::vrpc
