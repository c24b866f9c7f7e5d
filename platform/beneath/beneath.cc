#include "platform/beneath/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::beneath {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int Openat2(int dirfd, const std::string& path, uint64_t flags, uint64_t mode, int* fd) {
  if (path.empty()) return ENOENT;
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = kResolve;
  for (;;) {
    long r = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
    if (r >= 0) {
      *fd = static_cast<int>(r);
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN) return errno;
  }
}

Type TypeOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFBLK:
      return Type::kBlock;
    case S_IFCHR:
      return Type::kCharacter;
    case S_IFDIR:
      return Type::kDirectory;
    case S_IFREG:
      return Type::kRegular;
    case S_IFSOCK:
      return Type::kSocket;
    case S_IFLNK:
      return Type::kSymlink;
    default:
      return Type::kUnknown;
  }
}

void Fill(const struct stat& s, Stat* st) {
  st->dev = s.st_dev;
  st->ino = s.st_ino;
  st->type = TypeOf(s.st_mode);
  st->mode = static_cast<uint32_t>(s.st_mode & 07777);
  st->nlink = s.st_nlink;
  st->size = static_cast<uint64_t>(s.st_size);
  st->atim_ns = int64_t(s.st_atim.tv_sec) * 1000000000 + s.st_atim.tv_nsec;
  st->mtim_ns = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  st->ctim_ns = int64_t(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec;
}

// Opens the directory that holds the last component of path (beneath dirfd) and gives that
// component. A last component of "." or ".." names no entry of the parent.
int OpenParent(int dirfd, const std::string& path, int* parent, std::string* base) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ENOENT;
  if (p[0] == '/') return EXDEV;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (dir.empty()) dir = "/";
  if (*base == "." || *base == "..") return EINVAL;
  return Openat2(dirfd, dir, O_PATH | O_DIRECTORY, 0, parent);
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int OpenRoot(const std::string& host_path, int* fd) {
  int r = ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (r < 0) return errno;
  *fd = r;
  return 0;
}

int MkdirAllHost(const std::string& host_path, uint32_t perm) {
  if (host_path.empty()) return ENOENT;
  for (size_t at = 0;;) {
    size_t slash = host_path.find('/', at);
    std::string prefix = host_path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), perm) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  struct stat s;
  if (::stat(host_path.c_str(), &s) != 0) return errno;
  return S_ISDIR(s.st_mode) ? 0 : ENOTDIR;
}

int Open(int dirfd, const std::string& path, const OpenOptions& o, int* fd) {
  uint64_t flags = 0;
  if (o.write)
    flags |= o.read ? O_RDWR : O_WRONLY;
  else
    flags |= O_RDONLY;
  if (o.create) flags |= O_CREAT;
  if (o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.directory) flags |= O_DIRECTORY;
  if (o.append) flags |= O_APPEND;
  if (o.nonblock) flags |= O_NONBLOCK;
  if (!o.follow) flags |= O_NOFOLLOW;
  return Openat2(dirfd, path, flags, o.create ? o.mode : 0, fd);
}

