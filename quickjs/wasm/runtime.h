// The WebAssembly runtime interface that the engine host runs its module through: compile a
// module once per runtime, instantiate it with a module configuration (standard streams,
// environment, file-system mounts, clocks), find exported functions by name and call them with
// 64-bit words, and read and write the instance's linear memory. Two backings implement it: the
// wabt interpreter (interp.h), which compiles any module when the program runs, and the engine
// module compiled ahead of time (quickjs/engine/aot.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "quickjs/wasm/fs.h"

namespace quickjs::wasm {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// The guest's standard input. Read gives what is there now (0 bytes with eof at the end) and
// blocks only while nothing is there and the stream is not at its end.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Error Read(std::span<uint8_t> buf, size_t* n, bool* eof) = 0;
  // True when a Read would not block.
  virtual bool Ready() = 0;
  // The guest polls descriptor 0 for reading with a time-out in milliseconds: ready now, or
  // after waiting at most that long for input, or until ctx (may be null) ends. A stream that
  // cannot be waited on answers at once.
  virtual bool WaitReady(const Context* ctx, int32_t timeout_ms) {
    (void)ctx;
    (void)timeout_ms;
    return Ready();
  }
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// Standard input from bytes given up front.
class BytesInput : public InputStream {
 public:
  explicit BytesInput(std::string data = {}) : data_(std::move(data)) {}
  Error Read(std::span<uint8_t> buf, size_t* n, bool* eof) override;
  bool Ready() override { return true; }

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

// Collects what the guest writes.
class BufferOutput : public OutputStream {
 public:
  Error Write(std::span<const uint8_t> data) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A host directory, or a custom file system (fs.h) when fs is set, given to the guest as a
// file-system root under guest_path.
struct Mount {
  std::string host_path;
  std::string guest_path;
  bool read_only = false;
  std::shared_ptr<FileSystem> fs = nullptr;
};

struct Clocks {
  // Nanoseconds since the epoch, and of a clock that never goes back. Empty: the system's.
  std::function<int64_t()> realtime;
  std::function<int64_t()> monotonic;
};

struct ModuleConfig {
  std::string name;
  std::vector<std::string> args;
  // The guest's whole environment: nothing of the host's reaches it.
  std::vector<std::pair<std::string, std::string>> env;
  std::shared_ptr<InputStream> stdin_stream;    // null: always at its end
  std::shared_ptr<OutputStream> stdout_stream;  // null: discarded
  std::shared_ptr<OutputStream> stderr_stream;
  std::vector<Mount> mounts;
  Clocks clocks;
  // Largest linear memory the instance may grow to, in 64 KiB pages: memory.grow beyond it
  // fails in the guest.
  uint32_t max_memory_pages = 16384;
};

// The exit of an instance through proc_exit: every later call fails with it.
class ExitError : public base::errors::ErrorValue {
 public:
  explicit ExitError(uint32_t code) : code_(code) {}
  std::string Message() const override;
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// The error of a call into an instance that was closed.
const Error& ErrClosed();
// The error of a call into an instance whose earlier call trapped or was ended by the
// cancellation of its context while the guest ran: the guest was left in the middle of its work
// (its stack pointer, allocator and engine state where the unwind found them), so the instance
// takes no further calls and its owner makes a new one.
const Error& ErrBroken();

class Instance {
 public:
  virtual ~Instance() = default;
  // The index of an exported function, or -1 when the module exports none of that name.
  virtual int FindFunction(std::string_view name) const = 0;
  // Calls an exported function. Arguments are 64-bit words (32-bit values in the low half);
  // results likewise. Fails with the trap, the instance's exit, the context's error when it was
  // cancelled (seen at the guest's next system call), ErrClosed, or ErrBroken after a call that
  // trapped or was cancelled while it ran.
  virtual Result<std::vector<uint64_t>> Call(const Context& ctx, int func,
                                             std::span<const uint64_t> args) = 0;
  // Reads or writes linear memory; an access outside it is refused and changes nothing.
  virtual bool ReadMemory(uint64_t addr, std::span<uint8_t> out) = 0;
  virtual bool WriteMemory(uint64_t addr, std::span<const uint8_t> data) = 0;
  virtual uint64_t MemorySize() = 0;
  virtual void Close() = 0;
};

class CompiledModule {
 public:
  virtual ~CompiledModule() = default;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<std::shared_ptr<const CompiledModule>> Compile(std::span<const uint8_t> wasm) = 0;
  virtual Result<std::unique_ptr<Instance>> Instantiate(const Context& ctx,
                                                        const CompiledModule& module,
                                                        const ModuleConfig& config) = 0;
  // Closes every instance it made; later calls fail with ErrClosed.
  virtual void Close() = 0;
};

}  // namespace quickjs::wasm
