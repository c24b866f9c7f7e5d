#include "platform/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/syserr/syserr.h"

namespace platform::file {

namespace {

Error SysError(std::string_view op, int e) {
  return base::errors::Errorf("{}: {}", op, std::strerror(e));
}

}  // namespace

const Error& ErrEOF() {
  static const Error err = base::errors::New("EOF");
  return err;
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = SysError("sync " + dir, errno);
  ::close(fd);
  return err;
}

Result<File> File::Open(const std::string& path, bool must_exist) {
  int flags = O_RDWR | O_CLOEXEC;
  if (!must_exist) flags |= O_CREAT;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return base::errors::Fail(SysError("open " + path, errno));
  return File(fd);
}

Result<File> File::OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errors::Fail(platform::syserr::PathErr("open", path, errno));
  return File(fd);
}

IoResult File::ReadAt(std::span<uint8_t> buf, uint64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SysError("read", errno)};
    }
    if (n == 0) return {done, ErrEOF()};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

IoResult File::WriteAt(std::span<const uint8_t> data, uint64_t off) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SysError("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

Error File::Sync() const {
  if (::fdatasync(fd_) != 0) return SysError("fdatasync", errno);
  return nullptr;
}

Result<uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::errors::Fail(SysError("fstat", errno));
  return static_cast<uint64_t>(st.st_size);
}

Error File::Truncate(uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return SysError("ftruncate", errno);
  return nullptr;
}

Error File::Punch(uint64_t off, uint64_t len) const {
  if (len == 0) return nullptr;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                  static_cast<off_t>(len)) != 0) {
    return SysError("fallocate", errno);
  }
  return nullptr;
}

Result<bool> File::Lock(uint64_t off, bool wait) const { return LockRange(off, 1, wait); }

Error File::Unlock(uint64_t off) const { return UnlockRange(off, 1); }

Result<bool> File::LockRange(uint64_t off, uint64_t len, bool wait) const {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  for (;;) {
    if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    return base::errors::Fail(SysError("lock", errno));
  }
}

Error File::UnlockRange(uint64_t off, uint64_t len) const {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return SysError("unlock", errno);
  return nullptr;
}

Result<FileID> File::Identify() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::errors::Fail(SysError("fstat", errno));
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Error File::Close() {
  if (fd_ < 0) return nullptr;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SysError("close", errno);
  return nullptr;
}

}  // namespace platform::file
