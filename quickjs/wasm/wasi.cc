#include "quickjs/wasm/wasi.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"

namespace quickjs::wasm {
namespace beneath = platform::beneath;

const char* const kWasiFunctions[21] = {
    "environ_get",
    "environ_sizes_get",
    "clock_time_get",
    "fd_close",
    "fd_fdstat_get",
    "fd_fdstat_set_flags",
    "fd_prestat_get",
    "fd_prestat_dir_name",
    "fd_read",
    "fd_readdir",
    "fd_seek",
    "fd_write",
    "path_create_directory",
    "path_filestat_get",
    "path_filestat_set_times",
    "path_open",
    "path_remove_directory",
    "path_rename",
    "path_unlink_file",
    "poll_oneoff",
    "proc_exit",
};

const char* const kWasiTypes[21] = {
    "(i32, i32) -> (i32)",                                     // environ_get
    "(i32, i32) -> (i32)",                                     // environ_sizes_get
    "(i32, i64, i32) -> (i32)",                                // clock_time_get
    "(i32) -> (i32)",                                          // fd_close
    "(i32, i32) -> (i32)",                                     // fd_fdstat_get
    "(i32, i32) -> (i32)",                                     // fd_fdstat_set_flags
    "(i32, i32) -> (i32)",                                     // fd_prestat_get
    "(i32, i32, i32) -> (i32)",                                // fd_prestat_dir_name
    "(i32, i32, i32, i32) -> (i32)",                           // fd_read
    "(i32, i32, i32, i64, i32) -> (i32)",                      // fd_readdir
    "(i32, i64, i32, i32) -> (i32)",                           // fd_seek
    "(i32, i32, i32, i32) -> (i32)",                           // fd_write
    "(i32, i32, i32) -> (i32)",                                // path_create_directory
    "(i32, i32, i32, i32, i32) -> (i32)",                      // path_filestat_get
    "(i32, i32, i32, i32, i64, i64, i32) -> (i32)",            // path_filestat_set_times
    "(i32, i32, i32, i32, i32, i64, i64, i32, i32) -> (i32)",  // path_open
    "(i32, i32, i32) -> (i32)",                                // path_remove_directory
    "(i32, i32, i32, i32, i32, i32) -> (i32)",                 // path_rename
    "(i32, i32, i32) -> (i32)",                                // path_unlink_file
    "(i32, i32, i32, i32) -> (i32)",                           // poll_oneoff
    "(i32) -> ()",                                             // proc_exit
};

namespace {

// WASI errno values.
enum : uint32_t {
  kSuccess = 0,
  k2Big = 1,
  kAcces = 2,
  kAgain = 6,
  kBadf = 8,
  kBusy = 10,
  kExist = 20,
  kFault = 21,
  kFbig = 22,
  kIntr = 27,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kMlink = 34,
  kNametoolong = 37,
  kNodev = 43,
  kNoent = 44,
  kNomem = 48,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kNotsup = 58,
  kNotty = 59,
  kNxio = 60,
  kOverflow = 61,
  kPerm = 63,
  kPipe = 64,
  kRofs = 69,
  kSpipe = 70,
  kTxtbsy = 74,
  kNotcapable = 76,
};

enum : uint8_t {
  kTypeUnknown = 0,
  kTypeBlock = 1,
  kTypeCharacter = 2,
  kTypeDirectory = 3,
  kTypeRegular = 4,
  kTypeSocketStream = 6,
  kTypeSymlink = 7,
};

constexpr uint64_t kRightFdRead = 1ull << 1;
constexpr uint64_t kRightFdWrite = 1ull << 6;
constexpr uint64_t kAllRights = (1ull << 29) - 1;
constexpr uint32_t kMaxFds = 1024;
constexpr uint32_t kMaxIovs = 1024;
constexpr uint32_t kMaxPath = 4096;
constexpr uint32_t kMaxSubscriptions = 4096;

uint32_t FromErrno(int e) {
  if (e == 0) return kSuccess;
  switch (static_cast<std::errc>(e)) {
    case std::errc::argument_list_too_long:
      return k2Big;
    case std::errc::permission_denied:
      return kAcces;
    case std::errc::resource_unavailable_try_again:
      return kAgain;
    case std::errc::bad_file_descriptor:
      return kBadf;
    case std::errc::device_or_resource_busy:
      return kBusy;
    case std::errc::file_exists:
      return kExist;
    case std::errc::bad_address:
      return kFault;
    case std::errc::file_too_large:
      return kFbig;
    case std::errc::interrupted:
      return kIntr;
    case std::errc::invalid_argument:
      return kInval;
    case std::errc::io_error:
      return kIo;
    case std::errc::is_a_directory:
      return kIsdir;
    case std::errc::too_many_symbolic_link_levels:
      return kLoop;
    case std::errc::too_many_files_open:
      return kMfile;
    case std::errc::too_many_links:
      return kMlink;
    case std::errc::filename_too_long:
      return kNametoolong;
    case std::errc::no_such_device:
      return kNodev;
    case std::errc::no_such_file_or_directory:
      return kNoent;
    case std::errc::not_enough_memory:
      return kNomem;
    case std::errc::no_space_on_device:
      return kNospc;
    case std::errc::function_not_supported:
      return kNosys;
    case std::errc::not_a_directory:
      return kNotdir;
    case std::errc::directory_not_empty:
      return kNotempty;
    case std::errc::not_supported:
      return kNotsup;
    case std::errc::inappropriate_io_control_operation:
      return kNotty;
    case std::errc::no_such_device_or_address:
      return kNxio;
    case std::errc::value_too_large:
      return kOverflow;
    case std::errc::operation_not_permitted:
      return kPerm;
    case std::errc::broken_pipe:
      return kPipe;
    case std::errc::read_only_file_system:
      return kRofs;
    case std::errc::invalid_seek:
      return kSpipe;
    case std::errc::text_file_busy:
      return kTxtbsy;
    // A path that would leave its root.
    case std::errc::cross_device_link:
      return kNotcapable;
    default:
      return kIo;
  }
}

uint8_t FileType(beneath::Type t) {
  switch (t) {
    case beneath::Type::kBlock:
      return kTypeBlock;
    case beneath::Type::kCharacter:
      return kTypeCharacter;
    case beneath::Type::kDirectory:
      return kTypeDirectory;
    case beneath::Type::kRegular:
      return kTypeRegular;
    case beneath::Type::kSocket:
      return kTypeSocketStream;
    case beneath::Type::kSymlink:
      return kTypeSymlink;
    default:
      return kTypeUnknown;
  }
}

int64_t SystemNs(bool realtime) {
  auto d = realtime ? std::chrono::system_clock::now().time_since_epoch()
                    : std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The guest buffers of an iovec array, checked against memory.
bool Iovecs(Memory m, uint32_t iovs, uint32_t n, std::vector<std::span<uint8_t>>* out) {
  if (n > kMaxIovs) return false;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t buf, len;
    if (!m.Load(uint64_t(iovs) + 8 * i, &buf) || !m.Load(uint64_t(iovs) + 8 * i + 4, &len))
      return false;
    if (!m.InRange(buf, len)) return false;
    out->emplace_back(m.data + buf, len);
  }
  return true;
}

}  // namespace

Error BytesInput::Read(std::span<uint8_t> buf, size_t* n, bool* eof) {
  std::lock_guard lock(mu_);
  *n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, *n);
  pos_ += *n;
  *eof = pos_ == data_.size();
  return nullptr;
}

