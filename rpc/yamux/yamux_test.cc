#include "rpc/yamux/yamux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"
#include "platform/sock/sock.h"

namespace rpc::yamux {
namespace {

using base::context::Background;
using base::context::Context;
using namespace std::chrono_literals;
namespace errors = base::errors;

struct Pair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

Config TestConfig() {
  Config c = DefaultConfig();
  c.enable_keep_alive = false;
  return c;
}

Pair MakePair(Config client_cfg = TestConfig(), Config server_cfg = TestConfig()) {
  auto conns = platform::sock::Pair();
  EXPECT_TRUE(conns);
  Pair p;
  p.client = Client(std::move(conns->first), client_cfg).value();
  p.server = Server(std::move(conns->second), server_cfg).value();
  return p;
}

std::string ReadN(Stream& s, size_t n) {
  std::string out(n, '\0');
  EXPECT_FALSE(base::conn::ReadFull(s, std::span(reinterpret_cast<uint8_t*>(out.data()), n)));
  return out;
}

base::conn::IoResult WriteStr(Stream& s, std::string_view v) {
  return s.Write(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

// A peer that speaks the protocol by hand over the other end of a socket pair.
struct RawPeer {
  std::unique_ptr<base::conn::Conn> conn;
  void Send(Header h, std::string_view payload = {}) {
    uint8_t hdr[kHeaderSize];
    h.Encode(hdr);
    ASSERT_FALSE(conn->Write(hdr).err);
    if (!payload.empty()) {
      ASSERT_FALSE(
          conn->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
              .err);
    }
  }
  Header Recv() {
    uint8_t hdr[kHeaderSize];
    EXPECT_FALSE(base::conn::ReadFull(*conn, hdr));
    return Header::Decode(hdr);
  }
  std::string RecvPayload(size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(base::conn::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(out.data()), n)));
    return out;
  }
};

std::pair<std::shared_ptr<Session>, RawPeer> SessionWithRawPeer(bool client) {
  auto conns = platform::sock::Pair();
  EXPECT_TRUE(conns);
  auto s = NewSession(std::move(conns->first), client, TestConfig()).value();
  return {s, RawPeer{std::move(conns->second)}};
}

// Frames up to and including the next go away; none when the connection ends first.
std::optional<Header> RecvUntilGoAway(RawPeer& peer) {
  for (;;) {
    uint8_t hdr[kHeaderSize];
    if (base::conn::ReadFull(*peer.conn, hdr)) return std::nullopt;
    const Header h = Header::Decode(hdr);
    if (h.type == FrameType::kGoAway) return h;
    if (h.type == FrameType::kData && h.length > 0) peer.RecvPayload(h.length);
  }
}

// What a test does to the writes of a GatedConn.
struct Gate {
  std::mutex mu;
  bool hold_all = false;      // hold every write until Release
  bool hold_go_away = false;  // hold the write that ends with a go away until Release
  base::wait::WaitCh release = base::wait::WaitCh::Make();
  base::wait::WaitCh held = base::wait::WaitCh::Make();  // closed once a write is held
  // A slow link: every 64 KiB written takes this long.
  std::chrono::milliseconds per_64k{0};

  void Release() {
    std::lock_guard lock(mu);
    hold_all = hold_go_away = false;
    release.Close();
  }
};

// A connection over a socket whose writes a Gate holds back or slows down.
class GatedConn final : public base::conn::Conn {
 public:
  GatedConn(std::unique_ptr<base::conn::Conn> c, std::shared_ptr<Gate> gate)
      : c_(std::move(c)), gate_(std::move(gate)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    base::wait::WaitCh release;
    {
      std::lock_guard lock(gate_->mu);
      const bool go_away =
          data.size() >= kHeaderSize &&
          Header::Decode(data.data() + data.size() - kHeaderSize).type == FrameType::kGoAway;
      if (gate_->hold_all || (gate_->hold_go_away && go_away)) {
        release = gate_->release;
        gate_->held.Close();
      }
    }
    if (!release.IsNull()) base::wait::Select({release.OnClosed(), closed_.OnClosed()});
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.Closed()) return {done, base::conn::ErrClosed()};
      const size_t n = std::min<size_t>(data.size() - done, 64 * 1024);
      if (gate_->per_64k.count() > 0) {
        base::timer::DeadlineCh slow(
            std::optional(std::chrono::steady_clock::now() + gate_->per_64k));
        base::wait::Select({slow.ch().OnClosed(), closed_.OnClosed()});
      }
      auto r = c_->Write(data.subspan(done, n));
      done += r.n;
      if (r.err) return {done, r.err};
    }
    return {done, nullptr};
  }
  Error Close() override {
    closed_.Close();
    return c_->Close();
  }
  std::optional<base::conn::Addr> LocalAddr() const override { return c_->LocalAddr(); }
  std::optional<base::conn::Addr> RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return c_->SetDeadline(t);
  }
  Error SetReadDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return c_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return c_->SetWriteDeadline(t);
  }

 private:
  std::unique_ptr<base::conn::Conn> c_;
  std::shared_ptr<Gate> gate_;
  const base::wait::WaitCh closed_ = base::wait::WaitCh::Make();
};

