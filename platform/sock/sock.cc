#include "platform/sock/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::sock {
namespace {

using base::conn::Addr;
using base::conn::Clock;
using base::conn::IoResult;
namespace errors = base::errors;

Error SysError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

// Waits until fd is ready for events, the deadline passes (ErrTimeout) or wake_fd fires.
// Returns null when fd is ready.
Error PollFd(int fd, short events, std::optional<Clock::time_point> deadline, int wake_fd = -1) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return base::conn::ErrTimeout();
      timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll");
    }
    if (n == 0) continue;  // the deadline is checked again at the top
    if (wake_fd >= 0 && fds[1].revents) return base::conn::ErrClosed();
    return nullptr;
  }
}

class FdConn final : public base::conn::Conn {
 public:
  FdConn(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}
  ~FdConn() override { ::close(fd_); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (closed_.load()) return {0, base::conn::ErrClosed()};
      if (auto deadline = ReadDeadline()) {
        if (Error err = PollFd(fd_, POLLIN, deadline)) return {0, err};
      }
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, closed_.load() ? base::conn::ErrClosed() : base::conn::Eof()};
      if (errno == EINTR) continue;
      if (closed_.load()) return {0, base::conn::ErrClosed()};
      return {0, SysError("read")};
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, base::conn::ErrClosed()};
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return {done, closed_.load() ? base::conn::ErrClosed() : SysError("write")};
    }
    return {done, nullptr};
  }

  Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    ::shutdown(fd_, SHUT_RDWR);
    return nullptr;
  }

  std::optional<Addr> LocalAddr() const override { return Name(false); }
  std::optional<Addr> RemoteAddr() const override { return Name(true); }

  Error SetDeadline(std::optional<Clock::time_point> t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
    return nullptr;
  }
  Error SetWriteDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
    return nullptr;
  }

 private:
  std::optional<Clock::time_point> ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }

  std::optional<Addr> Name(bool peer) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) {
      return std::nullopt;
    }
    return AddrOf(ss, len, network_);
  }

 public:
  static Addr AddrOf(const sockaddr_storage& ss, socklen_t len, const std::string& network) {
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
      return {network, std::string(host) + ":" + std::to_string(ntohs(in->sin_port))};
    }
    if (ss.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
      return {network, "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port))};
    }
    auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t path_len =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return {network, std::string(un->sun_path, strnlen(un->sun_path, path_len))};
  }

 private:
  const int fd_;
  const std::string network_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

class FdListener final : public Listener {
 public:
  FdListener(int fd, std::string network, std::string unlink_path, int lock_fd = -1,
             bool same_user_only = false, std::function<bool(uint32_t)> peer_pid_check = {})
      : fd_(fd),
        wake_fd_(::eventfd(0, EFD_CLOEXEC)),
        network_(std::move(network)),
        unlink_path_(std::move(unlink_path)),
        same_user_only_(same_user_only),
        peer_pid_check_(std::move(peer_pid_check)),
        lock_fd_(lock_fd) {}
  ~FdListener() override {
    Close();
    ::close(fd_);
    ::close(wake_fd_);
  }

