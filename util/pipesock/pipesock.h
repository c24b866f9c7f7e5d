// Listening on a local named pipe of this program.
//
// A parent process listens on a pipe named after a child's instance id and accepts the child's
// connections on it; the connections are ordinary stream connections, so the stream multiplexing
// above them does not know that it runs over a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/sock/sock.h"
#include "base/errors/errors.h"
#include "base/log/log.h"

namespace util::pipesock {

// Every pipe of this program lives under this path.
inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\quarn\)";

// Listens on kPipePrefix + pipe_name (the name is appended as given) and logs
// "listening on named pipe: <path>" at debug level. root_dir is not used: the pipe path does not
// depend on it. Accept hands out one connection per client; Close ends a waiting Accept with
// base::conn::ErrClosed(). A name that another listener serves, or one holding a zero byte, fails
// with a base::errors::PathError of the operation "listen". A peer check, when given, refuses
// every client process whose id it does not pass.
base::errors::Result<std::unique_ptr<platform::sock::Listener>> BuildPipeListener(
    const base::log::Logger& le, std::string_view root_dir, std::string_view pipe_name,
    std::function<bool(uint32_t pid)> peer_pid_check = {});

}  // namespace util::pipesock