// A session over a GatedConn, in the given role, and a hand-written peer at the other end.
std::pair<std::shared_ptr<Session>, RawPeer> GatedSessionWithRawPeer(
    bool client, const std::shared_ptr<Gate>& gate, Config config = TestConfig()) {
  auto conns = platform::sock::Pair();
  EXPECT_TRUE(conns);
  auto s = NewSession(std::make_unique<GatedConn>(std::move(conns->first), gate), client, config)
               .value();
  return {s, RawPeer{std::move(conns->second)}};
}

// Waits until n writes wait for room in the session's outgoing buffer.
void AwaitWritesWaiting(const Session& s, size_t n) {
  while (s.WritesWaiting() != n) std::this_thread::yield();
}

TEST(YamuxHeader, EncodesBigEndianFields) {
  struct Case {
    Header h;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{.type = FrameType::kData, .flags = 0, .stream_id = 1, .length = 5},
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{.type = FrameType::kWindowUpdate,
        .flags = kFlagSyn,
        .stream_id = 0x01020304,
        .length = 0x00040000},
       {0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{.type = FrameType::kPing, .flags = kFlagAck, .stream_id = 0, .length = 0xDEADBEEF},
       {0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
      {{.type = FrameType::kGoAway, .flags = 0, .stream_id = 0, .length = 1},
       {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{.type = FrameType::kData, .flags = kFlagFin | kFlagRst, .stream_id = 2, .length = 0},
       {0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint8_t out[kHeaderSize];
    c.h.Encode(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kHeaderSize), c.bytes);
    Header back = Header::Decode(c.bytes.data());
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.flags, c.h.flags);
    EXPECT_EQ(back.stream_id, c.h.stream_id);
    EXPECT_EQ(back.length, c.h.length);
  }
}

TEST(Yamux, BothEndsOpenStreamsAndExchangeData) {
  Pair p = MakePair();
  for (auto [opener, acceptor] : {std::pair{p.client, p.server}, std::pair{p.server, p.client}}) {
    auto out = opener->OpenStream(Background()).value();
    auto in = acceptor->AcceptStream(Background()).value();
    EXPECT_EQ(out->StreamID(), in->StreamID());
    EXPECT_EQ(out->StreamID() % 2, opener == p.client ? 1u : 0u);
    EXPECT_FALSE(WriteStr(*out, "hello").err);
    EXPECT_EQ(ReadN(*in, 5), "hello");
    EXPECT_FALSE(WriteStr(*in, "world!").err);
    EXPECT_EQ(ReadN(*out, 6), "world!");
    // Half-close: the other end reads EOF and can still answer.
    EXPECT_FALSE(out->CloseWrite());
    uint8_t b[4];
    EXPECT_EQ(in->Read(b).err, base::conn::Eof());
    EXPECT_FALSE(WriteStr(*in, "bye").err);
    EXPECT_EQ(ReadN(*out, 3), "bye");
    EXPECT_EQ(WriteStr(*out, "x").err, ErrStreamClosed());
    in->Close();
    EXPECT_EQ(out->Read(b).err, base::conn::Eof());
    out->Close();
  }
}

TEST(Yamux, SpeaksTheWireProtocolToAHandWrittenPeer) {
  // This end is the server; the raw peer opens stream 1 as a client would.
  auto [session, peer] = SessionWithRawPeer(false);
  peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
  peer.Send({.type = FrameType::kData, .stream_id = 1, .length = 3}, "abc");
  auto s = session->AcceptStream(Background()).value();
  EXPECT_EQ(s->StreamID(), 1u);
  Header ack = peer.Recv();
  EXPECT_EQ(ack.type, FrameType::kWindowUpdate);
  EXPECT_EQ(ack.flags, kFlagAck);
  EXPECT_EQ(ack.stream_id, 1u);
  EXPECT_EQ(ack.length, 0u);
  EXPECT_EQ(ReadN(*s, 3), "abc");

  EXPECT_FALSE(WriteStr(*s, "xyz").err);
  Header data = peer.Recv();
  EXPECT_EQ(data.type, FrameType::kData);
  EXPECT_EQ(data.flags, 0);
  EXPECT_EQ(data.length, 3u);
  EXPECT_EQ(peer.RecvPayload(3), "xyz");

  // A ping is answered with the same opaque value.
  peer.Send({.type = FrameType::kPing, .flags = kFlagSyn, .length = 77});
  Header pong = peer.Recv();
  EXPECT_EQ(pong.type, FrameType::kPing);
  EXPECT_EQ(pong.flags, kFlagAck);
  EXPECT_EQ(pong.length, 77u);

  // FIN from the peer ends reads; closing here sends FIN.
  peer.Send({.type = FrameType::kData, .flags = kFlagFin, .stream_id = 1});
  uint8_t b[1];
  EXPECT_EQ(s->Read(b).err, base::conn::Eof());
  s->Close();
  Header fin = peer.Recv();
  EXPECT_EQ(fin.flags & kFlagFin, kFlagFin);
  EXPECT_EQ(fin.stream_id, 1u);

  // An outbound stream opens with SYN and an even id in the server role.
  auto out = session->OpenStream(Background()).value();
  Header syn = peer.Recv();
  EXPECT_EQ(syn.type, FrameType::kWindowUpdate);
  EXPECT_EQ(syn.flags, kFlagSyn);
  EXPECT_EQ(syn.stream_id, 2u);

  // A reset carries RST and the stream's error code.
  out->ResetWithError(9);
  Header rst = peer.Recv();
  EXPECT_EQ(rst.flags, kFlagRst);
  EXPECT_EQ(rst.stream_id, 2u);
  EXPECT_EQ(rst.length, 9u);
  session->Close();
}

TEST(Yamux, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<Header> frames;
    std::string payload;
  } cases[] = {
      {"bad version", {{.version = 1, .type = FrameType::kData, .stream_id = 1}}, ""},
      {"stream id of the wrong parity",
       {{.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 2}},
       ""},
      {"window overrun",
       {{.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1},
        {.type = FrameType::kData, .stream_id = 1, .length = kInitialStreamWindow + 1}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [session, peer] = SessionWithRawPeer(false);
    for (const auto& f : c.frames) peer.Send(f);
    Header h;
    do {
      h = peer.Recv();
    } while (h.type != FrameType::kGoAway);
    EXPECT_EQ(h.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    session->CloseChan().Wait();
    EXPECT_TRUE(session->IsClosed());
  }
}

TEST(Yamux, BacklogOverflowResetsTheNewStream) {
  Config cfg = TestConfig();
  cfg.accept_backlog = 2;
  auto conns = platform::sock::Pair();
  auto session = Server(std::move(conns->first), cfg).value();
  RawPeer peer{std::move(conns->second)};
  for (uint32_t id : {1u, 3u, 5u}) {
    peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = id});
  }
  Header rst = peer.Recv();
  EXPECT_EQ(rst.flags, kFlagRst);
  EXPECT_EQ(rst.stream_id, 5u);
  EXPECT_EQ(session->AcceptStream(Background()).value()->StreamID(), 1u);
  EXPECT_EQ(session->AcceptStream(Background()).value()->StreamID(), 3u);
  session->Close();
}

TEST(Yamux, FlowControlHoldsAFastWriterBack) {
  Pair p = MakePair();
  auto out = p.client->OpenStream(Background()).value();
  auto in = p.server->AcceptStream(Background()).value();
  std::atomic<size_t> written{0};
  auto done = base::wait::WaitCh::Make();
  const size_t total = 4 * kInitialStreamWindow;
  // Nothing is read yet: the writer stops once the initial window is used up, and its wait for
  // more window ends at the deadline.
  out->SetWriteDeadline(std::chrono::system_clock::now() + 100ms);
  auto write_all = [&] {
    std::vector<uint8_t> chunk(16 * 1024, 7);
    while (written < total) {
      auto r = out->Write(chunk);
      written += r.n;
      if (r.err) break;
    }
  };
  base::task::Start([&, done] {
    write_all();
    done.Close();
  });
  done.Wait();
  EXPECT_EQ(written.load(), kInitialStreamWindow);
  out->SetWriteDeadline(std::nullopt);
  // Reading makes room again.
  auto done2 = base::wait::WaitCh::Make();
  base::task::Start([&, done2] {
    write_all();
    done2.Close();
  });
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto r = in->Read(buf);
    ASSERT_FALSE(r.err);
    got += r.n;
  }
  done2.Wait();
  EXPECT_EQ(written.load(), total);
  EXPECT_LE(p.server->WindowGrowthInUse(), TestConfig().max_session_window_growth);
}

TEST(Yamux, ResetReachesTheOtherEndAsStreamReset) {
  Pair p = MakePair();
  auto out = p.client->OpenStream(Background()).value();
  auto in = p.server->AcceptStream(Background()).value();
  auto read_err = base::wait::WaitCh::Make();
  Error err;
  base::task::Start([&, read_err] {
    uint8_t b[8];
    err = in->Read(b).err;
    read_err.Close();
  });
  out->Reset();
  read_err.Wait();
  EXPECT_TRUE(errors::Is(err, ErrStreamReset()));
  EXPECT_TRUE(errors::As<StreamError>(err)->remote());
  EXPECT_TRUE(errors::Is(WriteStr(*in, "x").err, ErrStreamReset()));
  EXPECT_TRUE(errors::Is(WriteStr(*out, "x").err, ErrStreamReset()));
}

TEST(Yamux, GoAwayPingAndClose) {
  Pair p = MakePair();
  auto rtt = p.client->Ping(Background());
  ASSERT_TRUE(rtt);
  EXPECT_GT(rtt->count(), 0);

  ASSERT_FALSE(p.server->GoAway());
  // The go away arrives after the ping's answer, so a second ping orders the two.
  ASSERT_TRUE(p.server->Ping(Background()));
  ASSERT_TRUE(p.client->Ping(Background()));
  EXPECT_EQ(p.client->OpenStream(Background()).error(), ErrRemoteGoAway());

  auto s = p.server->OpenStream(Background()).value();
  auto in = p.client->AcceptStream(Background()).value();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(p.client->AcceptStream(ctx).error(), base::context::Canceled());
  p.client->Close();
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_EQ(p.client->AcceptStream(Background()).error(), ErrSessionShutdown());
  uint8_t b[1];
  EXPECT_EQ(in->Read(b).err, ErrSessionShutdown());
  // The remote end sees its connection end.
  p.server->CloseChan().Wait();
  EXPECT_EQ(s->Read(b).err, ErrSessionShutdown());
}

TEST(Yamux, ReadDeadline) {
  Pair p = MakePair();
  auto out = p.client->OpenStream(Background()).value();
  out->SetReadDeadline(std::chrono::system_clock::now() - 1s);
  uint8_t b[1];
  EXPECT_EQ(out->Read(b).err, base::conn::ErrTimeout());
  out->SetReadDeadline(std::chrono::system_clock::now() + 20ms);
  EXPECT_EQ(out->Read(b).err, base::conn::ErrTimeout());
}

TEST(Yamux, ManyConcurrentStreams) {
  Pair p = MakePair();
  constexpr int kStreams = 64;
  base::task::Start([server = p.server] {
    for (;;) {
      auto s = server->AcceptStream(Background());
      if (!s) return;
      base::task::Start([s = *s] {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto r = s->Read(buf);
          if (r.n) s->Write(std::span(buf.data(), r.n));
          if (r.err) break;
        }
        s->Close();
      });
    }
  });
  std::atomic<int> ok{0};
  std::vector<base::wait::WaitCh> done;
  for (int i = 0; i < kStreams; ++i) {
    done.push_back(base::wait::WaitCh::Make());
    base::task::Start([&, i, ch = done.back()] {
      auto s = p.client->OpenStream(Background()).value();
      std::string msg(1000 + i * 100, static_cast<char>('a' + i % 26));
      WriteStr(*s, msg);
      s->CloseWrite();
      if (ReadN(*s, msg.size()) == msg) ++ok;
      s->Close();
      ch.Close();
    });
  }
  for (auto& ch : done) ch.Wait();
  EXPECT_EQ(ok.load(), kStreams);
}

// A protocol error while another task is writing: the go away still goes out, and it is the last
// frame the remote sees before the connection ends.
TEST(Yamux, GoAwayOnAProtocolErrorIsWrittenAndLast) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [session, peer] = SessionWithRawPeer(false);
    peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
    auto s = session->AcceptStream(Background()).value();
    auto writer_done = base::wait::WaitCh::Make();
    base::task::Start([s, writer_done] {
      const std::string chunk(16 * 1024, 'w');
      while (!WriteStr(*s, chunk).err) {
      }
      writer_done.Close();
    });
    int data_frames = 0;
    bool sent_duplicate = false;
    Header h;
    for (;;) {
      h = peer.Recv();
      if (h.type == FrameType::kGoAway) break;
      if (h.type == FrameType::kData && h.length > 0) {
        peer.RecvPayload(h.length);
        if (sent_duplicate) continue;  // the session is going; only read what it still sends
        peer.Send({.type = FrameType::kWindowUpdate, .stream_id = 1, .length = h.length});
        if (++data_frames == 4) {
          sent_duplicate = true;
          peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
        }
      }
    }
    EXPECT_EQ(h.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    uint8_t after[kHeaderSize];
    EXPECT_EQ(base::conn::ReadFull(*peer.conn, after), base::conn::Eof());
    writer_done.Wait();
  }
}

