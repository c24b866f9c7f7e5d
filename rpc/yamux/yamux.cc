#include "rpc/yamux/yamux.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/task/task.h"
#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"
#include "util/broadcast/broadcast.h"

namespace rpc::yamux {

namespace errors = base::errors;
namespace wait = base::wait;
using base::conn::Clock;
using base::conn::IoResult;
using base::context::Context;
using util::broadcast::Broadcast;
using util::broadcast::Locked;

#define OST_YAMUX_SENTINEL(fn, text)                        \
  const Error& fn() {                                       \
    static const Error* err = new Error(errors::New(text)); \
    return *err;                                            \
  }
OST_YAMUX_SENTINEL(ErrSessionShutdown, "session shutdown")
OST_YAMUX_SENTINEL(ErrStreamReset, "stream reset")
OST_YAMUX_SENTINEL(ErrStreamClosed, "stream closed")
OST_YAMUX_SENTINEL(ErrRemoteGoAway, "remote end is not accepting connections")
OST_YAMUX_SENTINEL(ErrStreamsExhausted, "streams exhausted")
OST_YAMUX_SENTINEL(ErrInvalidVersion, "invalid protocol version")
OST_YAMUX_SENTINEL(ErrInvalidMsgType, "invalid msg type")
OST_YAMUX_SENTINEL(ErrProtocol, "protocol error")
OST_YAMUX_SENTINEL(ErrConnectionWriteTimeout, "connection write timeout")
OST_YAMUX_SENTINEL(ErrKeepAliveTimeout, "keepalive timeout")
#undef OST_YAMUX_SENTINEL

std::string StreamError::Message() const {
  return fmt::format("stream reset ({}): code: {}", remote_ ? "remote" : "local", code_);
}

std::string GoAwayError::Message() const {
  const char* what = code_ == static_cast<uint32_t>(GoAwayCode::kProtocolError)   ? "protocol error"
                     : code_ == static_cast<uint32_t>(GoAwayCode::kInternalError) ? "internal error"
                                                                                  : "go away";
  return fmt::format("{} go away: {} (code {})", remote_ ? "remote" : "local", what, code_);
}

void Header::Encode(uint8_t* out) const {
  out[0] = version;
  out[1] = static_cast<uint8_t>(type);
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

Header Header::Decode(const uint8_t* in) {
  auto be32 = [](const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  Header h;
  h.version = in[0];
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = be32(in + 4);
  h.length = be32(in + 8);
  return h;
}

Config DefaultConfig() { return Config{}; }

Error VerifyConfig(const Config& c) {
  if (c.accept_backlog <= 0) return errors::New("invalid config: backlog must be positive");
  if (c.enable_keep_alive && c.keep_alive_interval.count() <= 0)
    return errors::New("invalid config: keep-alive interval must be positive");
  if (c.initial_stream_window_size < kInitialStreamWindow)
    return errors::New("invalid config: initial stream window size must be at least 256 KiB");
  if (c.max_stream_window_size < c.initial_stream_window_size)
    return errors::New("invalid config: max stream window size must not be below the initial one");
  if (c.max_message_size < 1024)
    return errors::New("invalid config: max message size must be at least 1024");
  if (c.write_coalesce_delay.count() < 0)
    return errors::New("invalid config: write coalesce delay must not be negative");
  return nullptr;
}

namespace {

using base::timer::DeadlineCh;

class SessionImpl;
// The session whose receive task runs on this thread.
thread_local const SessionImpl* receiving_session = nullptr;

// Buffered reads from the connection for the receive task (or straight reads when size is 0).
class FrameReader {
 public:
  FrameReader(base::conn::Conn& conn, size_t size) : conn_(conn), buf_(size) {}

  Error ReadFull(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        // Without buffering, or for the rest of a large payload, read straight into place.
        if (n - got >= buf_.size()) {
          Error err = base::conn::ReadFull(conn_, std::span<uint8_t>(out + got, n - got));
          if (err == base::conn::Eof() && got > 0) return base::conn::ErrUnexpectedEof();
          return err;
        }
        IoResult r = conn_.Read(buf_);
        pos_ = 0;
        end_ = r.n;
        if (r.n == 0 && r.err) {
          return got > 0 && r.err == base::conn::Eof() ? base::conn::ErrUnexpectedEof() : r.err;
        }
        continue;
      }
      const size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return nullptr;
  }

 private:
  base::conn::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class SessionImpl;

// How a frame is queued. On the receive task nothing is written: frames of data and control
// frames are queued there for whichever task writes next (the send task at the latest), and
// control frames wait for room there as answers do.
enum class SendMode {
  kData,     // a stream's data: waits for room in the outgoing buffer; may write
  kControl,  // a local control frame: never waits for room; may write
  kReply,    // the receive task's answer to remote input: waits for room; never writes
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, uint32_t id, bool incoming, uint32_t window);

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Error Close() override;
  Error CloseWrite() override;
  Error CloseRead() override;
  Error Reset() override { return ResetWithError(0); }
  Error ResetWithError(uint32_t code) override;
  void HoldCredit() override {
    b_.HoldLock([&](auto, auto) { manual_credit_ = true; });
  }
  void GrantCredit(uint32_t n) override;
  void StopWaiting() override {
    b_.HoldLock([&](auto broadcast, auto) {
      no_wait_ = true;
      broadcast();
    });
    done_ch_.Close();
  }
  void SetReceiver(std::function<void(std::span<const uint8_t>)> data,
                   std::function<void(Error)> end) override;
  uint32_t StreamID() const override { return id_; }
  std::optional<base::conn::Addr> LocalAddr() const override;
  std::optional<base::conn::Addr> RemoteAddr() const override;
  Error SetDeadline(std::optional<Clock::time_point> t) override {
    b_.HoldLock([&](auto, auto) { read_deadline_ = write_deadline_ = t; });
    return nullptr;
  }
  Error SetReadDeadline(std::optional<Clock::time_point> t) override {
    b_.HoldLock([&](auto, auto) { read_deadline_ = t; });
    return nullptr;
  }
  Error SetWriteDeadline(std::optional<Clock::time_point> t) override {
    b_.HoldLock([&](auto, auto) { write_deadline_ = t; });
    return nullptr;
  }

  // Receive task: reserves len bytes of the receive window; false when the remote overran it.
  bool ReserveRecv(uint32_t len);
  // Receive task: hands over a data payload that was reserved.
  void DeliverData(std::vector<uint8_t> data);
  // Receive task: a window update's delta (not for RST frames).
  void AddSendWindow(uint32_t delta);
  // Receive task: the flags of a frame after its payload. Returns true when the stream is done
  // and should leave the session.
  bool HandleFlags(uint16_t flags, uint32_t length);
  // The session shut down or removed the stream: wake waiters.
  void Wake() {
    b_.HoldLock([](auto broadcast, auto) { broadcast(); });
  }
  // Ends the receiver, if any, with err (once; see SetReceiver).
  void EndReceiver(const Error& err);
  // The stream was handed to a stream handler (kFlagAck) or opened without a SYN of its own
  // (kFlagSyn): its first frame carries the flag.
  void OweFlag(uint16_t flag) { owed_flag_.store(flag, std::memory_order_relaxed); }
  bool incoming() const { return incoming_; }
  // Window bytes above the initial window that this stream holds from the session budget.
  size_t growth() const { return growth_.load(); }
  const wait::WaitCh& done_ch() const { return done_ch_; }

 private:
  IoResult Fail(size_t n, Error err) { return {n, std::move(err)}; }
  // With the lock held: waits for a change of the stream, the session's end or the deadline (at,
  // taken when the first wait begins). Returns the error that ends the wait for good.
  Error WaitLocked(Locked& l, std::optional<DeadlineCh>& deadline,
                   std::optional<Clock::time_point> at);
  Error SessionErr() const;
  // Queues one frame of this stream, with the acknowledgement it still owes.
  Error Send(Header h, std::span<const uint8_t> payload, SendMode mode, const wait::WaitCh& abort = {},
             std::optional<Clock::time_point> deadline = std::nullopt);
  // Receive task: hands data to the receiver; false when there is none.
  bool Receive(std::span<const uint8_t> data);

  std::shared_ptr<SessionImpl> session_;
  const uint32_t id_;
  const bool incoming_;
  std::mutex write_mu_;  // one writer at a time, so frames of one Write stay in order
  // Closed once writing can no longer succeed (write closed, reset).
  const wait::WaitCh done_ch_ = wait::WaitCh::Make();
  std::atomic<size_t> growth_{0};
  std::atomic<uint16_t> owed_flag_{0};  // taken by the first frame queued (SessionImpl::SendFrame)

  // The receiver (SetReceiver). Its functions run with receive_mu_ held; an end asked for while
  // the data function runs on the same task follows its return.
  std::mutex receive_mu_;
  std::atomic<std::thread::id> receiving_on_{};
  std::function<void(std::span<const uint8_t>)> on_data_;  // guarded by receive_mu_
  std::function<void(Error)> on_end_;                      // guarded by receive_mu_
  bool end_pending_ = false;                               // guarded by receive_mu_
  Error end_err_;                                          // guarded by receive_mu_
  std::atomic<bool> has_receiver_{false};

  Broadcast b_;  // guards everything below
  uint32_t send_window_ = kInitialStreamWindow;
  std::deque<std::vector<uint8_t>> recv_bufs_;
  size_t recv_front_ = 0;  // bytes of recv_bufs_.front() already read
  size_t buffered_ = 0;
  uint32_t target_window_;       // the receive window granted in total
  uint32_t recv_window_;         // what the remote may still send before another update
  uint32_t pending_credit_ = 0;  // read but not yet granted back
  bool manual_credit_ = false;   // the reader grants the window back (HoldCredit)
  bool no_wait_ = false;         // writes fail where they would wait (StopWaiting)
  bool read_closed_ = false;
  bool write_closed_ = false;
  bool remote_fin_ = false;
  Error reset_err_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::unique_ptr<base::conn::Conn> conn, bool client, Config config)
      : conn_(std::move(conn)),
        client_(client),
        config_(std::move(config)),
        next_id_(client ? 1 : 2),
        max_pending_(std::max<size_t>(1 << 20, 4 * size_t{config_.max_message_size})) {}

  void Start() {
    auto self = shared_from_this();
    base::task::Start([self] { self->RecvLoop(); });
    base::task::Start([self] { self->SendLoop(); });
    if (config_.enable_keep_alive) base::task::Start([self] { self->KeepAliveLoop(); });
    if (config_.measure_rtt_interval.count() > 0) {
      base::task::Start([self] { self->MeasureRttLoop(); });
    }
  }

  Result<std::shared_ptr<Stream>> OpenStream(const Context& ctx) override;
  Result<std::shared_ptr<Stream>> OpenStreamWithFirstFrame(const Context& ctx) override;
  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx) override;
  void ServeStreams(std::function<void(std::shared_ptr<Stream>)> fn) override;
  Error Close() override {
    Exit(nullptr);
    return nullptr;
  }
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
  wait::WaitCh CloseChan() const override { return shutdown_ch_; }
  Error Err() const override {
    std::lock_guard lock(err_mu_);
    return shutdown_err_;
  }
  Error GoAway() override {
    b_.HoldLock([&](auto, auto) { local_goaway_ = true; });
    return SendFrame({.type = FrameType::kGoAway, .length = 0}, {}, SendMode::kControl);
  }
  Result<std::chrono::nanoseconds> Ping(const Context& ctx) override;
  size_t NumStreams() const override {
    size_t n = 0;
    b_.HoldLock([&](auto, auto) { n = streams_.size(); });
    return n;
  }
  size_t WindowGrowthInUse() const override { return growth_in_use_.load(); }
  size_t WritesWaiting() const override {
    size_t n = 0;
    send_b_.HoldLock([&](auto, auto) { n = send_waiters_.size(); });
    return n;
  }
  std::optional<std::chrono::nanoseconds> RTT() const override {
    const int64_t ns = rtt_ns_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return std::chrono::nanoseconds(ns);
  }

  const Config& config() const { return config_; }
  const wait::WaitCh& shutdown_ch() const { return shutdown_ch_; }
  base::conn::Conn& conn() { return *conn_; }

  // Queues one frame (header and payload) for writing. A flag owed by its stream (SYN or ACK)
  // is taken at the moment the frame is queued, so that it goes with the stream's first frame:
  // on the frame itself, or on a window update just before it when that grants more window.
  Error SendFrame(const Header& h, std::span<const uint8_t> payload, SendMode mode,
                  const wait::WaitCh& abort = {},
                  std::optional<Clock::time_point> deadline = std::nullopt,
                  std::atomic<uint16_t>* owed = nullptr);
  // Removes a stream from the session and gives back what it held.
  void RemoveStream(uint32_t id);
  // Takes up to want bytes of the window growth budget; returns what was granted.
  size_t ReserveGrowth(size_t want) {
    size_t used = growth_in_use_.load();
    for (;;) {
      const size_t left =
          used >= config_.max_session_window_growth ? 0 : config_.max_session_window_growth - used;
      const size_t take = std::min(want, left);
      if (take == 0) return 0;
      if (growth_in_use_.compare_exchange_weak(used, used + take)) return take;
    }
  }

 private:
  Result<std::shared_ptr<Stream>> Open(const Context& ctx, bool syn_with_first_frame);
  void Exit(Error err);
  void RecvLoop();
  void SendLoop();
  void KeepAliveLoop();
  void MeasureRttLoop();
  // Pings every interval until the session shuts down or on returns false.
  void PingLoop(std::chrono::milliseconds interval,
                const std::function<bool(const Result<std::chrono::nanoseconds>&)>& on);
  // Queues the last frame of the session and waits, at most the connection write timeout, until
  // it is written. Frames queued later are refused.
  void SendFinal(const Header& h);
  // With the send lock held: writes out the last frame and whatever precedes it, or waits for
  // the task that is writing to do so. False when the deadline passed first (the lock is then
  // released).
  bool FlushFinalLocked(Locked& l, const DeadlineCh& timeout);
  // With the send lock held: waits for room in the outgoing buffer, in turn with the other
  // writes that wait. The turn of a reply comes before those of stream writes. Returns with the
  // lock held, or with the error and the lock released.
  Error WaitForRoomLocked(Locked& l, SendMode mode, const wait::WaitCh& abort,
                          std::optional<Clock::time_point> deadline);
  // With the send lock held: lets the first waiting write go on when it can.
  void WakeNextWriterLocked() {
    if (send_waiters_.empty()) return;
    if (pending_.size() < max_pending_ || send_err_ || final_sent_ || IsClosed()) {
      send_waiters_.front()->ch.Close();
    }
  }
  Error HandleStreamFrame(FrameReader& reader, const Header& h);
  Error HandlePing(const Header& h);
  Error HandleGoAway(const Header& h);
  Error IncomingStream(uint32_t id, bool& refused);
  Error Discard(FrameReader& reader, uint32_t n);
  // With the send lock held: writes out the outgoing buffer until it is empty.
  void DrainLocked(Locked& l);
  std::shared_ptr<StreamImpl> Find(uint32_t id) {
    std::shared_ptr<StreamImpl> s;
    b_.HoldLock([&](auto, auto) {
      auto it = streams_.find(id);
      if (it != streams_.end()) s = it->second;
    });
    return s;
  }

  const std::unique_ptr<base::conn::Conn> conn_;
  const bool client_;
  const Config config_;
  std::atomic<bool> closed_{false};
  const wait::WaitCh shutdown_ch_ = wait::WaitCh::Make();
  mutable std::mutex err_mu_;
  Error shutdown_err_;
  std::atomic<size_t> growth_in_use_{0};

  mutable Broadcast b_;  // guards the stream table and everything up to the send state
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> accept_q_;
  // Where incoming streams go instead of accept_q_ (ServeStreams).
  std::shared_ptr<const std::function<void(std::shared_ptr<Stream>)>> stream_handler_;
  std::unordered_map<uint32_t, bool> syn_pending_;  // opened here, not yet acknowledged
  uint64_t next_id_;
  uint32_t num_incoming_ = 0;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  uint32_t next_ping_ = 0;
  std::unordered_map<uint32_t, wait::WaitCh> pings_;

  // A write that waits for room in the outgoing buffer; woken when its turn may have come.
  struct SendWaiter {
    wait::WaitCh ch = wait::WaitCh::Make();
  };

  mutable Broadcast send_b_;  // guards the outgoing buffer
  const size_t max_pending_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> writing_buf_;     // used only by the task that set writing_
  std::list<SendWaiter*> send_waiters_;  // writes waiting for room, first served first
  bool writing_ = false;
  bool prompt_ = false;  // pending_ holds a frame that is not held back to be merged
  bool final_sent_ = false;      // the last frame (a go away) is queued: nothing may follow it
  bool final_given_up_ = false;  // the last frame was not written within the write timeout
  int pongs_pending_ = 0;        // ping answers in pending_
  int pongs_writing_ = 0;        // ping answers in writing_buf_
  Error send_err_;
  // When bytes last reached the connection (steady clock, nanoseconds; 0 before the first).
  std::atomic<int64_t> last_moved_ns_{0};
  std::atomic<int64_t> rtt_ns_{0};
};

// ---- stream ----

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, uint32_t id, bool incoming,
                       uint32_t window)
    : session_(std::move(session)),
      id_(id),
      incoming_(incoming),
      target_window_(window),
      recv_window_(window) {}

