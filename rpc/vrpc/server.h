// Where call streams come from and how a server serves them: multiplexed connections (yamux),
// the Server, and the open-stream functions of clients (a stream of a multiplexed connection per
// call, or an in-process pipe to a server).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/conn/conn.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/read_budget.h"
#include "rpc/yamux/yamux.h"

namespace rpc::vrpc {

// One stream of a multiplexed connection.
class MuxedStream : public base::conn::Conn {
 public:
  virtual Error CloseRead() = 0;
  virtual Error CloseWrite() = 0;
  virtual Error Reset() = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  // The next stream opened by the remote end.
  virtual Result<std::shared_ptr<MuxedStream>> AcceptStream(const base::context::Context& ctx) = 0;
  virtual Error Close() = 0;
  virtual bool IsClosed() = 0;
  virtual Result<std::shared_ptr<MuxedStream>> OpenStream(const base::context::Context& ctx) = 0;
};

// The multiplexer settings of these links: no keep-alive, no practical limit on incoming
// streams, 256 KiB initial and 16 MiB maximum stream windows, no read buffering, 64 KiB frames.
yamux::Config NewYamuxConfig();

// Starts a multiplexer over conn, in the client role when outbound.
Result<std::shared_ptr<MuxedConn>> NewMuxedConn(std::unique_ptr<base::conn::Conn> conn,
                                                bool outbound,
                                                std::optional<yamux::Config> config = {});
// NewMuxedConn over a connection made of a plain byte stream (RwcConn, 10 buffers).
Result<std::shared_ptr<MuxedConn>> NewMuxedConnWithRwc(
    const base::context::Context& ctx, std::shared_ptr<base::conn::ReadWriteCloser> rwc,
    bool outbound, std::optional<yamux::Config> config = {});

// Multiplexer reset errors become ErrStreamReset() (or a ConnResetError when wrapped).
Error TranslateReset(Error err);

// How a server treats the streams of one multiplexed connection. The remote end decides how many
// streams it opens and what it sends on them, so each connection is bounded: at most
// max_served_streams streams are served at once, each holding at most its receive window (256 KiB)
// of received bytes, and large packets (read_budget.h) hold at most read_budget more in all. With
// the defaults one connection holds at most 256 x 256 KiB + 16 MiB = 80 MiB of received bytes.
inline constexpr size_t kMaxServedStreams = 256;

struct ServerConfig {
  // Streams served at once; a stream beyond them is reset at once ("stream reset" to the caller).
  // Long-lived calls (watches, nested streams) each keep one.
  size_t max_served_streams = kMaxServedStreams;
  size_t read_budget = kDefaultReadBudget;
  // A stream whose first packet has not arrived by then is reset, so that streams opened and left
  // silent do not hold the server's tasks.
  std::chrono::milliseconds first_packet_timeout{5000};
  // Called (may be empty) each time a served stream has ended and given its slot back.
  std::function<void()> slot_freed;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Invoker> invoker, ServerConfig config = {})
      : invoker_(std::move(invoker)), config_(config) {}
  Server(std::shared_ptr<Invoker> invoker, size_t max_served_streams)
      : invoker_(std::move(invoker)), config_([max_served_streams] {
          ServerConfig c;
          c.max_served_streams = max_served_streams;
          return c;
        }()) {}
  const std::shared_ptr<Invoker>& GetInvoker() const { return invoker_; }
  const ServerConfig& config() const { return config_; }
  // Serves one call on the stream; returns when reading it has ended.
  void HandleStream(const base::context::Context& ctx,
                    std::shared_ptr<base::conn::ReadWriteCloser> rwc);
  // Serves every stream the remote opens, as ServerConfig says, until ctx ends ("context
  // canceled") or the connection closes ("EOF"). Never closes the connection.
  Error AcceptMuxedConn(const base::context::Context& ctx, const std::shared_ptr<MuxedConn>& mc);

 private:
  static void ServeMuxedStream(const base::context::Context& ctx,
                               const std::shared_ptr<Invoker>& invoker,
                               std::chrono::milliseconds first_packet_timeout,
                               std::shared_ptr<MuxedStream> s, std::shared_ptr<ReadBudget> budget);

  std::shared_ptr<Invoker> invoker_;
  const ServerConfig config_;
};

inline std::shared_ptr<Server> NewServer(std::shared_ptr<Invoker> invoker,
                                         ServerConfig config = {}) {
  return std::make_shared<Server>(std::move(invoker), config);
}
inline std::shared_ptr<Server> NewServer(std::shared_ptr<Invoker> invoker,
                                         size_t max_served_streams) {
  return std::make_shared<Server>(std::move(invoker), max_served_streams);
}

OpenStreamFunc NewOpenStreamWithMuxedConn(std::shared_ptr<MuxedConn> mc);
inline std::shared_ptr<Client> NewClientWithMuxedConn(std::shared_ptr<MuxedConn> mc) {
  return NewClient(NewOpenStreamWithMuxedConn(std::move(mc)));
}
// Each call gets an in-memory pipe whose other end the server serves in this process.
OpenStreamFunc NewServerPipe(std::shared_ptr<Server> server);

// Whether the call served under ctx was made in this process through NewServerPipe, and not on
// behalf of a call that came in over a multiplexed connection. Services that must not be reached
// from other processes check it when nothing else vouches for the caller.
bool IsInProcessCall(const base::context::Context& ctx);

}  // namespace rpc::vrpc
