// The host handle of one QuickJS engine running as a WebAssembly module under WASI preview 1
// (the engine module of quickjs/engine): it instantiates the module in a runtime, copies text
// and bytecode into the guest's memory and results out of it, and drives the engine: start-up
// with an argument vector, evaluation of scripts and modules, module bytecode, the event loop one
// turn at a time, the I/O handlers, and an interrupt budget that stops runaway scripts.
//
// Not safe for concurrent use: all calls on one handle come from one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quickjs/wasm/runtime.h"

namespace quickjs {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// The code of one event-loop turn: -2 an error (a job or timer handler threw, or the host
// failed), -1 nothing pending, 0 more work ready now, n > 0 the next timer is due in n ms.
struct LoopResult {
  int32_t code = -2;
  bool IsPending() const { return code >= 0; }
  int32_t NextTimerMs() const { return code > 0 ? code : 0; }
};

// The exported functions the handle looks up, in the order of its fields.
enum class Export {
  kMalloc,
  kFree,
  kRealloc,
  kJsNewRuntime,
  kJsFreeRuntime,
  kJsNewContext,
  kJsFreeContext,
  kJsGetRuntime,
  kJsEval,
  kJsWriteObject,
  kJsReadObject,
  kJsFree,
  kJsFreeValue,
  kJsToCStringLen2,
  kJsFreeCString,
  kJsGetPropertyStr,
  kJsGetGlobalObject,
  kJsGetException,
  kJsHasException,
  kJsIsError,
  kJsExecutePendingJob,
  kJsIsJobPending,
  kJsInitModuleStd,
  kJsInitModuleOS,
  kJsInitModuleBJSON,
  kJsStdInitHandlers,
  kJsStdFreeHandlers,
  kJsStdAddHelpers,
  kJsStdLoopOnce,
  kJsStdPollIO,
  kJsStdDumpError,
  kJsModuleLoader,
  kJsSetModuleLoaderFunc,
  kJsModuleSetImportMeta,
  kQjsInitArgv,
  kQjsGetContext,
  kQjsDestroy,
  kQjsSetInterruptBudget,
  kQjsGetInterruptBudget,
  kCount,
};

// The name under which the handle instantiates the engine module.
inline constexpr std::string_view kInstanceName = "qjs-wasi.wasm";

class QuickJS {
 public:
  QuickJS(const QuickJS&) = delete;
  QuickJS& operator=(const QuickJS&) = delete;
  ~QuickJS();

  // Starts the engine with an argument vector (empty: the one argument "qjs").
  Error Init(const Context& ctx, std::vector<std::string> args);
  Error Eval(const Context& ctx, std::string_view code, bool module);
  Error EvalWithFilename(const Context& ctx, std::string_view code, std::string_view filename,
                         bool module);
  // Compiles module source to bytecode; the module stays registered in the context under name,
  // with import.meta set and not evaluated.
  Result<std::vector<uint8_t>> CompileModule(const Context& ctx, std::string_view source,
                                             std::string_view name);
  // Registers a module from bytecode that CompileModule made.
  Error LoadModule(const Context& ctx, std::span<const uint8_t> bytecode);
  std::pair<LoopResult, Error> LoopOnce(const Context& ctx);
  std::pair<int32_t, Error> PollIO(const Context& ctx, int32_t timeout_ms);
  // Runs loop turns until nothing is pending, waiting for timers; never serves I/O handlers.
  Error RunLoop(const Context& ctx);
  // A negative budget means unlimited.
  Error SetInterruptBudget(const Context& ctx, int64_t budget);
  Result<int64_t> InterruptBudget(const Context& ctx);
  // Destroys the engine inside the instance; the instance stays open until its runtime closes.
  Error Close(const Context& ctx);

  wasm::Instance& instance() { return *mod_; }

 private:
  friend Result<std::unique_ptr<QuickJS>> NewQuickJSWithModule(const Context&, wasm::Runtime&,
                                                               const wasm::CompiledModule&,
                                                               const wasm::ModuleConfig&);
  QuickJS(wasm::Runtime& runtime, std::unique_ptr<wasm::Instance> mod)
      : runtime_(runtime), mod_(std::move(mod)) {}

  bool Has(Export e) const { return exports_[size_t(e)] >= 0; }
  Result<std::vector<uint64_t>> CallRaw(const Context& ctx, Export e,
                                        std::initializer_list<uint64_t> args);
  // A call that must yield a result word.
  Result<uint64_t> Call1(const Context& ctx, Export e, std::initializer_list<uint64_t> args);
  Result<uint32_t> AllocBytes(const Context& ctx, std::span<const uint8_t> bytes);
  Result<uint32_t> AllocString(const Context& ctx, std::string_view text);
  void FreePtr(const Context& ctx, uint32_t addr);
  Result<uint64_t> EvalValue(const Context& ctx, std::string_view code, std::string_view filename,
                             uint32_t flags);
  Error DumpException(const Context& ctx);
  Error SetImportMeta(const Context& ctx, uint64_t module);
  void FreeValue(const Context& ctx, uint64_t value);

  wasm::Runtime& runtime_;
  std::unique_ptr<wasm::Instance> mod_;
  std::array<int, size_t(Export::kCount)> exports_{};
  uint32_t rt_ptr_ = 0;
  uint32_t ctx_ptr_ = 0;
};

// Instantiates the engine module under the name "qjs-wasi.wasm" with the caller's configuration,
// runs its _initialize and checks the exports that the handle needs.
Result<std::unique_ptr<QuickJS>> NewQuickJSWithModule(const Context& ctx, wasm::Runtime& runtime,
                                                      const wasm::CompiledModule& module,
                                                      const wasm::ModuleConfig& config);

}  // namespace quickjs
