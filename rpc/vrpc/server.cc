#include "rpc/vrpc/server.h"

#include <atomic>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "base/timer/timer.h"
#include "rpc/vrpc/call.h"
#include "rpc/vrpc/local_link.h"
#include "rpc/vrpc/rwc_conn.h"
#include "util/broadcast/broadcast.h"

namespace rpc::vrpc {

namespace errors = base::errors;
namespace context = base::context;

Error TranslateReset(Error err) {
  if (!err || !errors::Is(err, yamux::ErrStreamReset())) return err;
  if (err == yamux::ErrStreamReset() ||
      dynamic_cast<const yamux::StreamError*>(err.value()) != nullptr) {
    return ErrStreamReset();
  }
  return errors::Make<ConnResetError>(std::move(err));
}

namespace {

// Set on the contexts of served calls: true for calls through NewServerPipe, false for calls of a
// multiplexed connection. The first mark wins, so a call relayed from a connection into a pipe
// stays remote.
const context::Key<bool> kInProcessCall("in-process-call");

context::Context MarkCall(const context::Context& ctx, bool in_process) {
  if (ctx.Value(kInProcessCall)) return ctx;
  return context::WithValue(ctx, kInProcessCall, in_process);
}

class YamuxStream final : public MuxedStream, public CreditedStream {
 public:
  explicit YamuxStream(std::shared_ptr<yamux::Stream> s) : s_(std::move(s)) {}
  void HoldCredit() override { s_->HoldCredit(); }
  void StopWaiting() override { s_->StopWaiting(); }
  void GrantCredit(size_t n) override {
    while (n > 0) {
      const auto part = static_cast<uint32_t>(std::min<size_t>(n, 0x7FFFFFFF));
      s_->GrantCredit(part);
      n -= part;
    }
  }
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    auto r = s_->Read(buf);
    r.err = TranslateReset(std::move(r.err));
    return r;
  }
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    auto r = s_->Write(data);
    r.err = TranslateReset(std::move(r.err));
    return r;
  }
  Error Close() override { return s_->Close(); }
  Error CloseRead() override { return s_->CloseRead(); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Reset() override { return s_->ResetWithError(0); }
  std::optional<base::conn::Addr> LocalAddr() const override { return s_->LocalAddr(); }
  std::optional<base::conn::Addr> RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return s_->SetDeadline(t);
  }
  Error SetReadDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return s_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return s_->SetWriteDeadline(t);
  }
  yamux::Stream& stream() { return *s_; }

 private:
  std::shared_ptr<yamux::Stream> s_;
};

class YamuxConn final : public MuxedConn {
 public:
  explicit YamuxConn(std::shared_ptr<yamux::Session> s) : s_(std::move(s)) {}
  ~YamuxConn() override { s_->Close(); }
  Result<std::shared_ptr<MuxedStream>> AcceptStream(const context::Context& ctx) override {
    auto s = s_->AcceptStream(ctx);
    if (!s) return errors::Fail(s.error());
    return std::make_shared<YamuxStream>(*s);
  }
  Result<std::shared_ptr<MuxedStream>> OpenStream(const context::Context& ctx) override {
    auto s = s_->OpenStream(ctx);
    if (!s) return errors::Fail(s.error());
    return std::make_shared<YamuxStream>(*s);
  }
  Error Close() override { return s_->Close(); }
  bool IsClosed() override { return s_->IsClosed(); }
  yamux::Session& session() { return *s_; }
  // OpenStream for a call, which writes its start at once: the SYN goes with it.
  Result<std::shared_ptr<MuxedStream>> OpenCallStream(const context::Context& ctx) {
    auto s = s_->OpenStreamWithFirstFrame(ctx);
    if (!s) return errors::Fail(s.error());
    return std::make_shared<YamuxStream>(*s);
  }

 private:
  std::shared_ptr<yamux::Session> s_;
};