// The go away after a protocol error is written before the connection closes, also when the
// session is closed while it is being written (as a server closes once its accept loop returns).
TEST(Yamux, GoAwayAfterAProtocolErrorOutlivesAClose) {
  auto gate = std::make_shared<Gate>();
  gate->hold_go_away = true;
  auto [session, peer] = GatedSessionWithRawPeer(false, gate);
  peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
  peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
  gate->held.Wait();
  EXPECT_FALSE(session->Close());
  gate->Release();
  auto h = RecvUntilGoAway(peer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
  uint8_t after[kHeaderSize];
  EXPECT_EQ(base::conn::ReadFull(*peer.conn, after), base::conn::Eof());
}

// Writes that find the outgoing buffer full are served in the order they came, however many wait:
// none passes another, and a stream that keeps writing queues behind those already waiting.
TEST(Yamux, WritesWaitingForRoomAreServedInTurn) {
  constexpr int kWriters = 16;
  constexpr size_t kFill = 2 * 1024 * 1024;
  auto gate = std::make_shared<Gate>();
  auto [session, peer] = GatedSessionWithRawPeer(true, gate);
  auto blocker = session->OpenStream(Background()).value();
  auto filler = session->OpenStream(Background()).value();
  std::vector<std::shared_ptr<Stream>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(session->OpenStream(Background()).value());
  // The filler may send all it has without waiting for its reader.
  peer.Send({.type = FrameType::kWindowUpdate, .stream_id = filler->StreamID(), .length = kFill});
  {
    std::lock_guard lock(gate->mu);
    gate->hold_all = true;
  }
  std::vector<base::wait::WaitCh> done;
  auto start = [&](std::function<void()> fn) {
    done.push_back(base::wait::WaitCh::Make());
    base::task::Start([fn = std::move(fn), ch = done.back()] {
      fn();
      ch.Close();
    });
  };
  // The blocker's write holds the connection; the filler fills the outgoing buffer behind it.
  start([&] { EXPECT_FALSE(WriteStr(*blocker, "b").err); });
  gate->held.Wait();
  start([&] {
    auto r = filler->Write(std::vector<uint8_t>(kFill, 'f'));
    EXPECT_FALSE(r.err);
  });
  AwaitWritesWaiting(*session, 1);
  for (int i = 0; i < kWriters; ++i) {
    start([&, i] { EXPECT_FALSE(WriteStr(*writers[i], fmt::format("w{:02}", i)).err); });
    AwaitWritesWaiting(*session, i + 2);
  }
  gate->Release();
  std::vector<int> order;
  size_t filled = 0;
  while (order.size() < kWriters || filled < kFill) {
    const Header h = peer.Recv();
    if (h.type != FrameType::kData || h.length == 0) continue;
    const std::string payload = peer.RecvPayload(h.length);
    if (h.stream_id == filler->StreamID()) {
      filled += payload.size();
    } else if (h.stream_id != blocker->StreamID()) {
      order.push_back(std::stoi(payload.substr(1)));
    }
  }
  for (auto& ch : done) ch.Wait();
  std::vector<int> want(kWriters);
  for (int i = 0; i < kWriters; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

// A connection that is slow but keeps moving never times a writer out, however long its turn
// takes to come: the write timeout measures a connection that moves nothing.
TEST(Yamux, ABusyConnectionThatMovesNeverTimesOutAWriter) {
  constexpr int kStreams = 16;
  constexpr size_t kEach = 256 * 1024;
  auto gate = std::make_shared<Gate>();
  // The streams queue 4 MiB. A full outgoing buffer (1 MiB) takes 320 ms to write, longer than the
  // write timeout, and writes wait for it while the next fills; but the connection moves every
  // 20 ms.
  gate->per_64k = 20ms;
  Config cfg = TestConfig();
  cfg.connection_write_timeout = 250ms;
  auto conns = platform::sock::Pair();
  ASSERT_TRUE(conns);
  auto client = Client(std::make_unique<GatedConn>(std::move(conns->first), gate), cfg).value();
  auto server = Server(std::move(conns->second), TestConfig()).value();
  std::atomic<size_t> received{0};
  auto served = base::wait::WaitCh::Make();
  base::task::Start([server, &received, served] {
    std::vector<base::wait::WaitCh> readers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = server->AcceptStream(Background());
      if (!s) break;
      readers.push_back(base::wait::WaitCh::Make());
      base::task::Start([s = *s, &received, ch = readers.back()] {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          auto r = s->Read(buf);
          received += r.n;
          if (r.err) break;
        }
        ch.Close();
      });
    }
    for (auto& ch : readers) ch.Wait();
    served.Close();
  });
  std::vector<base::wait::WaitCh> done;
  std::vector<std::string> errs(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    done.push_back(base::wait::WaitCh::Make());
    base::task::Start([&, i, ch = done.back()] {
      auto s = client->OpenStream(Background()).value();
      auto r = s->Write(std::vector<uint8_t>(kEach, static_cast<uint8_t>(i)));
      if (r.err) errs[i] = r.err.Message();
      s->Close();
      ch.Close();
    });
  }
  for (auto& ch : done) ch.Wait();
  served.Wait();
  EXPECT_EQ(errs, std::vector<std::string>(kStreams));
  EXPECT_EQ(received.load(), kStreams * kEach);
  client->Close();
  server->Close();
}

// A remote that pings without reading the answers: the answers beyond the backlog are dropped and
// the receive task goes on, so a stream opened after the flood still arrives.
TEST(Yamux, PingFloodFromAPeerThatDoesNotRead) {
  auto [session, peer] = SessionWithRawPeer(false);
  std::string flood;
  for (uint32_t i = 0; i < 200'000; ++i) {
    uint8_t hdr[kHeaderSize];
    Header{.type = FrameType::kPing, .flags = kFlagSyn, .length = i}.Encode(hdr);
    flood.append(reinterpret_cast<const char*>(hdr), kHeaderSize);
  }
  ASSERT_FALSE(
      peer.conn->Write(std::span(reinterpret_cast<const uint8_t*>(flood.data()), flood.size()))
          .err);
  peer.Send({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1});
  EXPECT_EQ(session->AcceptStream(Background()).value()->StreamID(), 1u);
  session->Close();
}

// What a receiver (SetReceiver) was given.
struct Received {
  std::mutex mu;
  std::string data;
  int ends = 0;
  Error end;
  base::wait::WaitCh ended = base::wait::WaitCh::Make();

  void Set(Stream& s) {
    s.SetReceiver(
        [this](std::span<const uint8_t> d) {
          std::lock_guard lock(mu);
          data.append(reinterpret_cast<const char*>(d.data()), d.size());
        },
        [this](Error err) {
          {
            std::lock_guard lock(mu);
            ++ends;
            end = std::move(err);
          }
          ended.Close();
        });
  }
};

// Streams handed to a stream handler deliver their data to the receiver on the receive task, and
// its end once, with the reason reading ended, whichever end ends it. A stream that waited for
// AcceptStream before the handler came is handed over too.
TEST(Yamux, StreamHandlerReceivesDataAndOneEnd) {
  struct Case {
    const char* name;
    std::function<void(Pair&, Stream& client, Stream& server)> end;
    Error want;
  };
  const std::vector<Case> cases = {
      {"remote FIN", [](Pair&, Stream& c, Stream&) { c.CloseWrite(); }, base::conn::Eof()},
      {"remote reset", [](Pair&, Stream& c, Stream&) { c.Reset(); }, ErrStreamReset()},
      {"local close read", [](Pair&, Stream&, Stream& s) { s.CloseRead(); }, ErrStreamClosed()},
      {"local reset", [](Pair&, Stream&, Stream& s) { s.Reset(); }, ErrStreamReset()},
      {"session closed", [](Pair& p, Stream&, Stream&) { p.server->Close(); },
       ErrSessionShutdown()},
  };
  for (bool waited : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, waited {}", c.name, waited));
      Pair p = MakePair();
      auto handed = base::chan::Chan<std::shared_ptr<Stream>>::Make(8);
      auto received = std::make_shared<Received>();
      auto serve = [&] {
        p.server->ServeStreams([handed, received](std::shared_ptr<Stream> s) {
          received->Set(*s);
          handed.TrySend(s);
        });
      };
      if (!waited) serve();
      auto cs = p.client->OpenStream(Background()).value();
      ASSERT_FALSE(WriteStr(*cs, "hello ").err);
      if (waited) {
        while (p.server->NumStreams() == 0) std::this_thread::yield();
        serve();
      }
      auto ss = handed.Recv(Background()).value().value();
      ASSERT_FALSE(WriteStr(*cs, "world").err);
      // The answer also acknowledges the stream.
      ASSERT_FALSE(WriteStr(*ss, "ok").err);
      EXPECT_EQ(ReadN(*cs, 2), "ok");
      for (;;) {
        std::lock_guard lock(received->mu);
        if (received->data.size() >= 11) break;
      }
      c.end(p, *cs, *ss);
      received->ended.Wait();
      std::lock_guard lock(received->mu);
      EXPECT_EQ(received->data, "hello world");
      EXPECT_EQ(received->ends, 1);
      EXPECT_TRUE(errors::Is(received->end, c.want)) << received->end.Message();
    }
  }
}

