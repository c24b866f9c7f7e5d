#include "util/pipesock/pipesock.h"

#include <string>

#include "platform/pipe/pipe.h"

namespace util::pipesock {

base::errors::Result<std::unique_ptr<platform::sock::Listener>> BuildPipeListener(
    const base::log::Logger& le, std::string_view /*root_dir*/, std::string_view pipe_name,
    std::function<bool(uint32_t pid)> peer_pid_check) {
  std::string path = std::string(kPipePrefix) + std::string(pipe_name);
  le.Debugf("listening on named pipe: {}", path);
  return platform::pipe::Listen(path, std::move(peer_pid_check));
}

}  // namespace util::pipesock