Error StreamImpl::SessionErr() const {
  return session_->IsClosed() ? ErrSessionShutdown() : Error();
}

std::optional<base::conn::Addr> StreamImpl::LocalAddr() const {
  return session_->conn().LocalAddr();
}
std::optional<base::conn::Addr> StreamImpl::RemoteAddr() const {
  return session_->conn().RemoteAddr();
}

Error StreamImpl::WaitLocked(Locked& l, std::optional<DeadlineCh>& deadline,
                             std::optional<Clock::time_point> at) {
  if (session_->IsClosed()) return ErrSessionShutdown();
  if (!deadline) deadline.emplace(at);
  if (deadline->Passed()) return base::conn::ErrTimeout();
  wait::WaitCh ch = l.WaitCh();
  l.Unlock();
  wait::Select({ch.OnClosed(), session_->shutdown_ch().OnClosed(), deadline->ch().OnClosed()});
  l = b_.Lock();
  return nullptr;
}

Error StreamImpl::Send(Header h, std::span<const uint8_t> payload, SendMode mode,
                       const wait::WaitCh& abort, std::optional<Clock::time_point> deadline) {
  const bool owes = owed_flag_.load(std::memory_order_relaxed) != 0;
  return session_->SendFrame(h, payload, mode, abort, deadline, owes ? &owed_flag_ : nullptr);
}

