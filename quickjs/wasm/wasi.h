// WASI preview 1 for one instance: the 21 system calls that the engine module imports, over the
// instance's module configuration. The configuration is the sandbox: the mounts are the only
// file-system roots and every path is resolved inside its root (platform/beneath), the
// environment holds only the configured variables, and the standard streams are the configured
// ones. Each call answers a WASI errno; the backings pass guest memory in and unwind the guest
// after proc_exit or when the call's context was cancelled.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/beneath/beneath.h"
#include "quickjs/wasm/runtime.h"

namespace quickjs::wasm {

// Linear memory as a system call sees it.
struct Memory {
  uint8_t* data = nullptr;
  uint64_t size = 0;

  bool InRange(uint64_t addr, uint64_t len) const { return addr <= size && len <= size - addr; }
  // Copies out of or into memory; an access outside it is refused and changes nothing.
  bool CopyOut(uint64_t addr, std::span<uint8_t> out) const {
    if (!InRange(addr, out.size())) return false;
    if (!out.empty()) std::memcpy(out.data(), data + addr, out.size());
    return true;
  }
  bool CopyIn(uint64_t addr, std::span<const uint8_t> in) const {
    if (!InRange(addr, in.size())) return false;
    if (!in.empty()) std::memcpy(data + addr, in.data(), in.size());
    return true;
  }
  template <class T>
  bool Load(uint64_t addr, T* v) const {
    if (!InRange(addr, sizeof(T))) return false;
    std::memcpy(v, data + addr, sizeof(T));
    return true;
  }
  template <class T>
  bool Store(uint64_t addr, T v) const {
    if (!InRange(addr, sizeof(T))) return false;
    std::memcpy(data + addr, &v, sizeof(T));
    return true;
  }
};

// The names of the imported functions, in the order of Wasi's call methods.
extern const char* const kWasiFunctions[21];
// Their types, in the form "(i32, i64) -> (i32)": a module that imports one of them under
// another type is refused.
extern const char* const kWasiTypes[21];

class Wasi {
 public:
  // Opens the mounts; fails when one cannot be opened.
  static Result<std::unique_ptr<Wasi>> Create(const ModuleConfig& config);
  ~Wasi();

  // The context of the export call in progress: poll_oneoff waits on it, and a call made after
  // it was cancelled unwinds the guest.
  void SetContext(const Context* ctx) { ctx_ = ctx; }
  // True when the guest must be unwound before the next system call runs.
  bool Cancelled() const { return ctx_ && ctx_->IsDone(); }
  std::optional<uint32_t> exit_code() const { return exit_code_; }

  uint32_t EnvironGet(Memory m, uint32_t environ, uint32_t buf);
  uint32_t EnvironSizesGet(Memory m, uint32_t count, uint32_t size);
  uint32_t ClockTimeGet(Memory m, uint32_t id, uint64_t precision, uint32_t out);
  uint32_t FdClose(uint32_t fd);
  uint32_t FdFdstatGet(Memory m, uint32_t fd, uint32_t out);
  uint32_t FdFdstatSetFlags(uint32_t fd, uint32_t flags);
  uint32_t FdPrestatGet(Memory m, uint32_t fd, uint32_t out);
  uint32_t FdPrestatDirName(Memory m, uint32_t fd, uint32_t path, uint32_t len);
  uint32_t FdRead(Memory m, uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nread);
  uint32_t FdReaddir(Memory m, uint32_t fd, uint32_t buf, uint32_t buf_len, uint64_t cookie,
                     uint32_t bufused);
  uint32_t FdSeek(Memory m, uint32_t fd, uint64_t offset, uint32_t whence, uint32_t out);
  uint32_t FdWrite(Memory m, uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nwritten);
  uint32_t PathCreateDirectory(Memory m, uint32_t fd, uint32_t path, uint32_t len);
  uint32_t PathFilestatGet(Memory m, uint32_t fd, uint32_t flags, uint32_t path, uint32_t len,
                           uint32_t out);
  uint32_t PathFilestatSetTimes(Memory m, uint32_t fd, uint32_t flags, uint32_t path, uint32_t len,
                                uint64_t atim, uint64_t mtim, uint32_t fst_flags);
  uint32_t PathOpen(Memory m, uint32_t fd, uint32_t dirflags, uint32_t path, uint32_t len,
                    uint32_t oflags, uint64_t rights_base, uint64_t rights_inheriting,
                    uint32_t fdflags, uint32_t out);
  uint32_t PathRemoveDirectory(Memory m, uint32_t fd, uint32_t path, uint32_t len);
  uint32_t PathRename(Memory m, uint32_t fd, uint32_t old_path, uint32_t old_len, uint32_t new_fd,
                      uint32_t new_path, uint32_t new_len);
  uint32_t PathUnlinkFile(Memory m, uint32_t fd, uint32_t path, uint32_t len);
  uint32_t PollOneoff(Memory m, uint32_t in, uint32_t out, uint32_t nsubs, uint32_t nevents);
  // Records the exit status; the backing then ends the call with ExitError.
  void ProcExit(uint32_t code) { exit_code_ = code; }

 private:
  enum class Kind { kStdin, kStdout, kStderr, kDir, kFile };
  struct Fd {
    Kind kind = Kind::kFile;
    int host = -1;
    bool read_only = false;
    std::string preopen;  // the guest path of a mount's root; empty otherwise
    std::vector<platform::beneath::DirEntry> listing;
    // A descriptor of a custom file system: the file system, the directory's path inside it,
    // and the open file (of a regular file or device; of a directory only while it is listed).
    std::shared_ptr<FileSystem> fs;
    std::string fs_path;
    std::unique_ptr<File> file;
    std::vector<FsDirEntry> fs_listing;
  };

  explicit Wasi(const ModuleConfig& config);
  Fd* Find(uint32_t fd);
  // A directory descriptor and the path read from guest memory; errno otherwise.
  uint32_t DirAndPath(Memory m, uint32_t fd, uint32_t path, uint32_t len, Fd** dir,
                      std::string* out);
  // The path inside a custom directory's file system; errno when it would leave the mount.
  static uint32_t FsPath(const Fd& dir, const std::string& path, std::string* out);
  int64_t Realtime() const;
  int64_t Monotonic() const;

  ModuleConfig config_;
  std::map<uint32_t, Fd> fds_;
  uint32_t next_fd_ = 3;
  const Context* ctx_ = nullptr;
  std::optional<uint32_t> exit_code_;
};

}  // namespace quickjs::wasm
