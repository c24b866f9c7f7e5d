#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform::random {

base::errors::Error Fill(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errors::Errorf("getrandom: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

}  // namespace platform::random