void StreamImpl::SetReceiver(std::function<void(std::span<const uint8_t>)> data,
                             std::function<void(Error)> end) {
  std::unique_lock rl(receive_mu_);
  on_data_ = std::move(data);
  on_end_ = std::move(end);
  std::deque<std::vector<uint8_t>> bufs;
  Error ended;
  b_.HoldLock([&](auto, auto) {
    manual_credit_ = true;
    has_receiver_.store(true);
    bufs.swap(recv_bufs_);
    if (!bufs.empty() && recv_front_ > 0) {
      bufs.front().erase(bufs.front().begin(),
                         bufs.front().begin() + static_cast<ptrdiff_t>(recv_front_));
    }
    recv_front_ = 0;
    buffered_ = 0;
    ended = reset_err_        ? reset_err_
            : read_closed_    ? ErrStreamClosed()
            : remote_fin_     ? base::conn::Eof()
            : SessionErr();
  });
  rl.unlock();
  for (auto& b : bufs) Receive(b);
  if (ended) EndReceiver(ended);
}

bool StreamImpl::Receive(std::span<const uint8_t> data) {
  std::unique_lock rl(receive_mu_);
  if (!on_data_) return has_receiver_.load();
  receiving_on_.store(std::this_thread::get_id());
  on_data_(data);
  receiving_on_.store(std::thread::id());
  if (end_pending_) {
    auto end = std::exchange(on_end_, nullptr);
    auto drop = std::exchange(on_data_, nullptr);
    Error err = std::exchange(end_err_, nullptr);
    rl.unlock();
    end(err);
  }
  return true;
}

