// Local named pipes: stream listeners and connections on a pipe path "\\.\pipe\<name>".
//
// Only processes of the same user on the same machine reach a pipe. On Linux a pipe is a
// Unix-domain socket at a path derived from the pipe path in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private folder under /tmp; every folder made here has mode 0700):
// "\\.\pipe\quarn\abc" is "<runtime>/quarn/abc". A pipe path has one listener at a time, and the
// listener hands out only clients of the same user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sock/sock.h"
#include "base/conn/conn.h"
#include "base/errors/errors.h"

namespace platform::pipe {

using base::errors::Error;
using base::errors::Result;

// The prefix of every pipe path.
inline constexpr std::string_view kPipeRoot = R"(\\.\pipe\)";

// Listens on the pipe path. Errors are path errors (base::errors::PathError) with the operation
// "listen" and the pipe path, among them a path that holds a zero byte, that does not start with
// kPipeRoot, or that another listener serves. Accept after Close, or while Close runs, returns
// base::conn::ErrClosed(). The listener's address, and both addresses of its connections, are
// {"pipe", path}.
// A peer check (sock::UnixListenOptions::peer_pid_check) narrows the clients further.
Result<std::unique_ptr<sock::Listener>> Listen(const std::string& path,
                                               std::function<bool(uint32_t pid)> peer_pid_check = {});

// Opens a client connection to the pipe path (path errors with the operation "dial"). It does not
// wait: a pipe that nobody serves fails at once.
Result<std::unique_ptr<base::conn::Conn>> Dial(const std::string& path);

// The socket path of a pipe path, making the folders on the way. Each part of the path between
// backslashes becomes one folder or file name: bytes other than letters, digits, '-', '_' and '.'
// (and a leading '.') are written as %XX, and an empty part as "%".
Result<std::string> SocketPath(std::string_view path);

}  // namespace platform::pipe