// A connection that shares an RwcConn with whoever made it.
class SharedConn final : public base::conn::Conn {
 public:
  explicit SharedConn(std::shared_ptr<base::conn::Conn> c) : c_(std::move(c)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::conn::IoResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  Error Close() override { return c_->Close(); }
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
  std::shared_ptr<base::conn::Conn> c_;
};

// A read pump that no task runs: the multiplexer's receive task hands it the stream's bytes
// (yamux::Stream::SetReceiver), and it hands on frames and the end as ReadPump does.
struct FedPump {
  PendingPump p;
  bool done = false;  // the close handler ran

  static void Attach(YamuxStream& s, PendingPump p) {
    auto pump = std::make_shared<FedPump>(FedPump{std::move(p)});
    // The receiver holds the pump, and with it the call end, until the stream's reading ends.
    s.stream().SetReceiver([pump](std::span<const uint8_t> d) { pump->Data(d); },
                           [pump](Error err) { pump->End(TranslateReset(std::move(err))); });
  }
  void Data(std::span<const uint8_t> d) {
    // A bad frame ends the reading; later bytes are dropped.
    if (done) return;
    if (Error err = p.rw->Feed(d, p.data)) Finish(err);
  }
  void End(Error err) {
    // After a bad frame the pump is already finished (and has let go of its framer) when the
    // stream's end comes.
    if (done) return;
    Finish(p.rw->FeedEnd(std::move(err)));
  }
  void Finish(Error err) {
    if (done) return;
    done = true;
    if (p.close) p.close(std::move(err));
    p = {};
  }
};

// Hands the stream's pump to the caller (see PumpHere), to the multiplexer's receive task, or to
// a read task of its own, and returns its framer as the call's writer.
std::shared_ptr<PacketWriter> StartReadPump(std::shared_ptr<base::conn::ReadWriteCloser> rwc,
                                            DataHandler data, CloseHandler close,
                                            std::shared_ptr<ReadBudget> budget = nullptr) {
  auto* ys = dynamic_cast<YamuxStream*>(rwc.get());
  auto rw = std::make_shared<PacketReadWriter>(std::move(rwc), std::move(budget));
  PendingPump p{rw, std::move(data), std::move(close)};
  if (PumpHere::Offer(p)) return rw;
  if (ys) {
    FedPump::Attach(*ys, std::move(p));
  } else {
    base::task::Start([p = std::move(p)] { p.rw->ReadPump(p.data, p.close); });
  }
  return rw;
}

}  // namespace

yamux::Config NewYamuxConfig() {
  static const yamux::Config defaults = [] {
    yamux::Config c = yamux::DefaultConfig();
    c.accept_backlog = 512;
    c.ping_backlog = 32;
    c.enable_keep_alive = false;
    c.keep_alive_interval = std::chrono::seconds(30);
    c.measure_rtt_interval = std::chrono::seconds(30);
    c.connection_write_timeout = std::chrono::seconds(10);
    c.max_incoming_streams = 4294967295u;
    c.initial_stream_window_size = 256 * 1024;
    c.max_stream_window_size = 16 * 1024 * 1024;
    c.logger.reset();
    c.read_buf_size = 0;
    c.write_coalesce_delay = std::chrono::microseconds(100);
    c.max_message_size = 65536;
    return c;
  }();
  return defaults;
}

Result<std::shared_ptr<MuxedConn>> NewMuxedConn(std::unique_ptr<base::conn::Conn> conn,
                                                bool outbound,
                                                std::optional<yamux::Config> config) {
  auto s = yamux::NewSession(std::move(conn), outbound, config ? *config : NewYamuxConfig());
  if (!s) return errors::Fail(s.error());
  return std::make_shared<YamuxConn>(*s);
}