void StreamImpl::EndReceiver(const Error& err) {
  if (!has_receiver_.load()) return;
  if (receiving_on_.load() == std::this_thread::get_id()) {
    // Asked from within the data function: receive_mu_ is held by this task.
    if (!end_pending_ && on_end_) {
      end_pending_ = true;
      end_err_ = err;
    }
    return;
  }
  std::unique_lock rl(receive_mu_);
  if (!on_end_) return;
  auto end = std::exchange(on_end_, nullptr);
  auto drop = std::exchange(on_data_, nullptr);
  rl.unlock();
  end(err);
}

IoResult StreamImpl::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  Locked l = b_.Lock();
  std::optional<DeadlineCh> deadline;
  for (;;) {
    Error err = reset_err_ ? reset_err_ : read_closed_ ? ErrStreamClosed() : Error();
    if (!err && buffered_ > 0) break;
    if (!err && remote_fin_) err = base::conn::Eof();
    if (!err) err = WaitLocked(l, deadline, read_deadline_);
    if (err) {
      l.Unlock();
      return Fail(0, err);
    }
  }
  size_t n = 0;
  while (n < buf.size() && !recv_bufs_.empty()) {
    auto& front = recv_bufs_.front();
    const size_t take = std::min(buf.size() - n, front.size() - recv_front_);
    std::memcpy(buf.data() + n, front.data() + recv_front_, take);
    n += take;
    recv_front_ += take;
    if (recv_front_ == front.size()) {
      recv_bufs_.pop_front();
      recv_front_ = 0;
    }
  }
  buffered_ -= n;
  uint32_t delta = 0;
  if (!manual_credit_) pending_credit_ += static_cast<uint32_t>(n);
  if (!manual_credit_ && !remote_fin_ && pending_credit_ >= target_window_ / 2) {
    delta = pending_credit_;
    pending_credit_ = 0;
    // The remote nearly ran out of credit while this reader kept up: let the window grow.
    const uint32_t max = session_->config().max_stream_window_size;
    if (recv_window_ < target_window_ / 4 && buffered_ == 0 && target_window_ < max) {
      const size_t want = std::min<size_t>(target_window_, max - target_window_);
      const size_t got = session_->ReserveGrowth(want);
      growth_ += got;
      target_window_ += static_cast<uint32_t>(got);
      delta += static_cast<uint32_t>(got);
    }
    recv_window_ += delta;
  }
  l.Unlock();
  if (delta > 0) {
    Send({.type = FrameType::kWindowUpdate, .stream_id = id_, .length = delta}, {},
                        SendMode::kControl);
  }
  return {n, nullptr};
}

void StreamImpl::GrantCredit(uint32_t n) {
  uint32_t delta = 0;
  b_.HoldLock([&](auto, auto) {
    if (remote_fin_ || reset_err_) return;
    pending_credit_ += n;
    if (pending_credit_ < target_window_ / 2) return;
    delta = pending_credit_;
    pending_credit_ = 0;
    recv_window_ += delta;
  });
  if (delta > 0) {
    Send({.type = FrameType::kWindowUpdate, .stream_id = id_, .length = delta}, {},
                        SendMode::kControl);
  }
}

IoResult StreamImpl::Write(std::span<const uint8_t> data) {
  std::lock_guard wl(write_mu_);
  const size_t max_payload = session_->config().max_message_size - kHeaderSize;
  size_t done = 0;
  while (done < data.size()) {
    Locked l = b_.Lock();
    std::optional<DeadlineCh> deadline;
    for (;;) {
      Error err = reset_err_ ? reset_err_ : write_closed_ ? ErrStreamClosed() : SessionErr();
      if (!err && send_window_ > 0) break;
      if (!err) err = no_wait_ ? ErrStreamClosed() : WaitLocked(l, deadline, write_deadline_);
      if (err) {
        l.Unlock();
        return Fail(done, err);
      }
    }
    const size_t n = std::min({data.size() - done, size_t{send_window_}, max_payload});
    send_window_ -= static_cast<uint32_t>(n);
    const auto write_deadline = write_deadline_;
    l.Unlock();
    Error err = Send(
        {.type = FrameType::kData, .stream_id = id_, .length = static_cast<uint32_t>(n)},
        data.subspan(done, n), SendMode::kData, done_ch_, write_deadline);
    if (err) return Fail(done, err);
    done += n;
  }
  return {done, nullptr};
}

Error StreamImpl::CloseWrite() {
  bool remove = false;
  bool send = false;
  b_.HoldLock([&](auto broadcast, auto) {
    if (write_closed_ || reset_err_) return;
    write_closed_ = true;
    send = true;
    remove = remote_fin_;
    broadcast();
  });
  if (!send) return nullptr;
  done_ch_.Close();
  // Wait for a Write that is queueing its last frame, so that the FIN follows the data.
  { std::lock_guard wl(write_mu_); }
  Error err = Send({.type = FrameType::kWindowUpdate, .flags = kFlagFin, .stream_id = id_}, {},
                   SendMode::kControl);
  if (remove) session_->RemoveStream(id_);
  return err;
}

