// Where call streams come from and how a server serves them: multiplexed connections (yamux),
// the Server, and the open-stream functions of clients (a stream of a multiplexed connection per
// call, or an in-process pipe to a server).
#pragma once

#include <memory>
#include <optional>

#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/yamux/yamux.h"
#include "base/conn/conn.h"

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

// Streams of one multiplexed connection that a server serves at once. Each served stream costs
// two tasks and its call's buffers, and the remote end decides how many it opens: while this many
// are served, further streams wait in the multiplexer's accept backlog, and beyond that the
// multiplexer refuses them with a reset.
inline constexpr size_t kMaxServedStreams = 1000;

class Server {
 public:
  explicit Server(std::shared_ptr<Invoker> invoker, size_t max_served_streams = kMaxServedStreams)
      : invoker_(std::move(invoker)), max_served_streams_(max_served_streams) {}
  const std::shared_ptr<Invoker>& GetInvoker() const { return invoker_; }
  // Serves one call on the stream; returns when reading it has ended.
  void HandleStream(const base::context::Context& ctx,
                    std::shared_ptr<base::conn::ReadWriteCloser> rwc);
  // Serves every stream the remote opens, at most max_served_streams at once, until ctx ends
  // ("context canceled") or the connection closes ("EOF"). Never closes the connection.
  Error AcceptMuxedConn(const base::context::Context& ctx, const std::shared_ptr<MuxedConn>& mc);

 private:
  std::shared_ptr<Invoker> invoker_;
  const size_t max_served_streams_;
};

inline std::shared_ptr<Server> NewServer(std::shared_ptr<Invoker> invoker,
                                         size_t max_served_streams = kMaxServedStreams) {
  return std::make_shared<Server>(std::move(invoker), max_served_streams);
}

OpenStreamFunc NewOpenStreamWithMuxedConn(std::shared_ptr<MuxedConn> mc);
inline std::shared_ptr<Client> NewClientWithMuxedConn(std::shared_ptr<MuxedConn> mc) {
  return NewClient(NewOpenStreamWithMuxedConn(std::move(mc)));
}
// Each call gets an in-memory pipe whose other end the server serves in this process.
OpenStreamFunc NewServerPipe(std::shared_ptr<Server> server);

}  // namespace rpc::vrpc