// A stream handed to a handler is acknowledged by its first frame (no frame of its own), and a
// receiver that closes its stream from within its data function gets its end after it returns;
// the FIN it queued there still reaches the remote.
TEST(Yamux, HandedStreamAcksWithItsFirstFrameAndClosesFromItsReceiver) {
  auto [session, peer] = SessionWithRawPeer(false);
  auto received = std::make_shared<Received>();
  session->ServeStreams([received](std::shared_ptr<Stream> s) {
    s->SetReceiver(
        [s, received](std::span<const uint8_t> d) {
          {
            std::lock_guard lock(received->mu);
            received->data.append(reinterpret_cast<const char*>(d.data()), d.size());
          }
          s->Close();
          std::lock_guard lock(received->mu);
          EXPECT_EQ(received->ends, 0);  // not while this function runs
        },
        [received](Error err) {
          {
            std::lock_guard lock(received->mu);
            ++received->ends;
            received->end = err;
          }
          received->ended.Close();
        });
  });
  peer.Send({.type = FrameType::kData, .flags = kFlagSyn, .stream_id = 1, .length = 4}, "ping");
  received->ended.Wait();
  const Header h = peer.Recv();
  EXPECT_EQ(h.stream_id, 1u);
  EXPECT_EQ(h.type, FrameType::kWindowUpdate);
  EXPECT_EQ(h.flags, kFlagAck | kFlagFin);
  std::lock_guard lock(received->mu);
  EXPECT_EQ(received->data, "ping");
  EXPECT_EQ(received->ends, 1);
  EXPECT_EQ(received->end, ErrStreamClosed());
  session->Close();
}

