// File operations confined beneath a directory: every path is resolved by the kernel inside the
// directory it starts from, so neither ".." nor a symbolic link (absolute, or relative and
// climbing out) leads outside it. What a sandbox hands a guest as its file-system roots.
//
// Every function answers 0 or a positive errno value (compare with std::errc); an escape is
// EXDEV.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::beneath {

enum class Type : uint8_t { kUnknown, kBlock, kCharacter, kDirectory, kRegular, kSocket, kSymlink };

struct Stat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  Type type = Type::kUnknown;
  uint32_t mode = 0;  // permission bits (with set-id and sticky bits)
  uint64_t nlink = 0;
  uint64_t size = 0;
  int64_t atim_ns = 0;
  int64_t mtim_ns = 0;
  int64_t ctim_ns = 0;
};

struct DirEntry {
  uint64_t ino = 0;
  Type type = Type::kUnknown;
  std::string name;
};

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool directory = false;  // the path must name a directory
  bool append = false;
  bool nonblock = false;
  bool follow = true;  // follow a symbolic link in the last component (inside the root only)
  uint32_t mode = 0644;  // permission bits of a created file (before the umask)
};

// Opens a host directory to serve as a root.
int OpenRoot(const std::string& host_path, int* fd);
// Makes a host directory and its missing parents, each new one with perm (less the process's
// mask); an existing directory is fine. Not confined: for a root about to be opened.
int MkdirAllHost(const std::string& host_path, uint32_t perm);
// Opens path beneath the directory dirfd.
int Open(int dirfd, const std::string& path, const OpenOptions& o, int* fd);
int StatAt(int dirfd, const std::string& path, bool follow, Stat* st);
int Mkdir(int dirfd, const std::string& path, uint32_t perm = 0755);
int Rmdir(int dirfd, const std::string& path);
int Unlink(int dirfd, const std::string& path);
// A symbolic link at path holding target, which is stored as given: following it later is
// confined like every other path.
int Symlink(int dirfd, const std::string& target, const std::string& path);
// The target text of the symbolic link at path.
int Readlink(int dirfd, const std::string& path, std::string* target);
int Rename(int old_dirfd, const std::string& old_path, int new_dirfd, const std::string& new_path);
// Sets the access and modification times; nullopt leaves a time as it is, -1 means now.
int SetTimes(int dirfd, const std::string& path, bool follow, std::optional<int64_t> atim_ns,
             std::optional<int64_t> mtim_ns);

int Read(int fd, std::span<uint8_t> buf, size_t* n);
int Write(int fd, std::span<const uint8_t> data, size_t* n);
// Positioned read and write; the offset of fd does not move.
int ReadAt(int fd, std::span<uint8_t> buf, int64_t offset, size_t* n);
int WriteAt(int fd, std::span<const uint8_t> data, int64_t offset, size_t* n);
int Truncate(int fd, int64_t size);
// whence: 0 from the start, 1 from the current offset, 2 from the end.
int Seek(int fd, int64_t offset, int whence, uint64_t* pos);
int FStat(int fd, Stat* st);
int Close(int fd);
// Flushes a file's (or a directory's) data and metadata to stable storage.
int Fsync(int fd);
// Sets the permission bits of path beneath dirfd (links are not followed).
int Chmod(int dirfd, const std::string& path, uint32_t mode);
// Every entry of an opened directory, "." and ".." included, in the order the system lists them.
int ListDir(int fd, std::vector<DirEntry>* entries);
int GetFlags(int fd, bool* append, bool* nonblock);
int SetFlags(int fd, bool append, bool nonblock);

// Owns a descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // For an out parameter: closes the present descriptor first.
  int* out() {
    reset();
    return &fd_;
  }
  void reset();
  // Gives up ownership.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Reads the regular file path beneath dirfd whole (a link in the last name is followed only with
// follow). More than limit bytes give EFBIG, anything but a regular file EINVAL.
int ReadFile(int dirfd, const std::string& path, size_t limit, bool follow, std::string* out);
// Writes data to path beneath dirfd, created with mode: exclusive fails when the name exists,
// else an old file is truncated; sync flushes it to stable storage before it is closed. Links in
// the last name are not followed.
int WriteFile(int dirfd, const std::string& path, std::string_view data, uint32_t mode, bool exclusive,
              bool sync);

struct PollFd {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // set by Poll (also on hang-up or error)
  bool writable = false;
};
// Waits at most timeout_ms (-1: without limit) for one of fds to be ready.
int Poll(std::span<PollFd> fds, int timeout_ms, int* ready);

}  // namespace platform::beneath
