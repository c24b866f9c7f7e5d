#include "quickjs/quickjs.h"

#include <chrono>

#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"

namespace quickjs {
namespace errors = base::errors;

namespace {

constexpr const char* kExportNames[] = {
    "malloc",
    "free",
    "realloc",
    "JS_NewRuntime",
    "JS_FreeRuntime",
    "JS_NewContext",
    "JS_FreeContext",
    "JS_GetRuntime",
    "JS_Eval",
    "JS_WriteObject",
    "JS_ReadObject",
    "js_free",
    "JS_FreeValue",
    "JS_ToCStringLen2",
    "JS_FreeCString",
    "JS_GetPropertyStr",
    "JS_GetGlobalObject",
    "JS_GetException",
    "JS_HasException",
    "JS_IsError",
    "JS_ExecutePendingJob",
    "JS_IsJobPending",
    "js_init_module_std",
    "js_init_module_os",
    "js_init_module_bjson",
    "js_std_init_handlers",
    "js_std_free_handlers",
    "js_std_add_helpers",
    "js_std_loop_once",
    "js_std_poll_io",
    "js_std_dump_error",
    "js_module_loader",
    "JS_SetModuleLoaderFunc",
    "js_module_set_import_meta",
    "qjs_init_argv",
    "qjs_get_context",
    "qjs_destroy",
    "qjs_set_interrupt_budget",
    "qjs_get_interrupt_budget",
};
static_assert(std::size(kExportNames) == size_t(Export::kCount));

// Checked in this order; the first one missing is named.
constexpr Export kRequired[] = {
    Export::kMalloc,        Export::kFree,          Export::kJsNewRuntime,  Export::kJsFreeRuntime,
    Export::kJsNewContext,  Export::kJsFreeContext, Export::kJsEval,        Export::kJsFreeValue,
    Export::kJsStdLoopOnce, Export::kQjsInitArgv,   Export::kQjsGetContext, Export::kQjsDestroy,
};

// Engine flags.
constexpr uint32_t kEvalScript = 0;
constexpr uint32_t kEvalModule = 1;
constexpr uint32_t kEvalCompileModule = 33;
constexpr uint32_t kWriteObjFlags = 17;
constexpr uint32_t kReadObjFlags = 1;
// Value tags.
constexpr int32_t kTagException = 6;
constexpr int32_t kTagModule = -3;

int32_t Tag(uint64_t value) { return int32_t(uint32_t(value >> 32)); }

const Error& ErrNotInitialized() {
  static const Error e = errors::New("QuickJS not initialized");
  return e;
}

const Error& ErrJavaScript() {
  static const Error e = errors::New("JavaScript exception");
  return e;
}

const Error& ErrBytecodeExports() {
  static const Error e = errors::New("bytecode exports not available");
  return e;
}

const Error& ErrBudgetExports() {
  static const Error e = errors::New("interrupt budget exports not available");
  return e;
}

// "name failed: " followed by the error's text, wrapping it.
Error Prefixed(std::string_view prefix, const Error& err) {
  return errors::Wrap(err, prefix.substr(0, prefix.size() - 2));
}

}  // namespace

Result<std::unique_ptr<QuickJS>> NewQuickJSWithModule(const Context& ctx, wasm::Runtime& runtime,
                                                      const wasm::CompiledModule& module,
                                                      const wasm::ModuleConfig& config) {
  wasm::ModuleConfig named = config;
  named.name = std::string(kInstanceName);
  auto inst = runtime.Instantiate(ctx, module, named);
  if (!inst) return errors::Fail(inst.error());
  std::unique_ptr<QuickJS> q(new QuickJS(runtime, std::move(*inst)));
  int init = q->mod_->FindFunction("_initialize");
  if (init >= 0) {
    auto r = q->mod_->Call(ctx, init, {});
    if (!r) {
      q->mod_->Close();
      return errors::Fail(Prefixed("_initialize failed: ", r.error()));
    }
  }
  for (size_t i = 0; i < size_t(Export::kCount); i++) {
    q->exports_[i] = q->mod_->FindFunction(kExportNames[i]);
  }
  for (Export e : kRequired) {
    if (!q->Has(e)) {
      q->mod_->Close();
      return errors::Fail(errors::New(std::string("missing export: ") + kExportNames[size_t(e)]));
    }
  }
  return q;
}

QuickJS::~QuickJS() = default;

Result<std::vector<uint64_t>> QuickJS::CallRaw(const Context& ctx, Export e,
                                               std::initializer_list<uint64_t> args) {
  return mod_->Call(ctx, exports_[size_t(e)], std::span<const uint64_t>(args.begin(), args.size()));
}

Result<uint64_t> QuickJS::Call1(const Context& ctx, Export e,
                                std::initializer_list<uint64_t> args) {
  auto r = CallRaw(ctx, e, args);
  if (!r) return errors::Fail(r.error());
  if (r->empty()) {
    return errors::Fail(errors::New(std::string(kExportNames[size_t(e)]) + " returned no result"));
  }
  return (*r)[0];
}

Result<uint32_t> QuickJS::AllocBytes(const Context& ctx, std::span<const uint8_t> bytes) {
  if (bytes.size() > UINT32_MAX) return errors::Fail(errors::New("malloc returned null"));
  auto r = Call1(ctx, Export::kMalloc, {uint64_t(bytes.size())});
  if (!r) return errors::Fail(r.error());
  uint32_t addr = uint32_t(*r);
  if (addr == 0) return errors::Fail(errors::New("malloc returned null"));
  if (!mod_->WriteMemory(addr, bytes)) {
    FreePtr(ctx, addr);
    return errors::Fail(errors::New("failed to write to memory"));
  }
  return addr;
}

Result<uint32_t> QuickJS::AllocString(const Context& ctx, std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return AllocBytes(ctx, bytes);
}

void QuickJS::FreePtr(const Context& ctx, uint32_t addr) {
  if (addr != 0) (void)CallRaw(ctx, Export::kFree, {addr});
}

void QuickJS::FreeValue(const Context& ctx, uint64_t value) {
  (void)CallRaw(ctx, Export::kJsFreeValue, {ctx_ptr_, value});
}

Error QuickJS::DumpException(const Context& ctx) {
  if (Has(Export::kJsStdDumpError)) (void)CallRaw(ctx, Export::kJsStdDumpError, {ctx_ptr_});
  return ErrJavaScript();
}

Error QuickJS::SetImportMeta(const Context& ctx, uint64_t module) {
  auto r = Call1(ctx, Export::kJsModuleSetImportMeta, {ctx_ptr_, module, 0, 0});
  if (!r) return r.error();
  if (int32_t(uint32_t(*r)) < 0) return DumpException(ctx);
  return nullptr;
}

Error QuickJS::Init(const Context& ctx, std::vector<std::string> args) {
  if (ctx_ptr_ != 0) return errors::New("QuickJS already initialized");
  if (args.empty()) args.push_back("qjs");
  std::vector<uint32_t> ptrs;
  auto release = [&](uint32_t array) {
    FreePtr(ctx, array);
    for (auto it = ptrs.rbegin(); it != ptrs.rend(); ++it) FreePtr(ctx, *it);
  };
  for (const std::string& a : args) {
    auto p = AllocString(ctx, a);
    if (!p) {
      release(0);
      return p.error();
    }
    ptrs.push_back(*p);
  }
  std::vector<uint8_t> array(ptrs.size() * 4);
  for (size_t i = 0; i < ptrs.size(); i++) {
    for (int b = 0; b < 4; b++) array[i * 4 + b] = uint8_t(ptrs[i] >> (8 * b));
  }
  auto arr = AllocBytes(ctx, array);
  if (!arr) {
    release(0);
    return arr.error();
  }
  Error err;
  auto r = Call1(ctx, Export::kQjsInitArgv, {uint64_t(ptrs.size()), *arr});
  if (!r) {
    err = Prefixed("qjs_init_argv failed: ", r.error());
  } else if (uint32_t(*r) != 0) {
    err = errors::New("qjs_init_argv returned error");
  } else {
    auto c = Call1(ctx, Export::kQjsGetContext, {});
    if (!c) {
      err = Prefixed("qjs_get_context failed: ", c.error());
    } else {
      ctx_ptr_ = uint32_t(*c);
      if (ctx_ptr_ == 0) {
        err = errors::New("qjs_get_context returned null");
      } else if (Has(Export::kJsGetRuntime)) {
        auto rt = Call1(ctx, Export::kJsGetRuntime, {ctx_ptr_});
        if (rt) rt_ptr_ = uint32_t(*rt);
      }
    }
  }
  release(*arr);
  return err;
}

Result<uint64_t> QuickJS::EvalValue(const Context& ctx, std::string_view code,
                                    std::string_view filename, uint32_t flags) {
  auto code_ptr = AllocString(ctx, code);
  if (!code_ptr) return errors::Fail(code_ptr.error());
  auto name_ptr = AllocString(ctx, filename);
  if (!name_ptr) {
    FreePtr(ctx, *code_ptr);
    return errors::Fail(name_ptr.error());
  }
  Result<uint64_t> out = errors::Fail(ErrJavaScript());
  auto r = Call1(ctx, Export::kJsEval, {ctx_ptr_, *code_ptr, code.size(), *name_ptr, flags});
  if (!r) {
    out = errors::Fail(r.error());
  } else if (Tag(*r) == kTagException) {
    out = errors::Fail(DumpException(ctx));
  } else {
    out = *r;
  }
  FreePtr(ctx, *name_ptr);
  FreePtr(ctx, *code_ptr);
  return out;
}

Error QuickJS::Eval(const Context& ctx, std::string_view code, bool module) {
  return EvalWithFilename(ctx, code, "<eval>", module);
}

Error QuickJS::EvalWithFilename(const Context& ctx, std::string_view code,
                                std::string_view filename, bool module) {
  if (ctx_ptr_ == 0) return ErrNotInitialized();
  auto v = EvalValue(ctx, code, filename, module ? kEvalModule : kEvalScript);
  if (!v) return v.error();
  FreeValue(ctx, *v);
  return nullptr;
}

Result<std::vector<uint8_t>> QuickJS::CompileModule(const Context& ctx, std::string_view source,
                                                    std::string_view name) {
  if (ctx_ptr_ == 0) return errors::Fail(ErrNotInitialized());
  if (!Has(Export::kJsWriteObject) || !Has(Export::kJsFree) || !Has(Export::kJsModuleSetImportMeta))
    return errors::Fail(ErrBytecodeExports());
  auto mod = EvalValue(ctx, source, name, kEvalCompileModule);
  if (!mod) return errors::Fail(mod.error());
  Result<std::vector<uint8_t>> out = errors::Fail(ErrJavaScript());
  if (Error err = SetImportMeta(ctx, *mod)) {
    out = errors::Fail(err);
    FreeValue(ctx, *mod);
    return out;
  }
  const uint8_t zero[4] = {};
  auto cell = AllocBytes(ctx, zero);
  if (!cell) {
    FreeValue(ctx, *mod);
    return errors::Fail(cell.error());
  }
  auto buf = Call1(ctx, Export::kJsWriteObject, {ctx_ptr_, *cell, *mod, kWriteObjFlags});
  if (!buf) {
    out = errors::Fail(buf.error());
  } else if (uint32_t(*buf) == 0) {
    out = errors::Fail(DumpException(ctx));
  } else {
    uint8_t size_bytes[4];
    if (!mod_->ReadMemory(*cell, size_bytes)) {
      out = errors::Fail(errors::New("bytecode size out of range"));
    } else {
      uint32_t size = uint32_t(size_bytes[0]) | uint32_t(size_bytes[1]) << 8 |
                      uint32_t(size_bytes[2]) << 16 | uint32_t(size_bytes[3]) << 24;
      // The size comes from the guest: it must lie inside linear memory before it is allocated.
      uint64_t at = uint32_t(*buf);
      if (at + size > mod_->MemorySize()) {
        out = errors::Fail(errors::New("bytecode out of range"));
      } else {
        std::vector<uint8_t> bytes(size);
        if (!mod_->ReadMemory(at, bytes)) {
          out = errors::Fail(errors::New("bytecode out of range"));
        } else {
          out = std::move(bytes);
        }
      }
    }
    (void)CallRaw(ctx, Export::kJsFree, {ctx_ptr_, uint32_t(*buf)});
  }
  FreePtr(ctx, *cell);
  FreeValue(ctx, *mod);
  return out;
}

Error QuickJS::LoadModule(const Context& ctx, std::span<const uint8_t> bytecode) {
  if (ctx_ptr_ == 0) return ErrNotInitialized();
  if (!Has(Export::kJsReadObject) || !Has(Export::kJsModuleSetImportMeta))
    return ErrBytecodeExports();
  auto buf = AllocBytes(ctx, bytecode);
  if (!buf) return buf.error();
  Error err;
  auto v = Call1(ctx, Export::kJsReadObject, {ctx_ptr_, *buf, bytecode.size(), kReadObjFlags});
  if (!v) {
    err = v.error();
  } else if (Tag(*v) == kTagException) {
    err = DumpException(ctx);
  } else {
    if (Tag(*v) == kTagModule) {
      err = SetImportMeta(ctx, *v);
    } else {
      err = errors::New("bytecode is not a module");
    }
    FreeValue(ctx, *v);
  }
  FreePtr(ctx, *buf);
  return err;
}

std::pair<LoopResult, Error> QuickJS::LoopOnce(const Context& ctx) {
  if (ctx_ptr_ == 0) return {LoopResult{-2}, ErrNotInitialized()};
  auto r = CallRaw(ctx, Export::kJsStdLoopOnce, {ctx_ptr_});
  if (!r) return {LoopResult{-2}, r.error()};
  if (r->empty()) return {LoopResult{-2}, errors::New("js_std_loop_once returned no result")};
  return {LoopResult{int32_t(uint32_t((*r)[0]))}, nullptr};
}

std::pair<int32_t, Error> QuickJS::PollIO(const Context& ctx, int32_t timeout_ms) {
  if (ctx_ptr_ == 0) return {-2, ErrNotInitialized()};
  if (!Has(Export::kJsStdPollIO)) return {-1, errors::New("js_std_poll_io not available")};
  auto r = CallRaw(ctx, Export::kJsStdPollIO, {ctx_ptr_, uint64_t(int64_t(timeout_ms))});
  if (!r) return {-2, r.error()};
  if (r->empty()) return {-2, errors::New("js_std_poll_io returned no result")};
  return {int32_t(uint32_t((*r)[0])), nullptr};
}

Error QuickJS::RunLoop(const Context& ctx) {
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    auto [res, err] = LoopOnce(ctx);
    if (err) return err;
    if (res.code == -1) return nullptr;
    if (res.code == -2) return errors::New("JavaScript error occurred");
    if (res.code > 0) {
      auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(res.code);
      base::timer::DeadlineCh timer{std::optional(at)};
      base::wait::Select({ctx.OnDone(), timer.ch().OnClosed()});
      if (ctx.IsDone()) return ctx.Err();
    }
  }
}

Error QuickJS::SetInterruptBudget(const Context& ctx, int64_t budget) {
  if (ctx_ptr_ == 0) return ErrNotInitialized();
  if (!Has(Export::kQjsSetInterruptBudget)) return ErrBudgetExports();
  auto r = Call1(ctx, Export::kQjsSetInterruptBudget, {uint64_t(budget)});
  if (!r) return r.error();
  if (uint32_t(*r) != 0) return errors::New("qjs_set_interrupt_budget returned error");
  return nullptr;
}

Result<int64_t> QuickJS::InterruptBudget(const Context& ctx) {
  if (!Has(Export::kQjsGetInterruptBudget)) return errors::Fail(ErrBudgetExports());
  auto r = Call1(ctx, Export::kQjsGetInterruptBudget, {});
  if (!r) return errors::Fail(r.error());
  return int64_t(*r);
}

Error QuickJS::Close(const Context& ctx) {
  if (ctx_ptr_ != 0) {
    (void)CallRaw(ctx, Export::kQjsDestroy, {});
    rt_ptr_ = 0;
    ctx_ptr_ = 0;
  }
  return nullptr;
}

}  // namespace quickjs