// A stream opened to be written at once announces itself with its first frame.
TEST(Yamux, StreamOpenedWithItsFirstFrame) {
  auto [session, peer] = SessionWithRawPeer(true);
  auto s = session->OpenStreamWithFirstFrame(Background()).value();
  ASSERT_FALSE(WriteStr(*s, "hi").err);
  const Header h = peer.Recv();
  EXPECT_EQ(h.type, FrameType::kData);
  EXPECT_EQ(h.flags, kFlagSyn);
  EXPECT_EQ(h.stream_id, s->StreamID());
  EXPECT_EQ(peer.RecvPayload(h.length), "hi");
  EXPECT_EQ(session->NumStreams(), 1u);
  session->Close();
}

// Ends of a receiver racing each other and the data, in random order from several tasks: the
// receiver gets a prefix of what was written, in order, and one end, whose reason is one of the
// ends that raced.
TEST(Yamux, ReceiverEndsRacingGiveOneEndAndAPrefix) {
  struct Ender {
    Error want;
    std::function<void(Pair&, Stream& client, Stream& server)> run;
  };
  const std::vector<Ender> enders = {
      {base::conn::Eof(), [](Pair&, Stream& c, Stream&) { c.CloseWrite(); }},
      {ErrStreamReset(), [](Pair&, Stream& c, Stream&) { c.Reset(); }},
      {ErrStreamClosed(), [](Pair&, Stream&, Stream& s) { s.CloseRead(); }},
      {ErrStreamReset(), [](Pair&, Stream&, Stream& s) { s.Reset(); }},
      {ErrSessionShutdown(), [](Pair& p, Stream&, Stream&) { p.server->Close(); }},
  };
  std::mt19937 rng(0xfeed);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Pair p = MakePair();
    auto handed = base::chan::Chan<std::shared_ptr<Stream>>::Make(1);
    auto received = std::make_shared<Received>();
    p.server->ServeStreams([handed, received](std::shared_ptr<Stream> s) {
      received->Set(*s);
      handed.TrySend(s);
    });
    auto cs = p.client->OpenStreamWithFirstFrame(Background()).value();
    std::string sent;
    ASSERT_FALSE(WriteStr(*cs, "0").err);
    sent += "0";
    auto ss = handed.Recv(Background()).value().value();
    const size_t a = rng() % enders.size(), b = rng() % enders.size();
    std::vector<base::wait::WaitCh> done;
    for (size_t e : {a, b}) {
      done.push_back(base::wait::WaitCh::Make());
      base::task::Start([&, e, ch = done.back()] {
        enders[e].run(p, *cs, *ss);
        ch.Close();
      });
    }
    // Data races the ends; what is written after an end may or may not arrive.
    for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
      const std::string chunk(1 + rng() % 3000, static_cast<char>('a' + i));
      // A write that fails may have handed its bytes to the connection all the same.
      sent += chunk;
      if (WriteStr(*cs, chunk).err) break;
    }
    for (auto& ch : done) ch.Wait();
    received->ended.Wait();
    std::lock_guard lock(received->mu);
    EXPECT_EQ(received->ends, 1);
    EXPECT_EQ(sent.substr(0, received->data.size()), received->data);
    EXPECT_TRUE(errors::Is(received->end, enders[a].want) || errors::Is(received->end, enders[b].want))
        << received->end.Message() << " from " << a << ", " << b;
  }
}

// A remote that opens streams without reading while the stream handler refuses each one: the
// resets wait for room in the outgoing buffer, and the receive task with them, instead of piling
// up without bound.
TEST(Yamux, ResetsFromAStreamHandlerWaitForRoom) {
  auto [session, peer] = SessionWithRawPeer(false);
  session->ServeStreams([](std::shared_ptr<Stream> s) { s->Reset(); });
  std::string flood;
  for (uint32_t id = 1; id < 2 * 400'000; id += 2) {
    uint8_t hdr[kHeaderSize];
    Header{.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = id}.Encode(hdr);
    flood.append(reinterpret_cast<const char*>(hdr), kHeaderSize);
  }
  auto written = base::wait::WaitCh::Make();
  base::task::Start([&, written] {
    peer.conn->Write(std::span(reinterpret_cast<const uint8_t*>(flood.data()), flood.size()));
    written.Close();
  });
  while (!written.Closed() && session->WritesWaiting() == 0) std::this_thread::yield();
  EXPECT_EQ(session->WritesWaiting(), 1u);
  session->Close();
  peer.conn->Close();
  written.Wait();
}

}  // namespace
}  // namespace rpc::yamux
