// Stream sockets (Unix-domain and TCP) as connections.
//
// A socket connection may be read by one task and written by another at once; Close from any
// task ends waiting reads and writes (the socket is shut down; the descriptor is released when the
// connection is destroyed). Read deadlines are kept with poll, so no task polls in a loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::sock {

using base::errors::Error;
using base::errors::Result;

// Wraps a connected stream socket descriptor; takes ownership of fd.
std::unique_ptr<base::conn::Conn> FromFd(int fd, std::string network);

// Two connected ends of a Unix-domain stream socket pair.
Result<std::pair<std::unique_ptr<base::conn::Conn>, std::unique_ptr<base::conn::Conn>>> Pair();

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ends with the context's error when ctx ends first, or with
  // base::conn::ErrClosed() after Close.
  virtual Result<std::unique_ptr<base::conn::Conn>> Accept(const base::context::Context& ctx) = 0;
  virtual Error Close() = 0;
  virtual base::conn::Addr Addr() const = 0;
};

struct UnixListenOptions {
  // Refuse a path that a live listener holds ("listen: Address already in use") instead of
  // replacing its socket file; a socket file that no listener holds any more is still replaced.
  // The hold is a lock on the file path + ".lock", which stays behind after Close.
  bool exclusive = false;
  // Hand out only connections whose peer runs as this process's user; others are closed unseen.
  bool same_user_only = false;
  // Hand out only connections whose peer process (its credentials at connect time) passes this
  // check; others are closed unseen. Empty: every peer that the rules above let through.
  std::function<bool(uint32_t pid)> peer_pid_check = nullptr;
};

// Listens on a Unix-domain socket at path (an existing socket file there is replaced, unless
// opts.exclusive and a live listener holds it).
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path,
                                             const UnixListenOptions& opts = {});
// Listens on a TCP address "host:port" (port 0 picks a free one; see Addr()).
Result<std::unique_ptr<Listener>> ListenTcp(const std::string& host_port);

Result<std::unique_ptr<base::conn::Conn>> DialUnix(const std::string& path);
Result<std::unique_ptr<base::conn::Conn>> DialTcp(const std::string& host_port);

}  // namespace platform::sock