int StatAt(int dirfd, const std::string& path, bool follow, Stat* st) {
  struct stat s;
  if (follow) {
    FdCloser f;
    if (int e = Openat2(dirfd, path, O_PATH, 0, &f.fd)) return e;
    if (::fstat(f.fd, &s) != 0) return errno;
  } else {
    FdCloser parent;
    std::string base;
    if (path == "." || path == "./") {
      if (::fstat(dirfd, &s) != 0) return errno;
      Fill(s, st);
      return 0;
    }
    if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e;
    if (::fstatat(parent.fd, base.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  Fill(s, st);
  return 0;
}

int Mkdir(int dirfd, const std::string& path, uint32_t perm) {
  FdCloser parent;
  std::string base;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e == EINVAL ? EEXIST : e;
  return ::mkdirat(parent.fd, base.c_str(), perm) == 0 ? 0 : errno;
}

int Symlink(int dirfd, const std::string& target, const std::string& path) {
  FdCloser parent;
  std::string base;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e == EINVAL ? EEXIST : e;
  return ::symlinkat(target.c_str(), parent.fd, base.c_str()) == 0 ? 0 : errno;
}

int Readlink(int dirfd, const std::string& path, std::string* target) {
  FdCloser parent;
  std::string base;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e;
  std::string buf(256, '\0');
  for (;;) {
    ssize_t r = ::readlinkat(parent.fd, base.c_str(), buf.data(), buf.size());
    if (r < 0) return errno;
    if (static_cast<size_t>(r) < buf.size()) {
      buf.resize(static_cast<size_t>(r));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int Rmdir(int dirfd, const std::string& path) {
  FdCloser parent;
  std::string base;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e;
  return ::unlinkat(parent.fd, base.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int Unlink(int dirfd, const std::string& path) {
  FdCloser parent;
  std::string base;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e == EINVAL ? EISDIR : e;
  return ::unlinkat(parent.fd, base.c_str(), 0) == 0 ? 0 : errno;
}

int Rename(int old_dirfd, const std::string& old_path, int new_dirfd, const std::string& new_path) {
  FdCloser from, to;
  std::string from_base, to_base;
  if (int e = OpenParent(old_dirfd, old_path, &from.fd, &from_base)) return e;
  if (int e = OpenParent(new_dirfd, new_path, &to.fd, &to_base)) return e;
  return ::renameat(from.fd, from_base.c_str(), to.fd, to_base.c_str()) == 0 ? 0 : errno;
}

int SetTimes(int dirfd, const std::string& path, bool follow, std::optional<int64_t> atim_ns,
             std::optional<int64_t> mtim_ns) {
  struct timespec ts[2];
  auto set = [](struct timespec& t, std::optional<int64_t> v) {
    if (!v) {
      t.tv_sec = 0;
      t.tv_nsec = UTIME_OMIT;
    } else if (*v < 0) {
      t.tv_sec = 0;
      t.tv_nsec = UTIME_NOW;
    } else {
      t.tv_sec = *v / 1000000000;
      t.tv_nsec = *v % 1000000000;
    }
  };
  set(ts[0], atim_ns);
  set(ts[1], mtim_ns);
  FdCloser parent;
  std::string base;
  if (path == "." || path == "./") return ::futimens(dirfd, ts) == 0 ? 0 : errno;
  if (int e = OpenParent(dirfd, path, &parent.fd, &base)) return e;
  if (follow) {
    // Follow a link only within the root: open the target beneath, then set its times.
    FdCloser f;
    if (int e = Openat2(dirfd, path, O_PATH, 0, &f.fd)) return e;
    std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
    return ::utimensat(AT_FDCWD, proc.c_str(), ts, 0) == 0 ? 0 : errno;
  }
  return ::utimensat(parent.fd, base.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int Read(int fd, std::span<uint8_t> buf, size_t* n) {
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Write(int fd, std::span<const uint8_t> data, size_t* n) {
  for (;;) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int ReadAt(int fd, std::span<uint8_t> buf, int64_t offset, size_t* n) {
  for (;;) {
    ssize_t r = ::pread(fd, buf.data(), buf.size(), offset);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int WriteAt(int fd, std::span<const uint8_t> data, int64_t offset, size_t* n) {
  for (;;) {
    ssize_t r = ::pwrite(fd, data.data(), data.size(), offset);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Truncate(int fd, int64_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int Seek(int fd, int64_t offset, int whence, uint64_t* pos) {
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) return EINVAL;
  off_t r = ::lseek(fd, offset, w);
  if (r < 0) return errno;
  *pos = static_cast<uint64_t>(r);
  return 0;
}

int FStat(int fd, Stat* st) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return errno;
  Fill(s, st);
  return 0;
}

int Close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int ReadFile(int dirfd, const std::string& path, size_t limit, bool follow, std::string* out) {
  OpenOptions o;
  o.follow = follow;
  o.nonblock = true;  // a pipe put in the file's place must not block the open
  Fd f;
  if (int e = Open(dirfd, path, o, f.out())) return e;
  Stat st;
  if (int e = FStat(f.get(), &st)) return e;
  if (st.type != Type::kRegular) return EINVAL;
  if (st.size > limit) return EFBIG;
  out->clear();
  uint8_t buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    if (int e = Read(f.get(), buf, &n)) return e;
    if (n == 0) return 0;
    if (out->size() + n > limit) return EFBIG;
    out->append(reinterpret_cast<const char*>(buf), n);
  }
}

int WriteFile(int dirfd, const std::string& path, std::string_view data, uint32_t mode, bool exclusive,
              bool sync) {
  OpenOptions o;
  o.read = false;
  o.write = true;
  o.create = true;
  o.exclusive = exclusive;
  o.truncate = !exclusive;
  o.follow = false;
  o.mode = mode;
  Fd f;
  if (int e = Open(dirfd, path, o, f.out())) return e;
  size_t off = 0;
  while (off < data.size()) {
    size_t n = 0;
    if (int e = Write(f.get(), {reinterpret_cast<const uint8_t*>(data.data()) + off, data.size() - off}, &n)) {
      return e;
    }
    if (n == 0) return EIO;
    off += n;
  }
  if (sync && ::fsync(f.get()) != 0) return errno;
  return ::close(f.release()) == 0 ? 0 : errno;
}

int Fsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int Chmod(int dirfd, const std::string& path, uint32_t mode) {
  FdCloser f;
  if (int e = Openat2(dirfd, path, O_PATH | O_NOFOLLOW, 0, &f.fd)) return e;
  struct stat s;
  if (::fstat(f.fd, &s) != 0) return errno;
  if (S_ISLNK(s.st_mode)) return ELOOP;
  // A path descriptor takes no fchmod; its /proc name does, without following a link.
  std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
  return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

int ListDir(int fd, std::vector<DirEntry>* entries) {
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return e;
  }
  entries->clear();
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    DirEntry e;
    e.ino = de->d_ino;
    e.name = de->d_name;
    switch (de->d_type) {
      case DT_BLK:
        e.type = Type::kBlock;
        break;
      case DT_CHR:
        e.type = Type::kCharacter;
        break;
      case DT_DIR:
        e.type = Type::kDirectory;
        break;
      case DT_REG:
        e.type = Type::kRegular;
        break;
      case DT_SOCK:
        e.type = Type::kSocket;
        break;
      case DT_LNK:
        e.type = Type::kSymlink;
        break;
      default:
        e.type = Type::kUnknown;
        break;
    }
    entries->push_back(std::move(e));
  }
  int e = errno;
  ::closedir(d);
  return e;
}

int GetFlags(int fd, bool* append, bool* nonblock) {
  int f = ::fcntl(fd, F_GETFL);
  if (f < 0) return errno;
  *append = (f & O_APPEND) != 0;
  *nonblock = (f & O_NONBLOCK) != 0;
  return 0;
}

int SetFlags(int fd, bool append, bool nonblock) {
  int f = ::fcntl(fd, F_GETFL);
  if (f < 0) return errno;
  f = append ? (f | O_APPEND) : (f & ~O_APPEND);
  f = nonblock ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, f) == 0 ? 0 : errno;
}

int Poll(std::span<PollFd> fds, int timeout_ms, int* ready) {
  std::vector<struct pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    p[i].fd = fds[i].fd;
    p[i].events = short((fds[i].want_read ? POLLIN : 0) | (fds[i].want_write ? POLLOUT : 0));
  }
  int r;
  do {
    r = ::poll(p.data(), p.size(), timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  for (size_t i = 0; i < fds.size(); i++) {
    fds[i].readable = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) && fds[i].want_read;
    fds[i].writable = (p[i].revents & (POLLOUT | POLLERR)) && fds[i].want_write;
  }
  *ready = r;
  return 0;
}

}  // namespace platform::beneath
