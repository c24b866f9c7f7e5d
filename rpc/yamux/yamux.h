// A yamux stream multiplexer: many independent, flow-controlled byte streams over one connection.
//
// Wire format (every frame starts with a 12-byte header, all numbers big-endian):
//
//   offset 0  version  (1 byte, always 0)
//   offset 1  type     (1 byte: data 0, window update 1, ping 2, go away 3)
//   offset 2  flags    (2 bytes: SYN 1, ACK 2, FIN 4, RST 8)
//   offset 4  stream id (4 bytes; 0 for session frames)
//   offset 8  length   (4 bytes: payload length for data, window delta for window updates, opaque
//                       value for pings, error code for go away)
//
// The client role opens odd stream ids, the server role even ones. Each direction of a stream
// starts with a 256 KiB window; the receiver grants more with window updates as its reader
// consumes data, so a fast writer is held back by a slow reader and nothing is buffered beyond
// the window. A stream's receive window may grow up to the configured maximum while its reader
// keeps up, out of a per-session budget.
//
// Tasks: one receive task per session reads frames; one send task writes control frames queued
// by the receive task. A server may take the remote's streams and their data on the receive task
// itself (Session::ServeStreams, Stream::SetReceiver), so that a request reaches its handler
// without passing through another task. Stream writes are queued in one outgoing buffer and written by whichever
// writer finds the connection idle, so concurrent small writes are merged into one write. Writes
// that find the buffer full wait for room in the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"

namespace rpc::yamux {

using base::errors::Error;
using base::errors::Result;

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flags : uint16_t { kFlagSyn = 1, kFlagAck = 2, kFlagFin = 4, kFlagRst = 8 };

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  void Encode(uint8_t* out) const;
  static Header Decode(const uint8_t* in);
};

struct Config {
  // Streams opened by the remote end and not yet accepted; more are refused with a reset. Also
  // the number of streams this end may have opened and not yet seen acknowledged.
  int accept_backlog = 512;
  // Ping answers that may wait to be sent; further pings are not answered until they are.
  int ping_backlog = 32;
  bool enable_keep_alive = true;
  std::chrono::milliseconds keep_alive_interval{30000};
  // How often the round-trip time is measured with a ping (RTT()); 0 never.
  std::chrono::milliseconds measure_rtt_interval{30000};
  // How long the connection may move nothing while a write waits for room in the outgoing
  // buffer; writes wait their turn first to last, however long a busy connection keeps them.
  std::chrono::milliseconds connection_write_timeout{10000};
  uint32_t max_incoming_streams = 1000;
  uint32_t initial_stream_window_size = kInitialStreamWindow;
  uint32_t max_stream_window_size = 16 * 1024 * 1024;
  // Read buffering of the connection (0: frames are read straight from the connection).
  size_t read_buf_size = 4096;
  // Longest time the frames that the receive task queues (answers, window updates) wait to be
  // merged with others; frames that a stream writes are never held back.
  std::chrono::microseconds write_coalesce_delay{100};
  // Largest frame written, header included.
  uint32_t max_message_size = 64 * 1024;
  // Receive buffering of all streams of one session beyond their initial windows.
  size_t max_session_window_growth = 64 * 1024 * 1024;
  // Where the multiplexer logs; none discards.
  std::optional<base::log::Logger> logger;
};

// The usual multiplexer defaults.
Config DefaultConfig();
// "invalid config: ..." for settings the multiplexer cannot run with.
Error VerifyConfig(const Config& config);

// "session shutdown": the session is closed.
const Error& ErrSessionShutdown();
// "stream reset": the stream was reset by either end.
const Error& ErrStreamReset();
// "stream closed": writing after CloseWrite, or reading after CloseRead.
const Error& ErrStreamClosed();
// "remote end is not accepting connections": the remote sent a go away.
const Error& ErrRemoteGoAway();
// "streams exhausted": no stream ids left.
const Error& ErrStreamsExhausted();
// "invalid protocol version", "invalid msg type", "protocol error".
const Error& ErrInvalidVersion();
const Error& ErrInvalidMsgType();
const Error& ErrProtocol();
// "connection write timeout".
const Error& ErrConnectionWriteTimeout();
// "keepalive timeout".
const Error& ErrKeepAliveTimeout();

// A stream reset that carries an error code; matches ErrStreamReset().
class StreamError : public base::errors::ErrorValue {
 public:
  StreamError(uint32_t code, bool remote) : code_(code), remote_(remote) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override { return target == ErrStreamReset(); }
  uint32_t code() const { return code_; }
  bool remote() const { return remote_; }

 private:
  uint32_t code_;
  bool remote_;
};

// The remote ended the session with a go-away code other than normal.
class GoAwayError : public base::errors::ErrorValue {
 public:
  GoAwayError(uint32_t code, bool remote) : code_(code), remote_(remote) {}
  std::string Message() const override;
  uint32_t code() const { return code_; }
  bool remote() const { return remote_; }