Error StreamImpl::CloseRead() {
  uint32_t credit = 0;
  b_.HoldLock([&](auto broadcast, auto) {
    if (read_closed_) return;
    read_closed_ = true;
    if (!remote_fin_ && !reset_err_) credit = static_cast<uint32_t>(buffered_) + pending_credit_;
    recv_bufs_.clear();
    recv_front_ = 0;
    buffered_ = 0;
    pending_credit_ = 0;
    recv_window_ += credit;
    broadcast();
  });
  EndReceiver(ErrStreamClosed());
  // The remote may go on writing; what it sends is dropped, and granted back so it never stalls.
  if (credit > 0) {
    Send({.type = FrameType::kWindowUpdate, .stream_id = id_, .length = credit}, {},
         SendMode::kControl);
  }
  return nullptr;
}

Error StreamImpl::Close() {
  CloseRead();
  Error err = CloseWrite();
  // Nothing more is read from this stream: late frames of the remote are dropped by the session.
  session_->RemoveStream(id_);
  return err == ErrSessionShutdown() ? nullptr : err;
}

Error StreamImpl::ResetWithError(uint32_t code) {
  bool send = false;
  b_.HoldLock([&](auto broadcast, auto) {
    if (reset_err_ || (write_closed_ && remote_fin_)) return;
    reset_err_ = errors::Make<StreamError>(code, false);
    recv_bufs_.clear();
    buffered_ = 0;
    send = true;
    broadcast();
  });
  if (!send) return nullptr;
  done_ch_.Close();
  EndReceiver(reset_err_);
  Error err = Send(
      {.type = FrameType::kWindowUpdate, .flags = kFlagRst, .stream_id = id_, .length = code}, {},
      SendMode::kControl);
  session_->RemoveStream(id_);
  return err == ErrSessionShutdown() ? nullptr : err;
}

bool StreamImpl::ReserveRecv(uint32_t len) {
  bool ok = false;
  b_.HoldLock([&](auto, auto) {
    if (len > recv_window_) return;
    recv_window_ -= len;
    ok = true;
  });
  return ok;
}

void StreamImpl::DeliverData(std::vector<uint8_t> data) {
  uint32_t credit = 0;
  bool receiver = false;
  const uint32_t len = static_cast<uint32_t>(data.size());
  b_.HoldLock([&](auto broadcast, auto) {
    if (read_closed_ || reset_err_ || remote_fin_) {
      if (read_closed_ && !reset_err_ && !remote_fin_) {
        credit = len;
        recv_window_ += len;
      }
      return;
    }
    if ((receiver = has_receiver_.load())) return;
    buffered_ += len;
    recv_bufs_.push_back(std::move(data));
    broadcast();
  });
  if (receiver) Receive(data);
  if (credit > 0) {
    Send({.type = FrameType::kWindowUpdate, .stream_id = id_, .length = credit}, {},
         SendMode::kReply);
  }
}

void StreamImpl::AddSendWindow(uint32_t delta) {
  if (delta == 0) return;
  b_.HoldLock([&](auto broadcast, auto) {
    const uint64_t sum = uint64_t{send_window_} + delta;
    send_window_ = static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
    broadcast();
  });
}

bool StreamImpl::HandleFlags(uint16_t flags, uint32_t length) {
  bool done = false;
  bool closed_write = false;
  Error ended;
  b_.HoldLock([&](auto broadcast, auto) {
    if (flags & kFlagRst) {
      if (!reset_err_) reset_err_ = errors::Make<StreamError>(length, true);
      ended = reset_err_;
      closed_write = true;
      done = true;
    } else if (flags & kFlagFin) {
      remote_fin_ = true;
      if (!reset_err_) ended = base::conn::Eof();
      // Both directions are done; what is buffered stays readable through the stream itself.
      done = write_closed_;
    }
    if (flags & (kFlagRst | kFlagFin)) broadcast();
  });
  if (closed_write) done_ch_.Close();
  if (ended) EndReceiver(ended);
  return done;
}

// ---- session ----

Error SessionImpl::SendFrame(const Header& h, std::span<const uint8_t> payload, SendMode mode,
                             const wait::WaitCh& abort, std::optional<Clock::time_point> deadline,
                             std::atomic<uint16_t>* owed) {
  uint8_t hdr[2 * kHeaderSize];
  size_t hdr_len = kHeaderSize;
  h.Encode(hdr);
  // The receive task never writes: a write there could wait for a remote that waits for this
  // end to read. What it queues waits for room like an answer, so that a remote that sends
  // without reading cannot make the outgoing buffer grow.
  const bool on_receive_task = receiving_session == this;
  const bool prompt = mode == SendMode::kControl;
  if (on_receive_task && mode == SendMode::kControl) mode = SendMode::kReply;
  const bool may_write = mode != SendMode::kReply && !on_receive_task;
  Locked l = send_b_.Lock();
  if (mode != SendMode::kControl) {
    if (Error err = WaitForRoomLocked(l, mode, abort, deadline)) return err;
  } else if (send_err_ || IsClosed() || final_sent_) {
    l.Unlock();
    return ErrSessionShutdown();
  }
  if (const uint16_t flag = owed ? owed->exchange(0) : 0) {
    const uint32_t grow = config_.initial_stream_window_size - kInitialStreamWindow;
    if (grow == 0) {
      Header with = h;
      with.flags |= flag;
      with.Encode(hdr);
    } else {
      Header{.type = FrameType::kWindowUpdate, .flags = flag, .stream_id = h.stream_id,
             .length = grow}
          .Encode(hdr);
      h.Encode(hdr + kHeaderSize);
      hdr_len += kHeaderSize;
    }
  }
  pending_.insert(pending_.end(), hdr, hdr + hdr_len);
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  WakeNextWriterLocked();  // the next in line may fit as well
  if (writing_ || !may_write) {
    // The task that is writing takes this frame along; else wake the send task. A control frame
    // of a stream (a window its receiver returns, a FIN, a reset) is not held back to be merged.
    if (prompt) prompt_ = true;
    if (!writing_) l.Broadcast();
    l.Unlock();
    return nullptr;
  }
  DrainLocked(l);
  Error err = send_err_;
  l.Unlock();
  if (err) {
    Exit(err);
    return ErrSessionShutdown();
  }
  return nullptr;
}

