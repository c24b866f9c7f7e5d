#include "platform/regkey/regkey.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/known/known.h"
#include "platform/syserr/syserr.h"

namespace platform::regkey {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxValue = 64 * 1024;

Result<std::string> Folder(const std::string& path) {
  auto config = known::UserConfigDir();
  if (!config) return config;
  std::string folder = *config + "/ostravine-registry/HKCU";
  std::string rest;
  for (char c : path) rest += c == '\\' ? '/' : c;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string el = rest.substr(i, j - i);
    if (el == "." || el == "..") return Fail(base::errors::New("invalid key path " + path));
    if (!el.empty()) folder += "/" + el;
    i = j + 1;
  }
  return folder;
}

}  // namespace

Result<Key> Key::Open(const std::string& path) {
  auto folder = Folder(path);
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return Fail(syserr::PathErr("open key", path, ENOENT));
  return Key(*folder);
}

Result<Key> Key::Create(const std::string& path) {
  auto folder = Folder(path);
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return Fail(syserr::PathErr("create key", path, ec.value()));
  return Key(*folder);
}

Result<std::string> Key::ReadString(const std::string& name) const {
  if (name.find('/') != std::string::npos) return Fail(base::errors::New("invalid value name " + name));
  std::ifstream in(folder_ + "/" + name, std::ios::binary);
  if (!in) return Fail(syserr::PathErr("read value", name, ENOENT));
  std::string v(kMaxValue + 1, '\0');
  in.read(v.data(), static_cast<std::streamsize>(v.size()));
  v.resize(static_cast<size_t>(in.gcount()));
  if (v.size() > kMaxValue) return Fail(base::errors::New("value " + name + " is too large"));
  return v;
}

Result<uint32_t> Key::ReadDword(const std::string& name) const {
  auto text = ReadString(name);
  if (!text) return Fail(text.error());
  uint32_t v = 0;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return Fail(base::errors::New("value " + name + " is not a DWORD"));
  return v;
}

Error Key::WriteString(const std::string& name, const std::string& value) const {
  std::string tmp = folder_ + "/." + name + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value;
    if (!out) return base::errors::New("write value " + name + " failed");
  }
  std::error_code ec;
  fs::rename(tmp, folder_ + "/" + name, ec);
  return ec ? syserr::PathErr("write value", name, ec.value()) : nullptr;
}

Error Key::WriteDword(const std::string& name, uint32_t value) const {
  return WriteString(name, std::to_string(value));
}

Error Key::Delete(const std::string& name) const {
  std::error_code ec;
  fs::remove(folder_ + "/" + name, ec);
  return ec ? syserr::PathErr("delete value", name, ec.value()) : nullptr;
}

Result<Watch> Watch::Start(const Key& key) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(syserr::FromErrno(errno));
  if (::inotify_add_watch(in, key.folder().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
    int e = errno;
    ::close(in);
    return Fail(syserr::PathErr("watch", key.folder(), e));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int e = errno;
    ::close(in);
    return Fail(syserr::FromErrno(e));
  }
  return Watch(in, stop);
}

Watch::Watch(Watch&& o) noexcept : inotify_(o.inotify_), stop_(o.stop_) {
  o.inotify_ = -1;
  o.stop_ = -1;
}

Watch::~Watch() {
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
}

Error Watch::Wait() {
  for (;;) {
    struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return syserr::FromErrno(errno);
    if (fds[1].revents) return base::errors::New("the watch was stopped");
    // Drain every pending event: a burst of writes is one change.
    alignas(struct inotify_event) char buf[4096];
    bool any = false;
    for (ssize_t n; (n = ::read(inotify_, buf, sizeof(buf))) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if (ev->mask & IN_IGNORED) return base::errors::New("the key was deleted");
        // Temporary files of a value being written do not count.
        if (ev->len == 0 || ev->name[0] != '.') any = true;
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    if (any) return nullptr;
  }
}

void Watch::Stop() {
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof(one));
}

}  // namespace platform::regkey
