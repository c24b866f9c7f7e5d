// The JavaScript engine module under its two runtimes (the ahead-of-time compiled module and
// wabt's interpreter) beside the same engine sources built natively: a subset of the engine's
// own microbenchmarks, JSON parse and stringify of a 1 MiB document, and the time from a
// compiled module to a ready engine context.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quickjs/engine/aot.h"
#include "quickjs/quickjs.h"
#include "quickjs/wasm/interp.h"

extern "C" {
#include "quickjs.h"
int qjs_init_argv(int argc, char** argv);
JSContext* qjs_get_context(void);
void qjs_destroy(void);
}

namespace {

using base::context::Context;

// The engine's microbench.js as a library: its tests without its driver, then a fixed amount of
// work from a few of them.
std::string MicrobenchScript() {
  std::ifstream in(QJS_MICROBENCH_JS);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string src = ss.str();
  size_t imp = src.find("import * as std from \"std\";");
  if (imp != std::string::npos) src.erase(imp, std::string("import * as std from \"std\";").size());
  size_t main_call = src.rfind("if (!scriptArgs)");
  if (main_call != std::string::npos) src.erase(main_call);
  src +=
      "\nglobalThis.runMicro = function () {"
      "  prop_read(20000); prop_write(20000); array_read(2000); array_write(2000);"
      "  func_call(20000); closure_var(20000); int_arith(200); float_arith(200);"
      "  string_build1(2000); int_to_string(2000); float_to_string(2000);"
      "  set_collection_add(20);"
      "};";
  return src;
}

// A document of about 1 MiB, parsed and written back.
const char* kJsonSetup =
    "globalThis.doc = (function () {"
    "  const items = [];"
    "  for (let i = 0; i < 9000; i++)"
    "    items.push({ id: i, name: 'item-' + i, tags: ['a', 'b', 'c'], score: i * 1.5,"
    "                 nested: { ok: i % 2 === 0, text: 'x'.repeat(20) } });"
    "  let s = JSON.stringify(items);"
    "  return s + ' '.repeat(Math.max(0, 1048576 - s.length));"
    "})();"
    "globalThis.runJson = function () { const v = JSON.parse(doc);"
    "  if (JSON.stringify(v).length > doc.length) throw new Error('round trip'); };";

// One engine under a runtime of the interface.
class Hosted {
 public:
  explicit Hosted(bool aot) {
    runtime_ = aot ? quickjs::engine::NewAotRuntime() : quickjs::wasm::NewInterpRuntime();
    module_ = *runtime_->Compile(quickjs::engine::ModuleBytes());
    q_ = std::move(*quickjs::NewQuickJSWithModule(ctx_, *runtime_, *module_, {}));
    if (q_->Init(ctx_, {"qjs", "--std"})) std::abort();
  }
  void Setup(const std::string& code) {
    if (q_->Eval(ctx_, code, false)) std::abort();
  }
  void Run(const char* code) {
    if (q_->Eval(ctx_, code, false)) std::abort();
  }

 private:
  Context ctx_;
  std::unique_ptr<quickjs::wasm::Runtime> runtime_;
  std::shared_ptr<const quickjs::wasm::CompiledModule> module_;
  std::unique_ptr<quickjs::QuickJS> q_;
};

// The same engine, start-up layer and standard library built for this machine.
class Native {
 public:
  Native() {
    static char a0[] = "qjs", a1[] = "--std";
    char* argv[] = {a0, a1};
    if (qjs_init_argv(2, argv) != 0) std::abort();
    ctx_ = qjs_get_context();
  }
  ~Native() { qjs_destroy(); }
  void Setup(const std::string& code) { Run(code.c_str()); }
  void Run(const char* code) {
    JSValue v = JS_Eval(ctx_, code, strlen(code), "<bench>", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(v)) std::abort();
    JS_FreeValue(ctx_, v);
  }

 private:
  JSContext* ctx_ = nullptr;
};

template <class Engine, class... Args>
void Micro(benchmark::State& state, Args... args) {
  Engine e(args...);
  e.Setup(MicrobenchScript());
  for (auto _ : state) e.Run("runMicro()");
}

template <class Engine, class... Args>
void Json(benchmark::State& state, Args... args) {
  Engine e(args...);
  e.Setup(kJsonSetup);
  for (auto _ : state) e.Run("runJson()");
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 1048576);
}

void MicroAot(benchmark::State& s) { Micro<Hosted>(s, true); }
void MicroInterp(benchmark::State& s) { Micro<Hosted>(s, false); }
void MicroNative(benchmark::State& s) { Micro<Native>(s); }
void JsonAot(benchmark::State& s) { Json<Hosted>(s, true); }
void JsonInterp(benchmark::State& s) { Json<Hosted>(s, false); }
void JsonNative(benchmark::State& s) { Json<Native>(s); }

void Instantiate(benchmark::State& state, bool aot) {
  Context ctx;
  auto runtime = aot ? quickjs::engine::NewAotRuntime() : quickjs::wasm::NewInterpRuntime();
  auto module = *runtime->Compile(quickjs::engine::ModuleBytes());
  for (auto _ : state) {
    auto q = quickjs::NewQuickJSWithModule(ctx, *runtime, *module, {});
    if (!q || (*q)->Init(ctx, {"qjs"})) std::abort();
  }
}
void InstantiateAot(benchmark::State& s) { Instantiate(s, true); }
void InstantiateInterp(benchmark::State& s) { Instantiate(s, false); }

BENCHMARK(MicroAot)->Unit(benchmark::kMillisecond);
BENCHMARK(MicroInterp)->Unit(benchmark::kMillisecond);
BENCHMARK(MicroNative)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonAot)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonInterp)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonNative)->Unit(benchmark::kMillisecond);
BENCHMARK(InstantiateAot)->Unit(benchmark::kMillisecond);
BENCHMARK(InstantiateInterp)->Unit(benchmark::kMillisecond);

}  // namespace