Error SessionImpl::WaitForRoomLocked(Locked& l, SendMode mode, const wait::WaitCh& abort,
                                     std::optional<Clock::time_point> deadline) {
  auto stopped = [&] { return send_err_ || IsClosed() || final_sent_; };
  if (stopped()) {
    l.Unlock();
    return ErrSessionShutdown();
  }
  // No write passes those that wait, even where it would fit.
  if (send_waiters_.empty() && pending_.size() < max_pending_) return nullptr;
  SendWaiter self;
  const auto it = send_waiters_.insert(
      mode == SendMode::kReply ? send_waiters_.begin() : send_waiters_.end(), &self);
  // The write timeout measures a connection that moves nothing: it runs from the later of the
  // start of this wait and the last bytes written, so a busy connection never runs it out.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  int64_t seen = -1;
  std::optional<DeadlineCh> stall;
  const DeadlineCh until(mode == SendMode::kData ? deadline : std::nullopt);
  Error err;
  for (;;) {
    if (stopped()) {
      err = ErrSessionShutdown();
      break;
    }
    if (send_waiters_.front() == &self && pending_.size() < max_pending_) break;
    const int64_t moved = last_moved_ns_.load(std::memory_order_acquire);
    if (moved != seen) {
      seen = moved;
      const Steady::time_point last{std::chrono::nanoseconds(moved)};
      stall.emplace(std::optional(std::max(start, last) + config_.connection_write_timeout));
    }
    wait::WaitCh ch = self.ch;
    l.Unlock();
    const int got = wait::Select({ch.OnClosed(), shutdown_ch_.OnClosed(), abort.OnClosed(),
                                  until.ch().OnClosed(), stall->ch().OnClosed()});
    l = send_b_.Lock();
    if (got == 0) self.ch = wait::WaitCh::Make();
    if (got == 2) {
      err = ErrStreamClosed();
      break;
    }
    if (got == 3) {
      err = base::conn::ErrTimeout();
      break;
    }
    if (got == 4 && last_moved_ns_.load(std::memory_order_acquire) == seen) {
      err = ErrConnectionWriteTimeout();
      break;
    }
  }
  const bool first = send_waiters_.front() == &self;
  send_waiters_.erase(it);
  if (!err) return nullptr;
  if (first) WakeNextWriterLocked();
  l.Unlock();
  if (err == ErrConnectionWriteTimeout() && mode == SendMode::kReply) {
    // The remote does not read what it asked for: the receive task must not stall on it.
    Exit(err);
  }
  return err;
}

void SessionImpl::DrainLocked(Locked& l) {
  // Written in pieces, so that the writes waiting for room see the connection move.
  constexpr size_t kPiece = 64 * 1024;
  writing_ = true;
  while (!pending_.empty() && !send_err_) {
    std::swap(pending_, writing_buf_);
    prompt_ = false;
    pongs_writing_ = pongs_pending_;
    pongs_pending_ = 0;
    l.Broadcast();  // room was made
    WakeNextWriterLocked();
    l.Unlock();
    Error err;
    for (size_t off = 0; off < writing_buf_.size() && !err;) {
      const size_t n = std::min(kPiece, writing_buf_.size() - off);
      IoResult r = conn_->Write(std::span<const uint8_t>(writing_buf_).subspan(off, n));
      if (r.n > 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        last_moved_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                             std::memory_order_release);
      }
      err = r.err ? r.err : r.n < n ? errors::New("short write") : Error();
      off += n;
    }
    writing_buf_.clear();
    l = send_b_.Lock();
    pongs_writing_ = 0;
    if (err && !send_err_) send_err_ = err;
  }
  writing_ = false;
  l.Broadcast();
  WakeNextWriterLocked();
}

void SessionImpl::SendLoop() {
  Locked l = send_b_.Lock();
  for (;;) {
    if (send_err_ || IsClosed()) break;
    if (!pending_.empty() && !writing_) {
      // Frames queued by the receive task (answers, window updates) wait a moment for others to
      // join them in one write, unless they fill a frame already.
      if (config_.write_coalesce_delay.count() > 0 && !final_sent_ && !prompt_ &&
          pending_.size() < config_.max_message_size) {
        DeadlineCh merge(std::optional(Clock::now() + config_.write_coalesce_delay));
        while (!merge.Passed() && !writing_ && !send_err_ && !IsClosed() && !prompt_ &&
               pending_.size() < config_.max_message_size) {
          wait::WaitCh ch = l.WaitCh();
          l.Unlock();
          wait::Select({ch.OnClosed(), shutdown_ch_.OnClosed(), merge.ch().OnClosed()});
          l = send_b_.Lock();
        }
        if (writing_ || pending_.empty()) continue;
      }
      DrainLocked(l);
      continue;
    }
    wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    wait::Select({ch.OnClosed(), shutdown_ch_.OnClosed()});
    l = send_b_.Lock();
  }
  Error err = send_err_;
  l.Unlock();
  if (err) Exit(err);
}

void SessionImpl::SendFinal(const Header& h) {
  uint8_t hdr[kHeaderSize];
  h.Encode(hdr);
  Locked l = send_b_.Lock();
  if (send_err_ || IsClosed() || final_sent_) {
    l.Unlock();
    return;
  }
  final_sent_ = true;
  pending_.insert(pending_.end(), hdr, hdr + kHeaderSize);
  WakeNextWriterLocked();  // waiting writes give up
  const DeadlineCh timeout(std::optional(Clock::now() + config_.connection_write_timeout));
  if (!FlushFinalLocked(l, timeout)) {
    send_b_.HoldLock([&](auto, auto) { final_given_up_ = true; });
    return;
  }
  l.Unlock();
}

bool SessionImpl::FlushFinalLocked(Locked& l, const DeadlineCh& timeout) {
  // Written once no writer holds it: pending_ drained and no write under way.
  while (!send_err_ && (writing_ || !pending_.empty())) {
    if (!writing_) {
      DrainLocked(l);
      continue;
    }
    wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    if (wait::Select({ch.OnClosed(), timeout.ch().OnClosed()}) == 1) return false;
    l = send_b_.Lock();
  }
  return true;
}

void SessionImpl::PingLoop(std::chrono::milliseconds interval,
                           const std::function<bool(const Result<std::chrono::nanoseconds>&)>& on) {
  for (;;) {
    DeadlineCh tick(std::optional(Clock::now() + interval));
    if (wait::Select({shutdown_ch_.OnClosed(), tick.ch().OnClosed()}) == 0) return;
    auto [ctx, cancel] = base::context::WithTimeout(Context(), config_.connection_write_timeout);
    auto rtt = Ping(ctx);
    cancel();
    if (!on(rtt)) return;
  }
}

void SessionImpl::MeasureRttLoop() {
  PingLoop(config_.measure_rtt_interval, [&](const Result<std::chrono::nanoseconds>& rtt) {
    // A remote that does not answer is keep-alive's business; the last measurement stays.
    if (rtt) rtt_ns_.store(std::max<int64_t>(1, rtt->count()), std::memory_order_relaxed);
    return true;
  });
}