Error BufferOutput::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  data_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return nullptr;
}

std::string BufferOutput::Text() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::string ExitError::Message() const { return "exit status " + std::to_string(code_); }

const Error& ErrClosed() {
  static const Error err = base::errors::New("instance closed");
  return err;
}

const Error& ErrBroken() {
  static const Error err =
      base::errors::New("instance unusable: an earlier call trapped or was cancelled");
  return err;
}

Wasi::Wasi(const ModuleConfig& config) : config_(config) {
  fds_[0].kind = Kind::kStdin;
  fds_[1].kind = Kind::kStdout;
  fds_[2].kind = Kind::kStderr;
}

Result<std::unique_ptr<Wasi>> Wasi::Create(const ModuleConfig& config) {
  std::unique_ptr<Wasi> w(new Wasi(config));
  for (const Mount& mount : config.mounts) {
    if (mount.fs) {
      Fd& f = w->fds_[w->next_fd_++];
      f.kind = Kind::kDir;
      f.fs = mount.fs;
      f.fs_path = ".";
      f.read_only = mount.read_only;
      f.preopen = mount.guest_path.empty() ? "/" : mount.guest_path;
      continue;
    }
    int fd = -1;
    if (int e = beneath::OpenRoot(mount.host_path, &fd)) {
      return base::errors::Fail(base::errors::Errorf("mount {}: {}", mount.host_path,
                                                     std::make_error_code(std::errc(e)).message()));
    }
    Fd& f = w->fds_[w->next_fd_++];
    f.kind = Kind::kDir;
    f.host = fd;
    f.read_only = mount.read_only;
    f.preopen = mount.guest_path.empty() ? "/" : mount.guest_path;
  }
  return w;
}