 private:
  uint32_t code_;
  bool remote_;
};

class Session;

// One stream. Read and Write may run on two tasks at once; Close, Reset and the deadline setters
// may be called from any task.
class Stream : public base::conn::Conn {
 public:
  virtual uint32_t StreamID() const = 0;
  // Ends this end's sending direction (a FIN is sent); reads go on.
  virtual Error CloseWrite() = 0;
  // Ends this end's receiving direction: buffered and later data is dropped.
  virtual Error CloseRead() = 0;
  // Close = CloseWrite and CloseRead.
  // Abandons the stream in both directions and tells the remote (RST); reads and writes on either
  // end fail with an error that matches ErrStreamReset().
  virtual Error Reset() = 0;
  virtual Error ResetWithError(uint32_t code) = 0;
  // From now on the reader returns the receive window itself: Read grants nothing back, and the
  // window neither grows nor refills until GrantCredit. For readers that hold on to what they
  // read (a framer whose messages wait for an application), so that the remote is held back by
  // what is held rather than by what is unread.
  virtual void HoldCredit() = 0;
  // Returns n bytes of receive window to the remote (sent once enough has gathered).
  virtual void GrantCredit(uint32_t n) = 0;
  // From now on writes send what the window and the outgoing buffer take at once and fail with
  // ErrStreamClosed() where they would wait: for a writer that gives the stream up but lets a
  // write under way finish when the remote makes that possible.
  virtual void StopWaiting() = 0;
  // From now on what arrives is handed to data on the session's receive task, in order, instead
  // of being kept for Read; end then runs once, with why reading ended: base::conn::Eof() for the
  // remote's FIN, the reset, ErrStreamClosed() after CloseRead, ErrSessionShutdown(). Implies
  // HoldCredit: the receiver returns the window with GrantCredit. Neither function may block, and
  // a frame that either sends from the receive task is queued, never written there. Set from a
  // stream handler (Session::ServeStreams), before the stream's first data.
  virtual void SetReceiver(std::function<void(std::span<const uint8_t>)> data,
                           std::function<void(Error)> end) = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Opens a new stream. Waits while accept_backlog streams opened by this end are not yet
  // acknowledged; fails with base::conn::ErrTimeout() when ctx ends during that wait.
  virtual Result<std::shared_ptr<Stream>> OpenStream(const base::context::Context& ctx) = 0;
  // OpenStream whose SYN goes out with the stream's first frame rather than at once: for a caller
  // that writes to the new stream straight away. The remote learns of the stream only then.
  virtual Result<std::shared_ptr<Stream>> OpenStreamWithFirstFrame(
      const base::context::Context& ctx) = 0;
  // The next stream opened by the remote end. Fails with ErrSessionShutdown() once the session is
  // closed, or with the context's error.
  virtual Result<std::shared_ptr<Stream>> AcceptStream(const base::context::Context& ctx) = 0;
  // From now on the streams the remote opens are handed to fn on the receive task, instead of
  // waiting for AcceptStream (null goes back to that); streams already waiting are handed over
  // at once. fn must not block. A stream handed over is acknowledged with its first frame.
  virtual void ServeStreams(std::function<void(std::shared_ptr<Stream>)> fn) = 0;
  // Closes the session, its connection and every stream, without a go away.
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // Closed once the session has shut down.
  virtual base::wait::WaitCh CloseChan() const = 0;
  // Why the session shut down (null while it runs, or after a plain Close).
  virtual Error Err() const = 0;
  // Tells the remote that no further streams are accepted (go away, normal).
  virtual Error GoAway() = 0;
  // Round-trip time of one ping.
  virtual Result<std::chrono::nanoseconds> Ping(const base::context::Context& ctx) = 0;
  virtual size_t NumStreams() const = 0;
  // The round-trip time last measured (measure_rtt_interval); none before the first.
  virtual std::optional<std::chrono::nanoseconds> RTT() const = 0;
  // Bytes of the window growth budget in use (for tests and metrics).
  virtual size_t WindowGrowthInUse() const = 0;
  // Writes waiting for room in the outgoing buffer (for tests and metrics).
  virtual size_t WritesWaiting() const = 0;
};

// Starts a session over conn in the client role (odd stream ids) or the server role.
Result<std::shared_ptr<Session>> NewSession(std::unique_ptr<base::conn::Conn> conn, bool client,
                                            Config config = DefaultConfig());
inline Result<std::shared_ptr<Session>> Client(std::unique_ptr<base::conn::Conn> conn,
                                               Config config = DefaultConfig()) {
  return NewSession(std::move(conn), true, std::move(config));
}
inline Result<std::shared_ptr<Session>> Server(std::unique_ptr<base::conn::Conn> conn,
                                               Config config = DefaultConfig()) {
  return NewSession(std::move(conn), false, std::move(config));
}

}  // namespace rpc::yamux