void SessionImpl::KeepAliveLoop() {
  PingLoop(config_.keep_alive_interval, [&](const Result<std::chrono::nanoseconds>& rtt) {
    if (rtt || IsClosed()) return true;
    if (config_.logger) config_.logger->WithError(rtt.error()).Warn("yamux: keepalive failed");
    Exit(ErrKeepAliveTimeout());
    return false;
  });
}

void SessionImpl::Exit(Error err) {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(err_mu_);
    shutdown_err_ = err;
  }
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> accept_q;
  b_.HoldLock([&](auto broadcast, auto) {
    streams.swap(streams_);
    accept_q.swap(accept_q_);
    pings_.clear();
    broadcast();
  });
  // A go away that is queued or being written goes out before the connection closes, whoever
  // closes the session: the connection is closed once it is written (at most the write timeout).
  bool flush_final = false;
  send_b_.HoldLock([&](auto broadcast, auto) {
    flush_final = final_sent_ && !final_given_up_ && !send_err_ && (writing_ || !pending_.empty());
    broadcast();
  });
  if (flush_final) {
    base::task::Start([self = shared_from_this()] {
      const DeadlineCh timeout(
          std::optional(Clock::now() + self->config_.connection_write_timeout));
      Locked l = self->send_b_.Lock();
      if (self->FlushFinalLocked(l, timeout)) l.Unlock();
      self->conn_->Close();
    });
  } else {
    conn_->Close();
  }
  shutdown_ch_.Close();
  send_b_.HoldLock([&](auto broadcast, auto) {
    broadcast();
    WakeNextWriterLocked();
  });
  for (auto& [id, s] : streams) {
    s->Wake();
    s->EndReceiver(ErrSessionShutdown());
  }
}

void SessionImpl::RemoveStream(uint32_t id) {
  std::shared_ptr<StreamImpl> s;
  b_.HoldLock([&](auto broadcast, auto) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
    if (s->incoming()) --num_incoming_;
    if (syn_pending_.erase(id)) broadcast();
  });
  if (s) growth_in_use_ -= s->growth();
}

Result<std::shared_ptr<Stream>> SessionImpl::OpenStream(const Context& ctx) {
  return Open(ctx, false);
}

Result<std::shared_ptr<Stream>> SessionImpl::OpenStreamWithFirstFrame(const Context& ctx) {
  return Open(ctx, true);
}

Result<std::shared_ptr<Stream>> SessionImpl::Open(const Context& ctx, bool syn_with_first_frame) {
  Locked l = b_.Lock();
  for (;;) {
    if (IsClosed()) {
      l.Unlock();
      return errors::Fail(ErrSessionShutdown());
    }
    if (remote_goaway_) {
      l.Unlock();
      return errors::Fail(ErrRemoteGoAway());
    }
    if (syn_pending_.size() < static_cast<size_t>(config_.accept_backlog)) break;
    if (ctx.IsDone()) {
      l.Unlock();
      return errors::Fail(base::conn::ErrTimeout());
    }
    wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    wait::Select({ch.OnClosed(), ctx.OnDone(), shutdown_ch_.OnClosed()});
    l = b_.Lock();
  }
  if (next_id_ > 0xFFFFFFFFull) {
    l.Unlock();
    return errors::Fail(ErrStreamsExhausted());
  }
  const auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id, false,
                                        config_.initial_stream_window_size);
  streams_[id] = s;
  syn_pending_[id] = true;
  l.Unlock();
  if (syn_with_first_frame) {
    s->OweFlag(kFlagSyn);
    return s;
  }
  Error err = SendFrame({.type = FrameType::kWindowUpdate,
                         .flags = kFlagSyn,
                         .stream_id = id,
                         .length = config_.initial_stream_window_size - kInitialStreamWindow},
                        {}, SendMode::kControl);
  if (err) {
    RemoveStream(id);
    return errors::Fail(err);
  }
  return s;
}

Result<std::shared_ptr<Stream>> SessionImpl::AcceptStream(const Context& ctx) {
  std::shared_ptr<StreamImpl> s;
  Locked l = b_.Lock();
  for (;;) {
    if (!accept_q_.empty()) {
      s = std::move(accept_q_.front());
      accept_q_.pop_front();
      break;
    }
    if (IsClosed()) {
      l.Unlock();
      return errors::Fail(ErrSessionShutdown());
    }
    if (Error err = ctx.Err()) {
      l.Unlock();
      return errors::Fail(err);
    }
    wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    wait::Select({ch.OnClosed(), ctx.OnDone(), shutdown_ch_.OnClosed()});
    l = b_.Lock();
  }
  l.Unlock();
  Error err = SendFrame({.type = FrameType::kWindowUpdate,
                         .flags = kFlagAck,
                         .stream_id = s->StreamID(),
                         .length = config_.initial_stream_window_size - kInitialStreamWindow},
                        {}, SendMode::kControl);
  if (err) return errors::Fail(err);
  return s;
}

void SessionImpl::ServeStreams(std::function<void(std::shared_ptr<Stream>)> fn) {
  std::deque<std::shared_ptr<StreamImpl>> waiting;
  std::shared_ptr<const std::function<void(std::shared_ptr<Stream>)>> handler;
  if (fn) handler = std::make_shared<const std::function<void(std::shared_ptr<Stream>)>>(std::move(fn));
  b_.HoldLock([&](auto, auto) {
    stream_handler_ = handler;
    if (handler) waiting.swap(accept_q_);
  });
  for (auto& s : waiting) {
    s->OweFlag(kFlagAck);
    (*handler)(s);
  }
}