Result<std::shared_ptr<MuxedConn>> NewMuxedConnWithRwc(
    const context::Context& ctx, std::shared_ptr<base::conn::ReadWriteCloser> rwc, bool outbound,
    std::optional<yamux::Config> config) {
  auto conn = RwcConn::New(ctx, std::move(rwc), std::nullopt, std::nullopt, 10);
  return NewMuxedConn(std::make_unique<SharedConn>(std::move(conn)), outbound, std::move(config));
}

void Server::HandleStream(const context::Context& ctx,
                          std::shared_ptr<base::conn::ReadWriteCloser> rwc) {
  auto [sctx, cancel] = context::WithCancel(ctx);
  auto rw = std::make_shared<PacketReadWriter>(std::move(rwc));
  auto call = ServerRPC::New(sctx, invoker_, rw);
  rw->ReadPump([&call](std::span<const uint8_t> d) { return call->HandlePacketData(d); },
               [&call](Error err) { call->HandleStreamClose(std::move(err)); });
  cancel();
}

void Server::ServeMuxedStream(const context::Context& ctx, const std::shared_ptr<Invoker>& invoker,
                              std::chrono::milliseconds first_packet_timeout,
                              std::shared_ptr<MuxedStream> s, std::shared_ptr<ReadBudget> budget) {
  auto [sctx, cancel] = context::WithCancel(MarkCall(ctx, false));
  auto rw = std::make_shared<PacketReadWriter>(s, std::move(budget));
  auto call = ServerRPC::New(sctx, invoker, rw);
  // A stream that stays silent is reset; its first packet, whole, stops the clock.
  base::timer::Timer silent = base::timer::AfterFunc(first_packet_timeout, [s] { s->Reset(); });
  bool first = true;
  rw->ReadPump(
      [&](std::span<const uint8_t> d) {
        if (first) {
          first = false;
          silent.Stop();
        }
        return call->HandlePacketData(d);
      },
      [&call](Error err) { call->HandleStreamClose(std::move(err)); });
  silent.Stop();
  cancel();
}

namespace {

// Streams of one connection being served; shared with what serves them, which may outlive the
// accepting.
struct ServedStreams {
  std::mutex mu;
  size_t n = 0;  // guarded by mu

  bool TakeSlot(size_t max) {
    std::lock_guard lock(mu);
    if (n >= max) return false;
    ++n;
    return true;
  }
  void GiveSlot(const std::function<void()>& slot_freed) {
    {
      std::lock_guard lock(mu);
      --n;
    }
    if (slot_freed) slot_freed();
  }
};

}  // namespace

