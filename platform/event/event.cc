#include "platform/event/event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace platform::event {

namespace {

// The abstract address of name: a leading zero byte, then the name without a terminator.
socklen_t Address(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

Error SysError(std::string_view op, int e) {
  return base::errors::Errorf("{}: {}", op, std::strerror(e));
}

}  // namespace

Result<std::unique_ptr<Event>> Event::Create(const std::string& name) {
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return base::errors::Fail(SysError("socket", errno));
  sockaddr_un addr;
  socklen_t len = Address(name, &addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(sock);
    return base::errors::Fail(SysError("event " + name, e));
  }
  int halt = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (halt < 0) {
    int e = errno;
    ::close(sock);
    return base::errors::Fail(SysError("eventfd", e));
  }
  return std::unique_ptr<Event>(new Event(sock, halt));
}

Event::~Event() {
  ::close(sock_);
  ::close(halt_);
}

bool Event::Wait() {
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {halt_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      bool got = false;
      while (::recv(sock_, buf, sizeof buf, MSG_DONTWAIT) >= 0) got = true;
      if (got) return true;
    }
  }
}

void Event::Stop() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(halt_, &one, sizeof one);
}

Signaller::Signaller() : sock_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}

Signaller::~Signaller() {
  if (sock_ >= 0) ::close(sock_);
}

void Signaller::Signal(const std::string& name) {
  if (sock_ < 0) return;
  sockaddr_un addr;
  socklen_t len = Address(name, &addr);
  char one = 1;
  // A full queue already holds a pending signal; a missing name has no waiter yet.
  [[maybe_unused]] ssize_t n = ::sendto(sock_, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                                        reinterpret_cast<sockaddr*>(&addr), len);
}

}  // namespace platform::event