Wasi::~Wasi() {
  for (auto& [n, f] : fds_) {
    if (f.host >= 0) beneath::Close(f.host);
    if (f.file) f.file->Close();
  }
}

std::optional<std::string> JoinMountPath(const std::string& dir, const std::string& path) {
  std::vector<std::string_view> parts;
  auto add = [&](std::string_view p) {
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view name = p.substr(0, slash);
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(name);
    }
    return true;
  };
  if (!add(dir) || !add(path)) return std::nullopt;
  if (parts.empty()) return std::string(".");
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

uint32_t Wasi::FsPath(const Fd& dir, const std::string& path, std::string* out) {
  auto joined = JoinMountPath(dir.fs_path, path);
  if (!joined) return kNotcapable;
  *out = std::move(*joined);
  return kSuccess;
}

Wasi::Fd* Wasi::Find(uint32_t fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

int64_t Wasi::Realtime() const {
  return config_.clocks.realtime ? config_.clocks.realtime() : SystemNs(true);
}

int64_t Wasi::Monotonic() const {
  return config_.clocks.monotonic ? config_.clocks.monotonic() : SystemNs(false);
}

uint32_t Wasi::DirAndPath(Memory m, uint32_t fd, uint32_t path, uint32_t len, Fd** dir,
                          std::string* out) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  if (f->kind != Kind::kDir) return kNotdir;
  if (len > kMaxPath) return kNametoolong;
  if (!m.InRange(path, len)) return kFault;
  out->assign(reinterpret_cast<const char*>(m.data + path), len);
  if (out->find('\0') != std::string::npos) return kInval;
  // Paths are relative to their directory; an absolute one names nothing inside the root.
  if (!out->empty() && (*out)[0] == '/') return kNotcapable;
  *dir = f;
  return kSuccess;
}

uint32_t Wasi::EnvironGet(Memory m, uint32_t environ, uint32_t buf) {
  uint64_t p = buf;
  for (size_t i = 0; i < config_.env.size(); i++) {
    std::string kv = config_.env[i].first + "=" + config_.env[i].second;
    if (!m.Store(uint64_t(environ) + 4 * i, uint32_t(p))) return kFault;
    if (!m.InRange(p, kv.size() + 1)) return kFault;
    std::memcpy(m.data + p, kv.c_str(), kv.size() + 1);
    p += kv.size() + 1;
  }
  return kSuccess;
}

uint32_t Wasi::EnvironSizesGet(Memory m, uint32_t count, uint32_t size) {
  uint64_t total = 0;
  for (const auto& [k, v] : config_.env) total += k.size() + v.size() + 2;
  if (total > UINT32_MAX) return kOverflow;
  if (!m.Store(count, uint32_t(config_.env.size())) || !m.Store(size, uint32_t(total)))
    return kFault;
  return kSuccess;
}

uint32_t Wasi::ClockTimeGet(Memory m, uint32_t id, uint64_t, uint32_t out) {
  int64_t ns;
  switch (id) {
    case 0:
      ns = Realtime();
      break;
    case 1:
    case 2:
    case 3:
      ns = Monotonic();
      break;
    default:
      return kInval;
  }
  return m.Store(out, uint64_t(ns)) ? kSuccess : kFault;
}