  Result<std::unique_ptr<base::conn::Conn>> Accept(const base::context::Context& ctx) override {
    // Ending the context wakes the poll below through an event descriptor, which the hook shares
    // so that it stays open for a hook that is already running.
    struct EventFd {
      int fd = ::eventfd(0, EFD_CLOEXEC);
      ~EventFd() {
        if (fd >= 0) ::close(fd);
      }
    };
    auto ctx_wake = std::make_shared<EventFd>();
    if (ctx_wake->fd < 0) return errors::Fail(SysError("eventfd"));
    auto stop = base::context::AfterFunc(ctx, [ctx_wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(ctx_wake->fd, &one, sizeof(one));
    });
    struct StopOnExit {
      base::context::StopFunc& stop;
      ~StopOnExit() { stop(); }
    } stop_on_exit{stop};
    for (;;) {
      if (closed_.load()) return errors::Fail(base::conn::ErrClosed());
      if (Error err = ctx.Err()) return errors::Fail(err);
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {ctx_wake->fd, POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(SysError("poll"));
      }
      if (fds[1].revents) return errors::Fail(base::conn::ErrClosed());
      if (fds[2].revents) continue;  // the context ended: reported at the top
      int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return errors::Fail(SysError("accept"));
      }
      if ((same_user_only_ && !SameUser(cfd)) || (peer_pid_check_ && !PeerPidPasses(cfd))) {
        ::close(cfd);
        continue;
      }
      // Connections are used blocking.
      ::fcntl(cfd, F_SETFL, ::fcntl(cfd, F_GETFL) & ~O_NONBLOCK);
      if (network_ == "tcp") {
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return std::unique_ptr<base::conn::Conn>(std::make_unique<FdConn>(cfd, network_));
    }
  }

  Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof(one));
    if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
    // Released only after the socket file is gone, so the next holder binds a fresh one.
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    return nullptr;
  }

  base::conn::Addr Addr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return FdConn::AddrOf(ss, len, network_);
  }

 private:
  const int fd_;
  const int wake_fd_;
  const std::string network_;
  const std::string unlink_path_;
  const bool same_user_only_;
  const std::function<bool(uint32_t)> peer_pid_check_;
  int lock_fd_;  // written only by the one Close that wins closed_
  std::atomic<bool> closed_{false};

  static bool SameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
  }
  bool PeerPidPasses(int fd) const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
    return peer_pid_check_(static_cast<uint32_t>(cred.pid));
  }
};

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return errors::Fail(errors::Errorf("socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<sockaddr_storage> TcpAddr(const std::string& host_port, socklen_t* len) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    return errors::Fail(errors::Errorf("missing port in address: {}", host_port));
  }
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  int port = 0;
  try {
    port = std::stoi(host_port.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return errors::Fail(errors::Errorf("invalid port: {}", host_port));
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
  } else {
    return errors::Fail(errors::Errorf("invalid host: {}", host_port));
  }
  return ss;
}

Result<std::unique_ptr<Listener>> ListenOn(int family, const sockaddr* sa, socklen_t len,
                                           std::string network, std::string unlink_path,
                                           int lock_fd = -1, bool same_user_only = false,
                                           std::function<bool(uint32_t)> peer_pid_check = {}) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Error err = SysError("socket");
    if (lock_fd >= 0) ::close(lock_fd);
    return errors::Fail(err);
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (::bind(fd, sa, len) != 0 || ::listen(fd, 128) != 0) {
    Error err = SysError("listen");
    ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    return errors::Fail(err);
  }
  return std::unique_ptr<Listener>(std::make_unique<FdListener>(
      fd, std::move(network), std::move(unlink_path), lock_fd, same_user_only,
      std::move(peer_pid_check)));
}

Result<std::unique_ptr<base::conn::Conn>> DialOn(int family, const sockaddr* sa, socklen_t len,
                                                 std::string network) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("socket"));
  int rc;
  do {
    rc = ::connect(fd, sa, len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error err = SysError("dial");
    ::close(fd);
    return errors::Fail(err);
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return FromFd(fd, std::move(network));
}

}  // namespace

std::unique_ptr<base::conn::Conn> FromFd(int fd, std::string network) {
  return std::make_unique<FdConn>(fd, std::move(network));
}

Result<std::pair<std::unique_ptr<base::conn::Conn>, std::unique_ptr<base::conn::Conn>>> Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::Fail(SysError("socketpair"));
  }
  return std::pair(FromFd(fds[0], "unix"), FromFd(fds[1], "unix"));
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path,
                                             const UnixListenOptions& opts) {
  auto addr = UnixAddr(path);
  if (!addr) return errors::Fail(addr.error());
  int lock_fd = -1;
  if (opts.exclusive) {
    std::string lock_path = path + ".lock";
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return errors::Fail(SysError("lock " + lock_path));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      bool held = errno == EWOULDBLOCK;
      Error err = SysError("lock " + lock_path);
      ::close(lock_fd);
      if (held) {
        errno = EADDRINUSE;
        err = SysError("listen");
      }
      return errors::Fail(err);
    }
  }
  ::unlink(path.c_str());
  return ListenOn(AF_UNIX, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr), "unix", path,
                  lock_fd, opts.same_user_only, opts.peer_pid_check);
}

Result<std::unique_ptr<Listener>> ListenTcp(const std::string& host_port) {
  socklen_t len = 0;
  auto addr = TcpAddr(host_port, &len);
  if (!addr) return errors::Fail(addr.error());
  return ListenOn(addr->ss_family, reinterpret_cast<const sockaddr*>(&*addr), len, "tcp", "");
}

Result<std::unique_ptr<base::conn::Conn>> DialUnix(const std::string& path) {
  auto addr = UnixAddr(path);
  if (!addr) return errors::Fail(addr.error());
  return DialOn(AF_UNIX, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr), "unix");
}

Result<std::unique_ptr<base::conn::Conn>> DialTcp(const std::string& host_port) {
  socklen_t len = 0;
  auto addr = TcpAddr(host_port, &len);
  if (!addr) return errors::Fail(addr.error());
  return DialOn(addr->ss_family, reinterpret_cast<const sockaddr*>(&*addr), len, "tcp");
}

}  // namespace platform::sock