Result<std::chrono::nanoseconds> SessionImpl::Ping(const Context& ctx) {
  wait::WaitCh ch = wait::WaitCh::Make();
  uint32_t id = 0;
  bool closed = false;
  b_.HoldLock([&](auto, auto) {
    closed = IsClosed();
    id = next_ping_++;
    if (!closed) pings_[id] = ch;
  });
  if (closed) return errors::Fail(ErrSessionShutdown());
  const auto start = std::chrono::steady_clock::now();
  Error err = SendFrame({.type = FrameType::kPing, .flags = kFlagSyn, .length = id}, {},
                        SendMode::kControl);
  if (!err) {
    const int got = wait::Select({ch.OnClosed(), ctx.OnDone(), shutdown_ch_.OnClosed()});
    if (got == 1) err = base::conn::ErrTimeout();
    if (got == 2) err = ErrSessionShutdown();
  }
  b_.HoldLock([&](auto, auto) { pings_.erase(id); });
  if (err) return errors::Fail(err);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

void SessionImpl::RecvLoop() {
  receiving_session = this;
  FrameReader reader(*conn_, config_.read_buf_size);
  uint8_t hdr[kHeaderSize];
  Error err;
  for (;;) {
    if ((err = reader.ReadFull(hdr, kHeaderSize))) break;
    const Header h = Header::Decode(hdr);
    if (h.version != kProtoVersion) {
      err = ErrInvalidVersion();
      break;
    }
    switch (h.type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        err = HandleStreamFrame(reader, h);
        break;
      case FrameType::kPing:
        err = HandlePing(h);
        break;
      case FrameType::kGoAway:
        err = HandleGoAway(h);
        break;
      default:
        err = ErrInvalidMsgType();
    }
    if (err) break;
  }
  if (!IsClosed() &&
      (err == ErrInvalidVersion() || err == ErrInvalidMsgType() || err == ErrProtocol())) {
    // Tell the remote why before going: go away with a protocol error, written before the
    // connection closes, and nothing after it.
    SendFinal(
        {.type = FrameType::kGoAway, .length = static_cast<uint32_t>(GoAwayCode::kProtocolError)});
  }
  if (err == base::conn::Eof() || err == base::conn::ErrClosed()) err = nullptr;
  Exit(err ? err : ErrSessionShutdown());
  receiving_session = nullptr;
}

Error SessionImpl::Discard(FrameReader& reader, uint32_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    const uint32_t take = std::min<uint32_t>(n, sizeof(scratch));
    if (Error err = reader.ReadFull(scratch, take)) return err;
    n -= take;
  }
  return nullptr;
}

Error SessionImpl::IncomingStream(uint32_t id, bool& refused) {
  refused = false;
  const bool remote_parity_odd = !client_;
  if (id == 0 || ((id & 1) == 1) != remote_parity_odd) return ErrProtocol();
  Error err;
  std::shared_ptr<StreamImpl> s;
  std::shared_ptr<const std::function<void(std::shared_ptr<Stream>)>> handler;
  b_.HoldLock([&](auto broadcast, auto) {
    if (streams_.count(id)) {
      err = ErrProtocol();  // a second SYN for a live stream
      return;
    }
    if (local_goaway_ || accept_q_.size() >= static_cast<size_t>(config_.accept_backlog) ||
        num_incoming_ >= config_.max_incoming_streams) {
      refused = true;
      return;
    }
    s = std::make_shared<StreamImpl>(shared_from_this(), id, true,
                                     config_.initial_stream_window_size);
    streams_[id] = s;
    ++num_incoming_;
    if ((handler = stream_handler_)) return;
    accept_q_.push_back(s);
    broadcast();
  });
  if (handler) {
    s->OweFlag(kFlagAck);
    (*handler)(s);
  }
  if (refused) {
    if (config_.logger) config_.logger->Warn("yamux: backlog exceeded, forcing stream reset");
    SendFrame({.type = FrameType::kWindowUpdate, .flags = kFlagRst, .stream_id = id}, {},
              SendMode::kReply);
  }
  return err;
}

Error SessionImpl::HandleStreamFrame(FrameReader& reader, const Header& h) {
  const bool is_data = h.type == FrameType::kData;
  if (h.flags & kFlagSyn) {
    bool refused = false;
    if (Error err = IncomingStream(h.stream_id, refused)) return err;
    if (refused) return is_data ? Discard(reader, h.length) : nullptr;
  }
  std::shared_ptr<StreamImpl> s = Find(h.stream_id);
  if (!s) {
    // A frame for a stream that is gone (closed or reset here): drop it.
    return is_data ? Discard(reader, h.length) : nullptr;
  }
  if (h.flags & kFlagAck) {
    b_.HoldLock([&](auto broadcast, auto) {
      if (syn_pending_.erase(h.stream_id)) broadcast();
    });
  }
  if (is_data && h.length > 0) {
    if (!s->ReserveRecv(h.length)) {
      if (config_.logger) config_.logger->Error("yamux: receive window exceeded");
      return ErrProtocol();
    }
    std::vector<uint8_t> data(h.length);
    if (Error err = reader.ReadFull(data.data(), data.size())) return err;
    s->DeliverData(std::move(data));
  } else if (!is_data && !(h.flags & kFlagRst)) {
    s->AddSendWindow(h.length);
  }
  if (s->HandleFlags(h.flags, h.length)) RemoveStream(h.stream_id);
  return nullptr;
}

Error SessionImpl::HandlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    // Answers wait in the outgoing buffer, at most ping_backlog of them; a remote that pings
    // faster than it reads the answers gets no more. The receive task never waits here.
    uint8_t hdr[kHeaderSize];
    Header{.type = FrameType::kPing, .flags = kFlagAck, .length = h.length}.Encode(hdr);
    send_b_.HoldLock([&](auto broadcast, auto) {
      if (send_err_ || final_sent_ || pongs_pending_ + pongs_writing_ >= config_.ping_backlog) {
        return;
      }
      pending_.insert(pending_.end(), hdr, hdr + kHeaderSize);
      ++pongs_pending_;
      if (!writing_) broadcast();
    });
    return nullptr;
  }
  if (h.flags & kFlagAck) {
    b_.HoldLock([&](auto, auto) {
      auto it = pings_.find(h.length);
      if (it != pings_.end()) it->second.Close();
    });
  }
  return nullptr;
}

Error SessionImpl::HandleGoAway(const Header& h) {
  if (h.length == static_cast<uint32_t>(GoAwayCode::kNormal)) {
    b_.HoldLock([&](auto broadcast, auto) {
      remote_goaway_ = true;
      broadcast();
    });
    return nullptr;
  }
  if (config_.logger) config_.logger->Errorf("yamux: received go away with code {}", h.length);
  return errors::Make<GoAwayError>(h.length, true);
}

}  // namespace

Result<std::shared_ptr<Session>> NewSession(std::unique_ptr<base::conn::Conn> conn, bool client,
                                            Config config) {
  if (!conn) return errors::Fail(errors::New("yamux: connection cannot be nil"));
  if (Error err = VerifyConfig(config)) return errors::Fail(err);
  auto s = std::make_shared<SessionImpl>(std::move(conn), client, std::move(config));
  s->Start();
  return std::static_pointer_cast<Session>(s);
}

}  // namespace rpc::yamux