uint32_t Wasi::FdClose(uint32_t fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return kBadf;
  if (it->second.host >= 0) beneath::Close(it->second.host);
  uint32_t e = it->second.file ? it->second.file->Close() : kSuccess;
  fds_.erase(it);
  return e;
}

uint32_t Wasi::FdFdstatGet(Memory m, uint32_t fd, uint32_t out) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  uint8_t type = kTypeCharacter;
  uint16_t flags = 0;
  if (f->kind == Kind::kDir) {
    type = kTypeDirectory;
  } else if (f->file) {
    FileStat st;
    if (uint32_t e = f->file->Stat(&st)) return e;
    type = st.type;
    flags = f->file->IsAppend() ? 1 : 0;
  } else if (f->kind == Kind::kFile) {
    beneath::Stat st;
    if (int e = beneath::FStat(f->host, &st)) return FromErrno(e);
    type = FileType(st.type);
    bool append = false, nonblock = false;
    if (int e = beneath::GetFlags(f->host, &append, &nonblock)) return FromErrno(e);
    flags = uint16_t((append ? 1 : 0) | (nonblock ? 4 : 0));
  }
  uint8_t rec[24] = {};
  rec[0] = type;
  std::memcpy(rec + 2, &flags, 2);
  uint64_t rights = kAllRights;
  std::memcpy(rec + 8, &rights, 8);
  std::memcpy(rec + 16, &rights, 8);
  if (!m.InRange(out, sizeof(rec))) return kFault;
  std::memcpy(m.data + out, rec, sizeof(rec));
  return kSuccess;
}

uint32_t Wasi::FdFdstatSetFlags(uint32_t fd, uint32_t flags) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  if (f->kind != Kind::kFile) return kSuccess;
  if (f->file) {
    if (((flags & 1) != 0) == f->file->IsAppend()) return kSuccess;
    return f->file->SetAppend((flags & 1) != 0);
  }
  return FromErrno(beneath::SetFlags(f->host, (flags & 1) != 0, (flags & 4) != 0));
}

uint32_t Wasi::FdPrestatGet(Memory m, uint32_t fd, uint32_t out) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  if (f->preopen.empty()) return kBadf;
  if (!m.Store(out, uint32_t(0)) || !m.Store(uint64_t(out) + 4, uint32_t(f->preopen.size())))
    return kFault;
  return kSuccess;
}

uint32_t Wasi::FdPrestatDirName(Memory m, uint32_t fd, uint32_t path, uint32_t len) {
  Fd* f = Find(fd);
  if (!f || f->preopen.empty()) return kBadf;
  if (len < f->preopen.size()) return kNametoolong;
  if (!m.InRange(path, f->preopen.size())) return kFault;
  std::memcpy(m.data + path, f->preopen.data(), f->preopen.size());
  return kSuccess;
}

uint32_t Wasi::FdRead(Memory m, uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nread) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  std::vector<std::span<uint8_t>> bufs;
  if (!Iovecs(m, iovs, iovs_len, &bufs)) return kFault;
  uint64_t total = 0;
  if (f->kind == Kind::kStdin) {
    for (auto& b : bufs) {
      if (b.empty()) continue;
      size_t n = 0;
      bool eof = false;
      if (!config_.stdin_stream) break;
      if (Error err = config_.stdin_stream->Read(b, &n, &eof)) return kIo;
      total += n;
      if (n < b.size() || eof) break;
    }
  } else if (f->kind == Kind::kFile && f->file) {
    for (auto& b : bufs) {
      size_t n = 0;
      if (uint32_t e = f->file->Read(b, &n)) {
        if (total == 0) return e;
        break;
      }
      total += n;
      if (n < b.size()) break;
    }
  } else if (f->kind == Kind::kFile) {
    for (auto& b : bufs) {
      size_t n = 0;
      if (int e = beneath::Read(f->host, b, &n)) {
        if (total == 0) return FromErrno(e);
        break;
      }
      total += n;
      if (n < b.size()) break;
    }
  } else if (f->kind == Kind::kDir) {
    return kIsdir;
  } else {
    return kBadf;
  }
  return m.Store(nread, uint32_t(total)) ? kSuccess : kFault;
}

