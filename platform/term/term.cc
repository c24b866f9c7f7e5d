#include "platform/term/term.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::term {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

base::errors::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errors::Errorf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace platform::term
