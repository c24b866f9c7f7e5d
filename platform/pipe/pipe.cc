#include "platform/pipe/pipe.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/errors/path_error.h"

namespace platform::pipe {
namespace {

namespace errors = base::errors;
using base::conn::Addr;
using base::conn::IoResult;

Error SysError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

// Makes dir with mode 0700, or checks that the one there is a folder that only this user can use.
Error EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return errors::Errorf("{} is not a private folder of this user", dir);
  }
  return nullptr;
}

Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string dir = fmt::format("/tmp/ostravine-{}", ::geteuid());
  if (Error err = EnsurePrivateDir(dir)) return errors::Fail(err);
  return dir;
}

bool KeptAsIs(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || (c == '.' && !first);
}

std::string EscapePart(std::string_view part) {
  if (part.empty()) return "%";
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (KeptAsIs(c, i == 0)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A connection on a pipe: the socket connection, with the pipe path as both of its addresses.
class PipeConn final : public base::conn::Conn {
 public:
  PipeConn(std::unique_ptr<base::conn::Conn> conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  IoResult Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  std::optional<Addr> LocalAddr() const override { return Addr{"pipe", path_}; }
  std::optional<Addr> RemoteAddr() const override { return Addr{"pipe", path_}; }
  Error SetDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return conn_->SetDeadline(t);
  }
  Error SetReadDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return conn_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(std::optional<base::conn::Clock::time_point> t) override {
    return conn_->SetWriteDeadline(t);
  }

 private:
  const std::unique_ptr<base::conn::Conn> conn_;
  const std::string path_;
};

class PipeListener final : public sock::Listener {
 public:
  PipeListener(std::unique_ptr<sock::Listener> listener, std::string path)
      : listener_(std::move(listener)), path_(std::move(path)) {}

  Result<std::unique_ptr<base::conn::Conn>> Accept(const base::context::Context& ctx) override {
    auto conn = listener_->Accept(ctx);
    if (!conn) return errors::Fail(conn.error());
    return std::unique_ptr<base::conn::Conn>(std::make_unique<PipeConn>(std::move(*conn), path_));
  }
  Error Close() override {
    listener_->Close();
    return nullptr;
  }
  base::conn::Addr Addr() const override { return {"pipe", path_}; }

 private:
  const std::unique_ptr<sock::Listener> listener_;
  const std::string path_;
};

// The socket path of a pipe path, or the error that op reports for it.
Result<std::string> CheckedSocketPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return errors::Fail(errors::New("invalid argument"));
  return SocketPath(path);
}

}  // namespace

Result<std::string> SocketPath(std::string_view path) {
  if (!path.starts_with(kPipeRoot)) {
    return errors::Fail(errors::Errorf("not a pipe path (want the prefix {})", kPipeRoot));
  }
  auto dir = RuntimeDir();
  if (!dir) return errors::Fail(dir.error());
  std::string out = std::move(*dir);
  std::string_view rest = path.substr(kPipeRoot.size());
  for (;;) {
    size_t sep = rest.find('\\');
    out += '/';
    out += EscapePart(rest.substr(0, sep));
    if (sep == std::string_view::npos) return out;
    if (Error err = EnsurePrivateDir(out)) return errors::Fail(err);
    rest.remove_prefix(sep + 1);
  }
}

Result<std::unique_ptr<sock::Listener>> Listen(const std::string& path,
                                               std::function<bool(uint32_t pid)> peer_pid_check) {
  auto socket_path = CheckedSocketPath(path);
  if (!socket_path) return errors::Fail(errors::NewPathError("listen", path, socket_path.error()));
  auto listener = sock::ListenUnix(*socket_path, {.exclusive = true,
                                                  .same_user_only = true,
                                                  .peer_pid_check = std::move(peer_pid_check)});
  if (!listener) {
    return errors::Fail(errors::NewPathError(
        "listen", path, errors::Wrapf(listener.error(), "unix socket {}", *socket_path)));
  }
  return std::unique_ptr<sock::Listener>(
      std::make_unique<PipeListener>(std::move(*listener), path));
}

Result<std::unique_ptr<base::conn::Conn>> Dial(const std::string& path) {
  auto socket_path = CheckedSocketPath(path);
  if (!socket_path) return errors::Fail(errors::NewPathError("dial", path, socket_path.error()));
  auto conn = sock::DialUnix(*socket_path);
  if (!conn) {
    return errors::Fail(errors::NewPathError(
        "dial", path, errors::Wrapf(conn.error(), "unix socket {}", *socket_path)));
  }
  return std::unique_ptr<base::conn::Conn>(std::make_unique<PipeConn>(std::move(*conn), path));
}

}  // namespace platform::pipe