uint32_t Wasi::FdReaddir(Memory m, uint32_t fd, uint32_t buf, uint32_t buf_len, uint64_t cookie,
                         uint32_t bufused) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  if (f->kind != Kind::kDir) return kNotdir;
  if (!m.InRange(buf, buf_len)) return kFault;
  if (f->fs) {
    // A fresh listing from the start: each open of a directory lists from its first entry.
    if (cookie == 0 || f->fs_listing.empty()) {
      std::unique_ptr<File> d;
      OpenFlags o;
      o.read = o.directory = true;
      if (uint32_t e = f->fs->OpenFile(f->fs_path, o, 0, &d)) return e;
      std::vector<FsDirEntry> all;
      uint32_t e = d->Readdir(0, &all);
      d->Close();
      if (e) return e;
      f->fs_listing = std::move(all);
    }
  } else if (cookie == 0 || f->listing.empty()) {
    if (int e = beneath::ListDir(f->host, &f->listing)) return FromErrno(e);
  }
  size_t count = f->fs ? f->fs_listing.size() : f->listing.size();
  uint64_t used = 0;
  for (uint64_t i = cookie; i < count && used < buf_len; i++) {
    FsDirEntry e;
    if (f->fs) {
      e = f->fs_listing[i];
    } else {
      e = {f->listing[i].name, FileType(f->listing[i].type), f->listing[i].ino};
    }
    uint8_t rec[24] = {};
    uint64_t next = i + 1;
    uint32_t namlen = uint32_t(e.name.size());
    std::memcpy(rec, &next, 8);
    std::memcpy(rec + 8, &e.ino, 8);
    std::memcpy(rec + 16, &namlen, 4);
    rec[20] = e.type;
    // Entries that do not fit are cut; the guest asks again from the last whole one.
    uint64_t n = std::min<uint64_t>(sizeof(rec), buf_len - used);
    std::memcpy(m.data + buf + used, rec, n);
    used += n;
    n = std::min<uint64_t>(namlen, buf_len - used);
    std::memcpy(m.data + buf + used, e.name.data(), n);
    used += n;
  }
  return m.Store(bufused, uint32_t(used)) ? kSuccess : kFault;
}

uint32_t Wasi::FdSeek(Memory m, uint32_t fd, uint64_t offset, uint32_t whence, uint32_t out) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  if (f->kind != Kind::kFile) return f->kind == Kind::kDir ? kBadf : kSpipe;
  if (whence > 2) return kInval;
  uint64_t pos = 0;
  if (f->file) {
    if (uint32_t e = f->file->Seek(int64_t(offset), int(whence), &pos)) return e;
    return m.Store(out, pos) ? kSuccess : kFault;
  }
  if (int e = beneath::Seek(f->host, int64_t(offset), int(whence), &pos)) return FromErrno(e);
  return m.Store(out, pos) ? kSuccess : kFault;
}

uint32_t Wasi::FdWrite(Memory m, uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nwritten) {
  Fd* f = Find(fd);
  if (!f) return kBadf;
  std::vector<std::span<uint8_t>> bufs;
  if (!Iovecs(m, iovs, iovs_len, &bufs)) return kFault;
  uint64_t total = 0;
  if (f->kind == Kind::kStdout || f->kind == Kind::kStderr) {
    auto& out = f->kind == Kind::kStdout ? config_.stdout_stream : config_.stderr_stream;
    for (auto& b : bufs) {
      if (out && !b.empty()) {
        if (Error err = out->Write(b)) return kIo;
      }
      total += b.size();
    }
  } else if (f->kind == Kind::kFile && f->file) {
    for (auto& b : bufs) {
      size_t n = 0;
      uint32_t e = f->file->Write(b, &n);
      total += n;
      if (e) {
        if (total == 0) return e;
        break;
      }
      if (n < b.size()) break;
    }
  } else if (f->kind == Kind::kFile) {
    for (auto& b : bufs) {
      size_t n = 0;
      if (int e = beneath::Write(f->host, b, &n)) {
        if (total == 0) return FromErrno(e);
        break;
      }
      total += n;
      if (n < b.size()) break;
    }
  } else {
    return kBadf;
  }
  return m.Store(nwritten, uint32_t(total)) ? kSuccess : kFault;
}

