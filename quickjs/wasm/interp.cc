#include "quickjs/wasm/interp.h"

#include <atomic>
#include <cstring>

#include "quickjs/wasm/wabt_shim.h"
#include "quickjs/wasm/wasi.h"

namespace quickjs::wasm {
namespace {

namespace errors = base::errors;

constexpr const char* kExitTrap = "wasi: proc_exit";
constexpr const char* kCancelTrap = "wasi: call cancelled";

class InterpModule : public CompiledModule {
 public:
  std::shared_ptr<const wabt_shim::Module> mod;
};

class InterpInstance : public Instance {
 public:
  InterpInstance(std::unique_ptr<Wasi> wasi, std::shared_ptr<std::atomic<bool>> closed,
                 uint32_t max_pages)
      : wasi_(std::move(wasi)), runtime_closed_(std::move(closed)), max_pages_(max_pages) {}

  Error Start(const InterpModule& mod) {
    std::string err;
    inst_ = wabt_shim::Instantiate(
        *mod.mod,
        // Every import must be one of the system calls under its own type: the calls read
        // exactly their own arguments.
        [](const std::string& module, const std::string& name, const std::string& type,
           std::string* why) {
          if (module != "wasi_snapshot_preview1") return -1;
          for (int i = 0; i < 21; i++) {
            if (name != kWasiFunctions[i]) continue;
            if (type == kWasiTypes[i]) return i;
            *why = "import " + module + "." + name + " has type " + type + ", expected " +
                   kWasiTypes[i];
            return -1;
          }
          return -1;
        },
        [this](int which, const std::vector<uint64_t>& args) { return Syscall(which, args); },
        max_pages_, &err);
    if (!inst_) return errors::New(err);
    return nullptr;
  }

  int FindFunction(std::string_view name) const override { return inst_->Find(std::string(name)); }

  Result<std::vector<uint64_t>> Call(const Context& ctx, int func,
                                     std::span<const uint64_t> args) override {
    if (closed_ || runtime_closed_->load()) return errors::Fail(ErrClosed());
    if (exit_) return errors::Fail(exit_);
    if (broken_) return errors::Fail(ErrBroken());
    if (func < 0) return errors::Fail(errors::New("no such function"));
    if (args.size() != inst_->Params(func)) {
      return errors::Fail(
          errors::Errorf("{} arguments given, {} expected", args.size(), inst_->Params(func)));
    }
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
    std::vector<uint64_t> results;
    std::string trap;
    wasi_->SetContext(&ctx);
    bool ok = inst_->Call(func, std::vector<uint64_t>(args.begin(), args.end()), &results, &trap);
    wasi_->SetContext(nullptr);
    if (ok) return results;
    if (trap == kExitTrap && wasi_->exit_code()) {
      exit_ = errors::Make<ExitError>(*wasi_->exit_code());
      return errors::Fail(exit_);
    }
    broken_ = true;
    if (trap == kCancelTrap) return errors::Fail(ctx.Err());
    return errors::Fail(errors::New("wasm trap: " + trap));
  }

  bool ReadMemory(uint64_t addr, std::span<uint8_t> out) override {
    return !closed_ && Mem().CopyOut(addr, out);
  }
  bool WriteMemory(uint64_t addr, std::span<const uint8_t> data) override {
    return !closed_ && Mem().CopyIn(addr, data);
  }
  uint64_t MemorySize() override { return inst_->MemorySize(); }
  void Close() override { closed_ = true; }

 private:
  Memory Mem() { return {inst_->MemoryData(), inst_->MemorySize()}; }