Error Server::AcceptMuxedConn(const context::Context& ctx, const std::shared_ptr<MuxedConn>& mc) {
  auto served = std::make_shared<ServedStreams>();
  auto budget = std::make_shared<ReadBudget>(config_.read_budget);
  if (auto* yc = dynamic_cast<YamuxConn*>(mc.get())) {
    if (ctx.IsDone()) return context::Canceled();
    if (mc->IsClosed()) return base::conn::Eof();
    yamux::Session& session = yc->session();
    // The handler holds nothing of the connection, which it would keep from closing.
    session.ServeStreams([invoker = invoker_, config = config_, ctx, served,
                          budget](std::shared_ptr<yamux::Stream> ys) {
      auto s = std::make_shared<YamuxStream>(ys);
      if (!served->TakeSlot(config.max_served_streams)) {
        // Refused at once, so that the caller learns it now rather than at its own time-out.
        s->Reset();
        return;
      }
      // Served as ServeMuxedStream serves a stream, with the frames handed in by the receive
      // task: the call end starts the handler on a task of its own, and no task reads the stream.
      auto [sctx, cancel] = context::WithCancel(MarkCall(ctx, false));
      auto rw = std::make_shared<PacketReadWriter>(s, budget);
      auto call = ServerRPC::New(sctx, invoker, rw);
      // A stream that stays silent is reset; its first packet, whole, stops the clock.
      struct Silent {
        base::timer::Timer timer;
        std::atomic<bool> stopped{false};
        void Stop() {
          if (!stopped.exchange(true)) timer.Stop();
        }
      };
      auto silent = std::make_shared<Silent>();
      silent->timer = base::timer::AfterFunc(config.first_packet_timeout, [s] { s->Reset(); });
      DataHandler data = [call, silent](std::span<const uint8_t> frame) {
        silent->Stop();
        return call->HandlePacketData(frame);
      };
      CloseHandler close = [call, silent, cancel, served,
                            slot_freed = config.slot_freed](Error err) {
        silent->Stop();
        call->HandleStreamClose(std::move(err));
        cancel();
        served->GiveSlot(slot_freed);
      };
      FedPump::Attach(*s, PendingPump{rw, std::move(data), std::move(close)});
    });
    // Until the context ends or the connection closes; later streams wait for AcceptStream.
    base::wait::Select({ctx.OnDone(), session.CloseChan().OnClosed()});
    session.ServeStreams(nullptr);
    if (ctx.IsDone()) return context::Canceled();
    return base::conn::Eof();
  }
  for (;;) {
    if (ctx.IsDone()) return context::Canceled();
    if (mc->IsClosed()) return base::conn::Eof();
    auto s = mc->AcceptStream(ctx);
    if (!s) {
      if (s.error() == yamux::ErrSessionShutdown()) return base::conn::Eof();
      if (ctx.IsDone()) return context::Canceled();
      return s.error();
    }
    if (!served->TakeSlot(config_.max_served_streams)) {
      // Refused at once, so that the caller learns it now rather than at its own time-out.
      (*s)->Reset();
      continue;
    }
    // The task may outlive the server: it holds what it needs itself.
    base::task::Start([invoker = invoker_, timeout = config_.first_packet_timeout,
                       slot_freed = config_.slot_freed, ctx, s = *s, served, budget] {
      ServeMuxedStream(ctx, invoker, timeout, s, budget);
      served->GiveSlot(slot_freed);
    });
  }
}

bool IsInProcessCall(const context::Context& ctx) {
  const bool* mark = ctx.Value(kInProcessCall);
  return mark && *mark;
}

OpenStreamFunc NewOpenStreamWithMuxedConn(std::shared_ptr<MuxedConn> mc) {
  auto budget = std::make_shared<ReadBudget>(kDefaultReadBudget);
  return [mc, budget](const context::Context& ctx, DataHandler data,
                      CloseHandler close) -> Result<std::shared_ptr<PacketWriter>> {
    auto* yc = dynamic_cast<YamuxConn*>(mc.get());
    auto s = yc ? yc->OpenCallStream(ctx) : mc->OpenStream(ctx);
    if (!s) {
      if (s.error() == base::conn::ErrTimeout() && ctx.IsDone()) {
        return errors::Fail(context::Canceled());
      }
      return errors::Fail(s.error());
    }
    return StartReadPump(*s, std::move(data), std::move(close), budget);
  };
}

OpenStreamFunc NewServerPipe(std::shared_ptr<Server> server) {
  // The server's end is served as HandleStream serves a stream, under a context derived from
  // the caller's, which ends when its reading ends. The link hands each packet over on the
  // task that writes it, so neither end needs a reading task.
  return [server](const context::Context& ctx, DataHandler data,
                  CloseHandler close) -> Result<std::shared_ptr<PacketWriter>> {
    auto [a, b] = NewLocalLink();
    auto [sctx, cancel] = context::WithCancel(MarkCall(ctx, true));
    auto call = ServerRPC::New(sctx, server->GetInvoker(), a);
    a->SetHandlers([call](std::span<const uint8_t> d) { return call->HandlePacketData(d); },
                   [call, cancel = cancel](Error err) {
                     call->HandleStreamClose(std::move(err));
                     cancel();
                   });
    b->SetHandlers(std::move(data), std::move(close));
    return std::shared_ptr<PacketWriter>(std::move(b));
  };
}

}  // namespace rpc::vrpc