uint32_t Wasi::PathCreateDirectory(Memory m, uint32_t fd, uint32_t path, uint32_t len) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  if (dir->read_only) return kRofs;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    return dir->fs->Mkdir(fp, 0755);
  }
  return FromErrno(beneath::Mkdir(dir->host, p));
}

uint32_t Wasi::PathFilestatGet(Memory m, uint32_t fd, uint32_t flags, uint32_t path, uint32_t len,
                               uint32_t out) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  beneath::Stat st;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    FileStat fst;
    uint32_t e = (flags & 1) ? dir->fs->Stat(fp, &fst) : dir->fs->Lstat(fp, &fst);
    if (e) return e;
    uint8_t rec[64] = {};
    std::memcpy(rec, &fst.dev, 8);
    std::memcpy(rec + 8, &fst.ino, 8);
    rec[16] = fst.type;
    std::memcpy(rec + 24, &fst.nlink, 8);
    std::memcpy(rec + 32, &fst.size, 8);
    std::memcpy(rec + 40, &fst.atim_ns, 8);
    std::memcpy(rec + 48, &fst.mtim_ns, 8);
    std::memcpy(rec + 56, &fst.ctim_ns, 8);
    if (!m.InRange(out, sizeof(rec))) return kFault;
    std::memcpy(m.data + out, rec, sizeof(rec));
    return kSuccess;
  }
  if (int e = beneath::StatAt(dir->host, p.empty() ? "." : p, (flags & 1) != 0, &st))
    return FromErrno(e);
  uint8_t rec[64] = {};
  std::memcpy(rec, &st.dev, 8);
  std::memcpy(rec + 8, &st.ino, 8);
  rec[16] = FileType(st.type);
  std::memcpy(rec + 24, &st.nlink, 8);
  std::memcpy(rec + 32, &st.size, 8);
  std::memcpy(rec + 40, &st.atim_ns, 8);
  std::memcpy(rec + 48, &st.mtim_ns, 8);
  std::memcpy(rec + 56, &st.ctim_ns, 8);
  if (!m.InRange(out, sizeof(rec))) return kFault;
  std::memcpy(m.data + out, rec, sizeof(rec));
  return kSuccess;
}

uint32_t Wasi::PathFilestatSetTimes(Memory m, uint32_t fd, uint32_t flags, uint32_t path,
                                    uint32_t len, uint64_t atim, uint64_t mtim,
                                    uint32_t fst_flags) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  if (dir->read_only) return kRofs;
  if ((fst_flags & 3) == 3 || (fst_flags & 12) == 12) return kInval;
  std::optional<int64_t> a, mt;
  if (fst_flags & 1) a = int64_t(atim);
  if (fst_flags & 2) a = -1;
  if (fst_flags & 4) mt = int64_t(mtim);
  if (fst_flags & 8) mt = -1;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    return dir->fs->Utimens(fp, a, mt);
  }
  return FromErrno(beneath::SetTimes(dir->host, p.empty() ? "." : p, (flags & 1) != 0, a, mt));
}