  wabt_shim::HostResult Syscall(int which, const std::vector<uint64_t>& a) {
    wabt_shim::HostResult res;
    if (wasi_->Cancelled()) {
      res.trap = true;
      res.message = kCancelTrap;
      return res;
    }
    Memory m = Mem();
    auto u = [&](size_t i) { return uint32_t(a[i]); };
    switch (which) {
      case 0:
        res.value = wasi_->EnvironGet(m, u(0), u(1));
        break;
      case 1:
        res.value = wasi_->EnvironSizesGet(m, u(0), u(1));
        break;
      case 2:
        res.value = wasi_->ClockTimeGet(m, u(0), a[1], u(2));
        break;
      case 3:
        res.value = wasi_->FdClose(u(0));
        break;
      case 4:
        res.value = wasi_->FdFdstatGet(m, u(0), u(1));
        break;
      case 5:
        res.value = wasi_->FdFdstatSetFlags(u(0), u(1));
        break;
      case 6:
        res.value = wasi_->FdPrestatGet(m, u(0), u(1));
        break;
      case 7:
        res.value = wasi_->FdPrestatDirName(m, u(0), u(1), u(2));
        break;
      case 8:
        res.value = wasi_->FdRead(m, u(0), u(1), u(2), u(3));
        break;
      case 9:
        res.value = wasi_->FdReaddir(m, u(0), u(1), u(2), a[3], u(4));
        break;
      case 10:
        res.value = wasi_->FdSeek(m, u(0), a[1], u(2), u(3));
        break;
      case 11:
        res.value = wasi_->FdWrite(m, u(0), u(1), u(2), u(3));
        break;
      case 12:
        res.value = wasi_->PathCreateDirectory(m, u(0), u(1), u(2));
        break;
      case 13:
        res.value = wasi_->PathFilestatGet(m, u(0), u(1), u(2), u(3), u(4));
        break;
      case 14:
        res.value = wasi_->PathFilestatSetTimes(m, u(0), u(1), u(2), u(3), a[4], a[5], u(6));
        break;
      case 15:
        res.value = wasi_->PathOpen(m, u(0), u(1), u(2), u(3), u(4), a[5], a[6], u(7), u(8));
        break;
      case 16:
        res.value = wasi_->PathRemoveDirectory(m, u(0), u(1), u(2));
        break;
      case 17:
        res.value = wasi_->PathRename(m, u(0), u(1), u(2), u(3), u(4), u(5));
        break;
      case 18:
        res.value = wasi_->PathUnlinkFile(m, u(0), u(1), u(2));
        break;
      case 19:
        res.value = wasi_->PollOneoff(m, u(0), u(1), u(2), u(3));
        break;
      case 20:
        wasi_->ProcExit(u(0));
        res.trap = true;
        res.message = kExitTrap;
        return res;
    }
    if (wasi_->Cancelled()) {
      res.trap = true;
      res.message = kCancelTrap;
    }
    return res;
  }

  std::unique_ptr<Wasi> wasi_;
  std::shared_ptr<std::atomic<bool>> runtime_closed_;
  uint32_t max_pages_;
  std::unique_ptr<wabt_shim::Instance> inst_;
  bool closed_ = false;
  bool broken_ = false;
  Error exit_;
};

class InterpRuntime : public Runtime {
 public:
  Result<std::shared_ptr<const CompiledModule>> Compile(std::span<const uint8_t> wasm) override {
    if (closed_->load()) return errors::Fail(ErrClosed());
    auto mod = std::make_shared<InterpModule>();
    std::string err;
    mod->mod = wabt_shim::Compile(wasm.data(), wasm.size(), &err);
    if (!mod->mod) return errors::Fail(errors::New("compile: " + err));
    return std::shared_ptr<const CompiledModule>(std::move(mod));
  }

  Result<std::unique_ptr<Instance>> Instantiate(const Context& ctx, const CompiledModule& module,
                                                const ModuleConfig& config) override {
    if (closed_->load()) return errors::Fail(ErrClosed());
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
    auto* mod = dynamic_cast<const InterpModule*>(&module);
    if (!mod) return errors::Fail(errors::New("module of another runtime"));
    auto wasi = Wasi::Create(config);
    if (!wasi) return errors::Fail(wasi.error());
    auto inst =
        std::make_unique<InterpInstance>(std::move(*wasi), closed_, config.max_memory_pages);
    if (Error err = inst->Start(*mod)) return errors::Fail(err);
    return std::unique_ptr<Instance>(std::move(inst));
  }

  void Close() override { closed_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<Runtime> NewInterpRuntime() { return std::make_unique<InterpRuntime>(); }

}  // namespace quickjs::wasm
