#include "quickjs/engine/aot.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "qjs_w2c.h"
#include "quickjs/engine/w2c_rt.h"
#include "quickjs/wasm/wasi.h"

extern "C" {
extern const uint8_t qjs_wasi_wasm[];
extern const uint8_t qjs_wasi_wasm_end[];
}

// The import side of one instance, as the generated code passes it to the system calls.
struct Z_wasi_snapshot_preview1_instance_t {
  quickjs::wasm::Wasi* wasi;
  Z_qjs_instance_t* inst;
};

namespace {

quickjs::wasm::Memory MemoryOf(Z_wasi_snapshot_preview1_instance_t* w) {
  return {w->inst->w2c_memory.data, w->inst->w2c_memory.size};
}

// Before every system call: a cancelled call leaves the guest at once.
void Enter(Z_wasi_snapshot_preview1_instance_t* w) {
  if (w->wasi->Cancelled()) qjs_w2c_unwind(QJS_W2C_UNWIND_CANCEL);
}

}  // namespace

// The system calls, forwarded to the instance's Wasi. No object with a destructor may be alive
// where they unwind.
extern "C" {

#define QJS_SYSCALL(body)                                          \
  Enter(w);                                                        \
  u32 r = (body);                                                  \
  if (w->wasi->Cancelled()) qjs_w2c_unwind(QJS_W2C_UNWIND_CANCEL); \
  return r

u32 Z_wasi_snapshot_preview1Z_environ_get(Z_wasi_snapshot_preview1_instance_t* w, u32 a, u32 b) {
  QJS_SYSCALL(w->wasi->EnvironGet(MemoryOf(w), a, b));
}
u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(Z_wasi_snapshot_preview1_instance_t* w, u32 a,
                                                u32 b) {
  QJS_SYSCALL(w->wasi->EnvironSizesGet(MemoryOf(w), a, b));
}
u32 Z_wasi_snapshot_preview1Z_clock_time_get(Z_wasi_snapshot_preview1_instance_t* w, u32 id,
                                             u64 precision, u32 out) {
  QJS_SYSCALL(w->wasi->ClockTimeGet(MemoryOf(w), id, precision, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_close(Z_wasi_snapshot_preview1_instance_t* w, u32 fd) {
  QJS_SYSCALL(w->wasi->FdClose(fd));
}
u32 Z_wasi_snapshot_preview1Z_fd_fdstat_get(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                            u32 out) {
  QJS_SYSCALL(w->wasi->FdFdstatGet(MemoryOf(w), fd, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_fdstat_set_flags(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                                  u32 flags) {
  QJS_SYSCALL(w->wasi->FdFdstatSetFlags(fd, flags));
}
u32 Z_wasi_snapshot_preview1Z_fd_prestat_get(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                             u32 out) {
  QJS_SYSCALL(w->wasi->FdPrestatGet(MemoryOf(w), fd, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_prestat_dir_name(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                                  u32 path, u32 len) {
  QJS_SYSCALL(w->wasi->FdPrestatDirName(MemoryOf(w), fd, path, len));
}
u32 Z_wasi_snapshot_preview1Z_fd_read(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs,
                                      u32 n, u32 out) {
  QJS_SYSCALL(w->wasi->FdRead(MemoryOf(w), fd, iovs, n, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_readdir(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 buf,
                                         u32 len, u64 cookie, u32 out) {
  QJS_SYSCALL(w->wasi->FdReaddir(MemoryOf(w), fd, buf, len, cookie, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_seek(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u64 off,
                                      u32 whence, u32 out) {
  QJS_SYSCALL(w->wasi->FdSeek(MemoryOf(w), fd, off, whence, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_write(Z_wasi_snapshot_preview1_instance_t* w, u32 fd, u32 iovs,
                                       u32 n, u32 out) {
  QJS_SYSCALL(w->wasi->FdWrite(MemoryOf(w), fd, iovs, n, out));
}
u32 Z_wasi_snapshot_preview1Z_path_create_directory(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                                    u32 path, u32 len) {
  QJS_SYSCALL(w->wasi->PathCreateDirectory(MemoryOf(w), fd, path, len));
}
u32 Z_wasi_snapshot_preview1Z_path_filestat_get(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                                u32 flags, u32 path, u32 len, u32 out) {
  QJS_SYSCALL(w->wasi->PathFilestatGet(MemoryOf(w), fd, flags, path, len, out));
}
u32 Z_wasi_snapshot_preview1Z_path_filestat_set_times(Z_wasi_snapshot_preview1_instance_t* w,
                                                      u32 fd, u32 flags, u32 path, u32 len,
                                                      u64 atim, u64 mtim, u32 fst) {
  QJS_SYSCALL(w->wasi->PathFilestatSetTimes(MemoryOf(w), fd, flags, path, len, atim, mtim, fst));
}
u32 Z_wasi_snapshot_preview1Z_path_open(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                        u32 dirflags, u32 path, u32 len, u32 oflags, u64 rights,
                                        u64 inheriting, u32 fdflags, u32 out) {
  QJS_SYSCALL(w->wasi->PathOpen(MemoryOf(w), fd, dirflags, path, len, oflags, rights, inheriting,
                                fdflags, out));
}
u32 Z_wasi_snapshot_preview1Z_path_remove_directory(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                                    u32 path, u32 len) {
  QJS_SYSCALL(w->wasi->PathRemoveDirectory(MemoryOf(w), fd, path, len));
}
u32 Z_wasi_snapshot_preview1Z_path_rename(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                          u32 old_path, u32 old_len, u32 new_fd, u32 new_path,
                                          u32 new_len) {
  QJS_SYSCALL(w->wasi->PathRename(MemoryOf(w), fd, old_path, old_len, new_fd, new_path, new_len));
}
u32 Z_wasi_snapshot_preview1Z_path_unlink_file(Z_wasi_snapshot_preview1_instance_t* w, u32 fd,
                                               u32 path, u32 len) {
  QJS_SYSCALL(w->wasi->PathUnlinkFile(MemoryOf(w), fd, path, len));
}
u32 Z_wasi_snapshot_preview1Z_poll_oneoff(Z_wasi_snapshot_preview1_instance_t* w, u32 in, u32 out,
                                          u32 n, u32 nevents) {
  QJS_SYSCALL(w->wasi->PollOneoff(MemoryOf(w), in, out, n, nevents));
}
void Z_wasi_snapshot_preview1Z_proc_exit(Z_wasi_snapshot_preview1_instance_t* w, u32 code) {
  w->wasi->ProcExit(code);
  qjs_w2c_unwind(QJS_W2C_UNWIND_EXIT);
}

}  // extern "C"

namespace quickjs::engine {
namespace {

using wasm::Context;
using wasm::Error;
using wasm::Result;

std::string TrapText(int code) {
  switch (code) {
    case WASM_RT_TRAP_OOB:
      return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE:
      return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "indirect call signature mismatch";
    case WASM_RT_TRAP_EXHAUSTION:
      return "call stack exhausted";
    default:
      return "trap " + std::to_string(code);
  }
}

class AotModule : public wasm::CompiledModule {};

// How the native stack is shared out. Below the hard floor the guest traps; it is far enough
// above the end of the stack for a system call made from just above it. Between the soft floor
// and the hard floor the engine has room to throw its "stack overflow" error and unwind. A call
// made with less than kMinCallStack left runs on a thread of the instance's own with a stack of
// kCallThreadStack bytes.
constexpr uintptr_t kHardMargin = 128 * 1024;
constexpr uintptr_t kSoftMargin = kHardMargin + 256 * 1024;
constexpr uintptr_t kMinCallStack = 1024 * 1024;
constexpr size_t kCallThreadStack = 4 * 1024 * 1024;

// The lowest address of the calling thread's stack.
uintptr_t StackLow() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    return uintptr_t(addr);
  }();
  return low;
}

uintptr_t StackLeft() { return uintptr_t(__builtin_frame_address(0)) - StackLow(); }

// A thread that runs one function at a time for its owner, who waits for it.
class CallThread {
 public:
  CallThread() = default;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  ~CallThread() {
    if (!started_) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pthread_join(thread_, nullptr);
  }

  // False when the thread could not be started.
  bool Run(const std::function<void()>& fn) {
    if (!started_ && !Start()) return false;
    std::unique_lock lock(mu_);
    job_ = &fn;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
    return true;
  }

 private:
  bool Start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kCallThreadStack);
    started_ = pthread_create(&thread_, &attr, &CallThread::Main, this) == 0;
    pthread_attr_destroy(&attr);
    return started_;
  }
  static void* Main(void* self) {
    static_cast<CallThread*>(self)->Loop();
    return nullptr;
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (job_ != nullptr) {
        (*job_)();
        job_ = nullptr;
        cv_.notify_all();
        continue;
      }
      return;
    }
  }

  pthread_t thread_{};
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
};

class AotInstance : public wasm::Instance {
 public:
  AotInstance(std::unique_ptr<wasm::Wasi> wasi, std::shared_ptr<std::atomic<bool>> closed,
              uint32_t max_pages)
      : wasi_(std::move(wasi)), runtime_closed_(std::move(closed)) {
    std::memset(&inst_, 0, sizeof(inst_));
    imports_.wasi = wasi_.get();
    imports_.inst = &inst_;
    Z_qjs_instantiate(&inst_, &imports_);
    inst_.w2c_memory.max_pages = std::min<uint32_t>(max_pages, 65535);
    low_addr_ = *Z_qjsZ_js_host_stack_low(&inst_);
  }
  ~AotInstance() override { Z_qjs_free(&inst_); }

  int FindFunction(std::string_view name) const override {
    const qjs_aot_export* begin = qjs_aot_exports;
    const qjs_aot_export* end = qjs_aot_exports + qjs_aot_export_count;
    auto it = std::lower_bound(begin, end, name, [](const qjs_aot_export& e, std::string_view n) {
      return std::string_view(e.name) < n;
    });
    if (it == end || std::string_view(it->name) != name) return -1;
    return int(it - begin);
  }

  Result<std::vector<uint64_t>> Call(const Context& ctx, int func,
                                     std::span<const uint64_t> args) override {
    if (closed_ || runtime_closed_->load()) return base::errors::Fail(wasm::ErrClosed());
    if (exit_) return base::errors::Fail(exit_);
    if (broken_) return base::errors::Fail(wasm::ErrBroken());
    if (func < 0 || unsigned(func) >= qjs_aot_export_count)
      return base::errors::Fail(base::errors::New("no such function"));
    const qjs_aot_export& e = qjs_aot_exports[func];
    if (args.size() != e.params) {
      return base::errors::Fail(base::errors::Errorf("{}: {} arguments given, {} expected", e.name,
                                                     args.size(), e.params));
    }
    if (ctx.IsDone()) return base::errors::Fail(ctx.Err());
    uint64_t a[16] = {};
    std::copy(args.begin(), args.end(), a);
    uint64_t r[1] = {0};
    int code = 0;
    bool ran = true;
    wasi_->SetContext(&ctx);
    if (StackLeft() >= kMinCallStack) {
      code = CallHere(e, a, r);
    } else {
      ran = call_thread_.Run([&] { code = CallHere(e, a, r); });
    }
    wasi_->SetContext(nullptr);
    if (!ran) return base::errors::Fail(base::errors::New("cannot start a thread for the call"));
    if (code == QJS_W2C_UNWIND_EXIT) {
      exit_ = base::errors::Make<wasm::ExitError>(wasi_->exit_code().value_or(0));
      return base::errors::Fail(exit_);
    }
    if (code != 0) broken_ = true;
    if (code == QJS_W2C_UNWIND_CANCEL) return base::errors::Fail(ctx.Err());
    if (code != 0) return base::errors::Fail(base::errors::New("wasm trap: " + TrapText(code)));
    return std::vector<uint64_t>(r, r + e.results);
  }

  bool ReadMemory(uint64_t addr, std::span<uint8_t> out) override {
    return !closed_ && Mem().CopyOut(addr, out);
  }
  bool WriteMemory(uint64_t addr, std::span<const uint8_t> data) override {
    return !closed_ && Mem().CopyIn(addr, data);
  }

  uint64_t MemorySize() override { return inst_.w2c_memory.size; }

  // Runs the export on the calling thread, its stack floors set from the thread's stack.
  int CallHere(const qjs_aot_export& e, const uint64_t* args, uint64_t* results) {
    uintptr_t low = StackLow();
    uintptr_t soft = qjs_w2c_soft_floor, hard = qjs_w2c_hard_floor;
    uint32_t low_flag = qjs_w2c_low, low_addr = qjs_w2c_low_addr;
    qjs_w2c_soft_floor = low + kSoftMargin;
    qjs_w2c_hard_floor = low + kHardMargin;
    qjs_w2c_low_addr = low_addr_;
    qjs_w2c_set_low(&inst_, 0);
    int code = qjs_w2c_call(&inst_, &e, args, results);
    qjs_w2c_soft_floor = soft;
    qjs_w2c_hard_floor = hard;
    qjs_w2c_low = low_flag;
    qjs_w2c_low_addr = low_addr;
    return code;
  }
  wasm::Memory Mem() { return {inst_.w2c_memory.data, inst_.w2c_memory.size}; }
  void Close() override { closed_ = true; }

 private:
  std::unique_ptr<wasm::Wasi> wasi_;
  std::shared_ptr<std::atomic<bool>> runtime_closed_;
  Z_qjs_instance_t inst_;
  Z_wasi_snapshot_preview1_instance_t imports_;
  uint32_t low_addr_ = 0;  // guest address of the engine's js_host_stack_low
  CallThread call_thread_;
  bool closed_ = false;
  bool broken_ = false;
  Error exit_;
};

class AotRuntime : public wasm::Runtime {
 public:
  Result<std::shared_ptr<const wasm::CompiledModule>> Compile(
      std::span<const uint8_t> bytes) override {
    if (closed_->load()) return base::errors::Fail(wasm::ErrClosed());
    auto own = ModuleBytes();
    if (bytes.size() != own.size() || std::memcmp(bytes.data(), own.data(), own.size()) != 0) {
      return base::errors::Fail(
          base::errors::New("module was not compiled ahead of time into this program"));
    }
    static std::once_flag once;
    std::call_once(once, [] { Z_qjs_init_module(); });
    return std::make_shared<AotModule>();
  }

  Result<std::unique_ptr<wasm::Instance>> Instantiate(const Context& ctx,
                                                      const wasm::CompiledModule& module,
                                                      const wasm::ModuleConfig& config) override {
    if (closed_->load()) return base::errors::Fail(wasm::ErrClosed());
    if (ctx.IsDone()) return base::errors::Fail(ctx.Err());
    if (!dynamic_cast<const AotModule*>(&module))
      return base::errors::Fail(base::errors::New("module of another runtime"));
    auto wasi = wasm::Wasi::Create(config);
    if (!wasi) return base::errors::Fail(wasi.error());
    return std::unique_ptr<wasm::Instance>(
        new AotInstance(std::move(*wasi), closed_, config.max_memory_pages));
  }

  void Close() override { closed_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::span<const uint8_t> ModuleBytes() {
  return {qjs_wasi_wasm, size_t(qjs_wasi_wasm_end - qjs_wasi_wasm)};
}

std::unique_ptr<wasm::Runtime> NewAotRuntime() { return std::make_unique<AotRuntime>(); }

}  // namespace quickjs::engine
