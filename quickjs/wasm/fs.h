// Custom file systems for a guest: a mount may be served by an object instead of a host
// directory. Every operation answers a WASI error number (0 is success). The bases answer
// "functionality not supported" (Errno::kNosys) for every operation a file system or file does not
// override, so an implementation names only what it serves. Paths handed to a FileSystem are
// relative to its mount, cleaned, and never leave it: "." is the mount's root.
//
// All calls come from the guest's engine task, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quickjs::wasm {

// WASI error numbers the file systems answer with.
namespace errno_ {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kAcces = 2;
inline constexpr uint32_t kBadf = 8;
inline constexpr uint32_t kExist = 20;
inline constexpr uint32_t kInval = 28;
inline constexpr uint32_t kIo = 29;
inline constexpr uint32_t kIsdir = 31;
inline constexpr uint32_t kNoent = 44;
inline constexpr uint32_t kNosys = 52;
inline constexpr uint32_t kNotdir = 54;
inline constexpr uint32_t kPerm = 63;
inline constexpr uint32_t kRofs = 69;
inline constexpr uint32_t kSpipe = 70;
inline constexpr uint32_t kXdev = 75;
inline constexpr uint32_t kNotcapable = 76;
}  // namespace errno_

// WASI file types.
namespace filetype {
inline constexpr uint8_t kUnknown = 0;
inline constexpr uint8_t kBlock = 1;
inline constexpr uint8_t kCharacter = 2;
inline constexpr uint8_t kDirectory = 3;
inline constexpr uint8_t kRegular = 4;
inline constexpr uint8_t kSymlink = 7;
}  // namespace filetype

struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint8_t type = filetype::kUnknown;
  uint32_t perm = 0;  // permission bits, 0777 at most
  uint64_t nlink = 0;
  uint64_t size = 0;
  int64_t atim_ns = 0;
  int64_t mtim_ns = 0;
  int64_t ctim_ns = 0;
};

struct FsDirEntry {
  std::string name;
  uint8_t type = filetype::kUnknown;
  uint64_t ino = 0;
};

struct OpenFlags {
  bool read = false;
  bool write = false;
  bool create = false;
  bool directory = false;
  bool exclusive = false;
  bool truncate = false;
  bool append = false;
};

// An open file of a custom file system.
class File {
 public:
  virtual ~File() = default;
  virtual bool IsDir() { return false; }
  virtual uint32_t Stat(FileStat*) { return errno_::kNosys; }
  // At most n entries after those already listed (n <= 0: all the rest); an empty list once all
  // are listed.
  virtual uint32_t Readdir(int, std::vector<FsDirEntry>*) { return errno_::kNosys; }
  virtual uint32_t Read(std::span<uint8_t>, size_t*) { return errno_::kNosys; }
  virtual uint32_t Write(std::span<const uint8_t>, size_t*) { return errno_::kNosys; }
  virtual uint32_t Pread(std::span<uint8_t>, uint64_t, size_t*) { return errno_::kNosys; }
  virtual uint32_t Pwrite(std::span<const uint8_t>, uint64_t, size_t*) { return errno_::kNosys; }
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual uint32_t Seek(int64_t, int, uint64_t*) { return errno_::kNosys; }
  virtual uint32_t SetAppend(bool) { return errno_::kNosys; }
  virtual uint32_t Truncate(uint64_t) { return errno_::kNosys; }
  // Times in nanoseconds; nullopt leaves one unchanged.
  virtual uint32_t Utimens(std::optional<int64_t>, std::optional<int64_t>) {
    return errno_::kNosys;
  }
  virtual uint32_t Sync() { return errno_::kNosys; }
  virtual uint32_t Datasync() { return errno_::kNosys; }
  virtual uint32_t Close() { return errno_::kSuccess; }
  virtual uint32_t Dev(uint64_t* dev) {
    *dev = 0;
    return errno_::kSuccess;
  }
  virtual uint32_t Ino(uint64_t* ino) {
    *ino = 0;
    return errno_::kSuccess;
  }
  virtual bool IsAppend() { return false; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual uint32_t OpenFile(const std::string&, const OpenFlags&, uint32_t,
                            std::unique_ptr<File>*) {
    return errno_::kNosys;
  }
  virtual uint32_t Stat(const std::string&, FileStat*) { return errno_::kNosys; }
  virtual uint32_t Lstat(const std::string& path, FileStat* st) { return Stat(path, st); }
  virtual uint32_t Chmod(const std::string&, uint32_t) { return errno_::kNosys; }
  virtual uint32_t Link(const std::string&, const std::string&) { return errno_::kNosys; }
  virtual uint32_t Mkdir(const std::string&, uint32_t) { return errno_::kNosys; }
  virtual uint32_t Readlink(const std::string&, std::string*) { return errno_::kNosys; }
  virtual uint32_t Rename(const std::string&, const std::string&) { return errno_::kNosys; }
  virtual uint32_t Rmdir(const std::string&) { return errno_::kNosys; }
  virtual uint32_t Symlink(const std::string&, const std::string&) { return errno_::kNosys; }
  virtual uint32_t Unlink(const std::string&) { return errno_::kNosys; }
  virtual uint32_t Utimens(const std::string&, std::optional<int64_t>, std::optional<int64_t>) {
    return errno_::kNosys;
  }
};

// Joins a guest path onto a directory inside a mount and cleans it: "." for the root; nullopt
// when the path would leave the mount.
std::optional<std::string> JoinMountPath(const std::string& dir, const std::string& path);

}  // namespace quickjs::wasm