uint32_t Wasi::PathOpen(Memory m, uint32_t fd, uint32_t dirflags, uint32_t path, uint32_t len,
                        uint32_t oflags, uint64_t rights_base, uint64_t, uint32_t fdflags,
                        uint32_t out) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  if (fds_.size() >= kMaxFds) return kMfile;
  beneath::OpenOptions o;
  o.create = (oflags & 1) != 0;
  o.directory = (oflags & 2) != 0;
  o.exclusive = (oflags & 4) != 0;
  o.truncate = (oflags & 8) != 0;
  o.write = (rights_base & kRightFdWrite) != 0 && !o.directory;
  o.read = (rights_base & kRightFdRead) != 0 || !o.write;
  o.append = (fdflags & 1) != 0;
  o.nonblock = (fdflags & 4) != 0;
  o.follow = (dirflags & 1) != 0;
  bool read_only = dir->read_only;
  if (read_only && (o.write || o.create || o.truncate || o.append)) return kRofs;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    OpenFlags fo{o.read, o.write, o.create, o.directory, o.exclusive, o.truncate, o.append};
    std::unique_ptr<File> file;
    if (uint32_t e = dir->fs->OpenFile(fp, fo, 0644, &file)) return e;
    if (!file) return kIo;
    if (o.directory && !file->IsDir()) {
      file->Close();
      return kNotdir;
    }
    uint32_t n = next_fd_;
    while (fds_.count(n)) n++;
    if (!m.Store(out, n)) {
      file->Close();
      return kFault;
    }
    next_fd_ = n + 1;
    Fd& f = fds_[n];
    f.fs = dir->fs;
    f.read_only = read_only;
    if (file->IsDir()) {
      // Listings reopen the directory; the descriptor keeps only its path.
      file->Close();
      f.kind = Kind::kDir;
      f.fs_path = fp;
    } else {
      f.kind = Kind::kFile;
      f.file = std::move(file);
    }
    return kSuccess;
  }
  int host = -1;
  int e = beneath::Open(dir->host, p.empty() ? "." : p, o, &host);
  if (e == EISDIR && o.write) return kIsdir;
  if (e) return FromErrno(e);
  beneath::Stat st;
  if (int e2 = beneath::FStat(host, &st)) {
    beneath::Close(host);
    return FromErrno(e2);
  }
  uint32_t n = next_fd_;
  while (fds_.count(n)) n++;
  next_fd_ = n + 1;
  if (!m.Store(out, n)) {
    beneath::Close(host);
    return kFault;
  }
  Fd& f = fds_[n];
  f.kind = st.type == beneath::Type::kDirectory ? Kind::kDir : Kind::kFile;
  f.host = host;
  f.read_only = read_only;
  return kSuccess;
}

uint32_t Wasi::PathRemoveDirectory(Memory m, uint32_t fd, uint32_t path, uint32_t len) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  if (dir->read_only) return kRofs;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    return dir->fs->Rmdir(fp);
  }
  return FromErrno(beneath::Rmdir(dir->host, p));
}

uint32_t Wasi::PathRename(Memory m, uint32_t fd, uint32_t old_path, uint32_t old_len,
                          uint32_t new_fd, uint32_t new_path, uint32_t new_len) {
  Fd *from, *to;
  std::string a, b;
  if (uint32_t e = DirAndPath(m, fd, old_path, old_len, &from, &a)) return e;
  if (uint32_t e = DirAndPath(m, new_fd, new_path, new_len, &to, &b)) return e;
  if (from->read_only || to->read_only) return kRofs;
  if (from->fs || to->fs) {
    if (from->fs != to->fs) return errno_::kXdev;
    std::string fa, fb;
    if (uint32_t e = FsPath(*from, a, &fa)) return e;
    if (uint32_t e = FsPath(*to, b, &fb)) return e;
    return from->fs->Rename(fa, fb);
  }
  return FromErrno(beneath::Rename(from->host, a, to->host, b));
}

uint32_t Wasi::PathUnlinkFile(Memory m, uint32_t fd, uint32_t path, uint32_t len) {
  Fd* dir;
  std::string p;
  if (uint32_t e = DirAndPath(m, fd, path, len, &dir, &p)) return e;
  if (dir->read_only) return kRofs;
  if (dir->fs) {
    std::string fp;
    if (uint32_t e = FsPath(*dir, p, &fp)) return e;
    return dir->fs->Unlink(fp);
  }
  return FromErrno(beneath::Unlink(dir->host, p));
}

uint32_t Wasi::PollOneoff(Memory m, uint32_t in, uint32_t out, uint32_t nsubs, uint32_t nevents) {
  if (nsubs == 0 || nsubs > kMaxSubscriptions) return kInval;
  if (!m.InRange(in, uint64_t(nsubs) * 48) || !m.InRange(out, uint64_t(nsubs) * 32)) return kFault;
  struct Sub {
    uint64_t userdata;
    uint8_t tag;
    uint32_t fd;
    int64_t deadline;  // monotonic ns, for a clock
  };
  std::vector<Sub> subs(nsubs);
  int64_t now = Monotonic();
  std::optional<int64_t> earliest;
  for (uint32_t i = 0; i < nsubs; i++) {
    const uint8_t* s = m.data + in + uint64_t(i) * 48;
    Sub& sub = subs[i];
    std::memcpy(&sub.userdata, s, 8);
    sub.tag = s[8];
    if (sub.tag == 0) {
      uint32_t id;
      uint64_t timeout;
      uint16_t flags;
      std::memcpy(&id, s + 16, 4);
      std::memcpy(&timeout, s + 24, 8);
      std::memcpy(&flags, s + 40, 2);
      if (flags & 1) {
        // An absolute time of that clock, turned into a point of the monotonic one. Any 64-bit
        // time is allowed: the sum is taken wide and held to the range of a deadline.
        int64_t base = id == 0 ? Realtime() : now;
        __int128 at = __int128(now) + (__int128(timeout) - base);
        sub.deadline = int64_t(std::clamp<__int128>(at, INT64_MIN, INT64_MAX));
      } else {
        sub.deadline = now + int64_t(std::min<uint64_t>(timeout, INT64_MAX / 2));
      }
      if (!earliest || sub.deadline < *earliest) earliest = sub.deadline;
    } else if (sub.tag == 1 || sub.tag == 2) {
      std::memcpy(&sub.fd, s + 16, 4);
    } else {
      return kInval;
    }
  }
  auto ready_fd = [&](const Sub& sub, uint16_t* err) {
    Fd* f = Find(sub.fd);
    if (!f) {
      *err = kBadf;
      return true;
    }
    *err = 0;
    if (sub.tag == 1 && f->kind == Kind::kStdin)
      return !config_.stdin_stream || config_.stdin_stream->Ready();
    return true;  // files and the output streams never wait
  };
  auto collect = [&]() {
    uint32_t n = 0;
    int64_t t = Monotonic();
    for (const Sub& sub : subs) {
      uint16_t err = 0;
      bool ready = sub.tag == 0 ? sub.deadline <= t : ready_fd(sub, &err);
      if (!ready) continue;
      uint8_t ev[32] = {};
      std::memcpy(ev, &sub.userdata, 8);
      std::memcpy(ev + 8, &err, 2);
      ev[10] = sub.tag;
      std::memcpy(m.data + out + uint64_t(n) * 32, ev, sizeof(ev));
      n++;
    }
    return n;
  };
  uint32_t n = collect();
  bool any_fd = false;
  bool stdin_read = false;
  for (const Sub& sub : subs) {
    any_fd |= sub.tag != 0;
    if (sub.tag == 1) {
      Fd* f = Find(sub.fd);
      stdin_read |= f && f->kind == Kind::kStdin;
    }
  }
  if (n == 0 && stdin_read && earliest && config_.stdin_stream) {
    // Input may come before the first clock: the stream's own wait ends at either.
    int64_t left = int64_t(std::min<__int128>(__int128(*earliest) - Monotonic(), INT64_MAX / 2));
    int64_t ms = std::clamp<int64_t>((left + 999'999) / 1'000'000, 0, INT32_MAX);
    if (ms > 0 && config_.stdin_stream->WaitReady(ctx_, int32_t(ms))) n = collect();
    if (Cancelled()) return kSuccess;  // the backing unwinds the guest
  }
  if (n == 0 && earliest) {
    // Only clocks (or input that is not there yet): wait for the first deadline or the end of
    // the call's context.
    int64_t left = int64_t(std::min<__int128>(__int128(*earliest) - Monotonic(), INT64_MAX / 2));
    if (left > 0) {
      auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
      base::timer::DeadlineCh deadline{std::optional(at)};
      if (ctx_) {
        base::wait::Select({ctx_->OnDone(), deadline.ch().OnClosed()});
      } else {
        base::wait::Select({deadline.ch().OnClosed()});
      }
      if (Cancelled()) return kSuccess;  // the backing unwinds the guest
    }
    n = collect();
    // The host clock may round: the clock that was waited for has come.
    if (n == 0) {
      for (const Sub& sub : subs) {
        if (sub.tag == 0 && sub.deadline == *earliest) {
          uint8_t ev[32] = {};
          std::memcpy(ev, &sub.userdata, 8);
          ev[10] = 0;
          std::memcpy(m.data + out, ev, sizeof(ev));
          n = 1;
          break;
        }
      }
    }
  } else if (n == 0 && any_fd) {
    n = 0;  // input not ready and no clock: report nothing ready
  }
  return m.Store(nevents, n) ? kSuccess : kFault;
}

}  // namespace quickjs::wasm
