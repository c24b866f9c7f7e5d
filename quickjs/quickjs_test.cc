// The engine host over the engine module compiled ahead of time: start-up, evaluation, module
// bytecode, the event loop, the interrupt budget and the WASI sandbox.
#include "quickjs/quickjs.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quickjs/engine/aot.h"
#include "quickjs/wasm/interp.h"

namespace quickjs {
namespace {

namespace fs = std::filesystem;

// One runtime and compiled engine module per backing, shared by the tests.
struct Env {
  std::unique_ptr<wasm::Runtime> runtime;
  std::shared_ptr<const wasm::CompiledModule> module;
  explicit Env(bool aot) {
    runtime = aot ? engine::NewAotRuntime() : wasm::NewInterpRuntime();
    auto m = runtime->Compile(engine::ModuleBytes());
    EXPECT_TRUE(m) << m.error().Message();
    module = *m;
  }
};

Env& Shared(bool aot) {
  static Env aot_env(true);
  static Env interp_env(false);
  return aot ? aot_env : interp_env;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Every test runs on the ahead-of-time module (true) and under the interpreter (false).
class QuickJSTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / ("qjs_test_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "box");
    config_.stdout_stream = out_;
    config_.stderr_stream = err_;
    config_.mounts.push_back({(root_ / "box").string(), "/", false});
  }
  void TearDown() override {
    q_.reset();
    fs::remove_all(root_);
  }

  QuickJS& Make() {
    Env& env = Shared(GetParam());
    auto q = NewQuickJSWithModule(ctx_, *env.runtime, *env.module, config_);
    EXPECT_TRUE(q) << q.error().Message();
    q_ = std::move(*q);
    return *q_;
  }
  QuickJS& Started(std::vector<std::string> args = {"qjs", "--std"}) {
    QuickJS& q = Make();
    Error err = q.Init(ctx_, std::move(args));
    EXPECT_FALSE(err) << err.Message() << "\n" << err_->Text();
    return q;
  }
  // Evaluates a script that throws when its check fails.
  void Check(QuickJS& q, const std::string& code) {
    Error err = q.Eval(ctx_, code, false);
    EXPECT_FALSE(err) << code << "\n" << err_->Text();
  }

  Context ctx_;
  fs::path root_;
  std::shared_ptr<wasm::BufferOutput> out_ = std::make_shared<wasm::BufferOutput>();
  std::shared_ptr<wasm::BufferOutput> err_ = std::make_shared<wasm::BufferOutput>();
  wasm::ModuleConfig config_;
  std::unique_ptr<QuickJS> q_;
};

TEST_P(QuickJSTest, StdStartsTheShellContext) {
  QuickJS& q = Started({"qjs", "--no-such-option", "--std"});
  Check(q,
        "if (typeof std !== 'object' || typeof os !== 'object' || typeof bjson !== 'object')"
        "  throw new Error('modules');"
        "if (!Array.isArray(scriptArgs) || scriptArgs.length !== 0) throw new Error('args');"
        "if (!navigator.userAgent.startsWith('quickjs-ng/')) throw new Error('ua');"
        "if (Object.prototype.toString.call(navigator) !== '[object Navigator]')"
        "  throw new Error('tag');"
        "if (typeof gc !== 'function' || execArgv.length !== 0 || argv0 !== '')"
        "  throw new Error('globals');");
  // A second start is refused and leaves the engine running.
  Error err = q.Init(ctx_, {"qjs"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "QuickJS already initialized");
  Check(q, "if (1 + 1 !== 2) throw new Error()");
}

TEST_P(QuickJSTest, StartsWithoutArguments) {
  QuickJS& q = Started({});
  Check(q, "if (typeof std !== 'undefined') throw new Error('std without --std')");
}

TEST_P(QuickJSTest, ExpressionRunsInsteadOfTheScriptFile) {
  Started({"qjs", "-e", "print('from -e')", "missing.js"});
  EXPECT_EQ(out_->Text(), "from -e\n");
}

TEST_P(QuickJSTest, DoubleHyphenEndsTheOptions) {
  WriteFile(root_ / "box" / "-s.js", "print('script', scriptArgs.join(','))");
  Started({"qjs", "--", "-s.js", "a"});
  EXPECT_EQ(out_->Text(), "script -s.js,a\n");
}

TEST_P(QuickJSTest, MemoryLimitAndSizeMessages) {
  QuickJS& q = Started({"qjs", "--memory-limit=64m", "--stack-size", "1x", "--std"});
  EXPECT_NE(err_->Text().find("Invalid limit: 1x, unrecognized suffix, only k,m,g are allowed\n"),
            std::string::npos)
      << err_->Text();
  Check(q, "new ArrayBuffer(8 * 1024 * 1024);");
  EXPECT_TRUE(q.Eval(ctx_, "new ArrayBuffer(80 * 1024 * 1024);", false));
  q.Close(ctx_);
}

TEST_P(QuickJSTest, SizeMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "Invalid limit: abc\n"},
      {"2kk", "Invalid limit: 2kk, only one suffix allowed\n"},
  };
  for (auto [arg, msg] : cases) {
    err_ = std::make_shared<wasm::BufferOutput>();
    config_.stderr_stream = err_;
    QuickJS& q = Started({"qjs", "--memory-limit", arg});
    EXPECT_EQ(err_->Text(), msg);
    q.Close(ctx_);
  }
}

TEST_P(QuickJSTest, UnreadableScriptEndsTheInstance) {
  QuickJS& q = Make();
  Error err = q.Init(ctx_, {"qjs", "missing.js"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "qjs_init_argv failed: exit status 1");
  EXPECT_NE(base::errors::As<wasm::ExitError>(err), nullptr);
  EXPECT_NE(err_->Text().find("missing.js"), std::string::npos);
  EXPECT_TRUE(q.Eval(ctx_, "1", false));
}

TEST_P(QuickJSTest, EvalErrors) {
  QuickJS& q = Make();
  EXPECT_EQ(q.Eval(ctx_, "1", false).Message(), "QuickJS not initialized");
  EXPECT_EQ(q.SetInterruptBudget(ctx_, 5).Message(), "QuickJS not initialized");
  auto budget = q.InterruptBudget(ctx_);
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, -1);
  EXPECT_FALSE(q.Close(ctx_));
  ASSERT_FALSE(q.Init(ctx_, {}));
  Error err = q.Eval(ctx_, "throw new Error('boom')", false);
  EXPECT_EQ(err.Message(), "JavaScript exception");
  EXPECT_NE(err_->Text().find("boom"), std::string::npos);
  EXPECT_NE(err_->Text().find("<eval>"), std::string::npos);
  Check(q, "globalThis.still = 1");
}

TEST_P(QuickJSTest, BudgetStopsALoopUntilDestroyed) {
  QuickJS& q = Started({"qjs"});
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, 0));
  EXPECT_EQ(q.Eval(ctx_, "for (;;) {}", false).Message(), "JavaScript exception");
  EXPECT_EQ(*q.InterruptBudget(ctx_), 0);
  // The budget stays spent: the next long script stops too.
  EXPECT_TRUE(q.Eval(ctx_, "for (let i = 0; i < 1e5; i++) {}", false));
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, 3));
  Check(q, "for (let i = 0; i < 10; i++) {}");
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, -7));
  EXPECT_EQ(*q.InterruptBudget(ctx_), -1);
  Check(q, "for (let i = 0; i < 1e5; i++) {}");
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, 100));
  ASSERT_FALSE(q.Close(ctx_));
  EXPECT_EQ(*q.InterruptBudget(ctx_), -1);
  // The same instance starts again after Close.
  ASSERT_FALSE(q.Init(ctx_, {"qjs"}));
  Check(q, "if (2 * 3 !== 6) throw new Error()");
}

TEST_P(QuickJSTest, LoopTurns) {
  QuickJS& q = Started();
  auto [idle, err] = q.LoopOnce(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(idle.code, -1);
  EXPECT_FALSE(idle.IsPending());
  EXPECT_EQ(idle.NextTimerMs(), 0);

  Check(q, "os.setTimeout(() => { globalThis.late = 1; }, 250);");
  auto [waiting, err2] = q.LoopOnce(ctx_);
  ASSERT_FALSE(err2);
  EXPECT_GT(waiting.code, 0);
  EXPECT_LE(waiting.code, 250);
  EXPECT_TRUE(waiting.IsPending());

  Check(q, "os.setTimeout(() => { globalThis.soon = 1; }, 0);");
  auto [ran, err3] = q.LoopOnce(ctx_);
  ASSERT_FALSE(err3);
  EXPECT_EQ(ran.code, 0);
  Check(q, "if (globalThis.soon !== 1) throw new Error('timer did not run')");

  ASSERT_FALSE(q.RunLoop(ctx_));
  Check(q, "if (globalThis.late !== 1) throw new Error('late timer did not run')");

  Check(q, "os.setTimeout(() => { throw new Error('handler') }, 0);");
  EXPECT_EQ(q.RunLoop(ctx_).Message(), "JavaScript error occurred");
}

TEST_P(QuickJSTest, RunLoopStopsOnCancel) {
  QuickJS& q = Started();
  auto [ctx, cancel] = base::context::WithCancel(ctx_);
  cancel();
  Check(q, "os.setTimeout(() => {}, 10);");
  EXPECT_EQ(q.RunLoop(ctx), ctx.Err());
}

TEST_P(QuickJSTest, PollIO) {
  config_.stdin_stream = std::make_shared<wasm::BytesInput>("abc");
  QuickJS& q = Started();
  auto [none, err] = q.PollIO(ctx_, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(none, 0);
  Check(q,
        "os.setReadHandler(0, () => {"
        "  const b = new Uint8Array(8);"
        "  globalThis.got = os.read(0, b.buffer, 0, 8);"
        "  os.setReadHandler(0, null);"
        "});");
  auto [ready, err2] = q.PollIO(ctx_, 0);
  ASSERT_FALSE(err2);
  EXPECT_EQ(ready, 0);
  Check(q, "if (globalThis.got !== 3) throw new Error('read ' + globalThis.got)");
}

TEST_P(QuickJSTest, CompiledModuleLoadsInAnotherEngine) {
  QuickJS& a = Started({"qjs"});
  auto bytes = a.CompileModule(ctx_, "export const answer = 42;", "answer.js");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_FALSE(bytes->empty());
  auto bad = a.CompileModule(ctx_, "export const = ;", "bad.js");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "JavaScript exception");

  QuickJS& b = Started({"qjs"});
  ASSERT_FALSE(b.LoadModule(ctx_, *bytes));
  Error err = b.EvalWithFilename(
      ctx_, "import { answer } from 'answer.js'; if (answer !== 42) throw new Error();", "main.js",
      true);
  EXPECT_FALSE(err) << err_->Text();
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(b.LoadModule(ctx_, junk).Message(), "JavaScript exception");
}

TEST_P(QuickJSTest, ModuleImportsAnotherFromAMount) {
  WriteFile(root_ / "box" / "lib.js", "export function seven() { return 7; }");
  QuickJS& q = Started({"qjs"});
  Error err = q.EvalWithFilename(
      ctx_, "import { seven } from './lib.js'; globalThis.got = seven();", "/main.js", true);
  ASSERT_FALSE(err) << err_->Text();
  ASSERT_FALSE(q.RunLoop(ctx_));
  Check(q, "if (globalThis.got !== 7) throw new Error()");
}

TEST_P(QuickJSTest, SandboxRefusesEscapes) {
  WriteFile(root_ / "secret.txt", "secret");
  WriteFile(root_ / "box" / "inside.txt", "inside");
  fs::create_symlink(root_ / "secret.txt", root_ / "box" / "abs-link");
  fs::create_symlink("../secret.txt", root_ / "box" / "rel-link");
  fs::create_symlink("inside.txt", root_ / "box" / "ok-link");
  fs::create_directories(root_ / "ro");
  config_.mounts.push_back({(root_ / "ro").string(), "/ro", true});
  config_.env = {{"GIVEN", "yes"}};
  setenv("QJS_TEST_HOST_ONLY", "1", 1);
  QuickJS& q = Started();
  Check(q, "if (std.loadFile('/inside.txt') !== 'inside') throw new Error('inside');");
  Check(q, "if (std.loadFile('/ok-link') !== 'inside') throw new Error('link inside');");
  for (const char* path : {"/../secret.txt", "../secret.txt", "/abs-link", "/rel-link",
                           "/ro/../../secret.txt", "/dir/../../secret.txt"}) {
    Check(q, std::string("if (std.loadFile('") + path + "') !== null) throw new Error('read');");
  }
  Check(q,
        "if (std.open('/ro/new.txt', 'w') !== null) throw new Error('read-only mount');"
        "if (os.mkdir('/../outside') === 0) throw new Error('mkdir');"
        "if (os.rename('/inside.txt', '/../moved.txt') === 0) throw new Error('rename');"
        "if (os.remove('/rel-link/../inside.txt') === 0) throw new Error('remove');");
  EXPECT_TRUE(fs::exists(root_ / "box" / "inside.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside"));
  EXPECT_FALSE(fs::exists(root_ / "ro" / "new.txt"));
  Check(q,
        "if (std.getenv('GIVEN') !== 'yes') throw new Error('env');"
        "if (std.getenv('QJS_TEST_HOST_ONLY') !== undefined) throw new Error('host env');"
        "if (std.getenv('PATH') !== undefined) throw new Error('PATH');");
  // Writes inside the mount work.
  Check(q,
        "const f = std.open('/made.txt', 'w'); f.puts('made'); f.close();"
        "{ const r = os.mkdir('/sub'); if (r !== 0) throw new Error('mkdir inside ' + r); }");
  EXPECT_TRUE(fs::exists(root_ / "box" / "made.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "box" / "sub"));
}

TEST_P(QuickJSTest, ThrowsOnDeepRecursionWithoutTrapping) {
  // The interpreter's own call stack runs out before the engine's limit.
  if (!GetParam()) GTEST_SKIP();
  QuickJS& q = Started({"qjs"});
  Error err = q.Eval(ctx_, "function f(n) { return n === 0 ? 0 : 1 + f(n - 1); } f(1e7);", false);
  EXPECT_EQ(err.Message(), "JavaScript exception");
  Check(q, "if (2 + 2 !== 4) throw new Error()");
}

TEST_P(QuickJSTest, InstancesRunSideBySide) {
  // Traps and the stack floors are kept per thread: two engines on two threads do not meet.
  if (!GetParam()) GTEST_SKIP();
  auto run = [&](Error* out) {
    Env& env = Shared(true);
    auto q = NewQuickJSWithModule(ctx_, *env.runtime, *env.module, config_);
    if (!q) {
      *out = q.error();
      return;
    }
    if ((*out = (*q)->Init(ctx_, {"qjs"}))) return;
    for (int i = 0; i < 5; i++) {
      if ((*out = (*q)->Eval(ctx_,
                             "{ let s = 0; for (let i = 0; i < 1e5; i++) s += i;"
                             "if (s !== 4999950000) throw new Error('sum'); }",
                             false)))
        return;
      if ((*q)->Eval(ctx_, "function f(n) { return 1 + f(n + 1); } f(0);", false).Message() !=
          "JavaScript exception") {
        *out = base::errors::New("deep recursion did not throw");
        return;
      }
    }
  };
  Error a, b;
  std::thread ta(run, &a), tb(run, &b);
  ta.join();
  tb.join();
  EXPECT_FALSE(a) << a.Message();
  EXPECT_FALSE(b) << b.Message();
}

TEST_P(QuickJSTest, PromiseChainEndsWithTheBudgetOrTheContext) {
  // Each spin is stopped at an interrupt check, and its rejection starts the next one: the turn
  // must still end.
  const char* chain =
      "function spin() { for (;;) {} }"
      "function again() { Promise.resolve().then(spin).catch(again); }"
      "again();";
  QuickJS& q = Started({"qjs"});
  Check(q, chain);
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, 0));
  auto [res, err] = q.LoopOnce(ctx_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(res.code, -2);

  QuickJS& c = Started({"qjs"});
  Check(c, chain);
  auto [ctx, cancel] = base::context::WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto [res2, err2] = c.LoopOnce(ctx);
  EXPECT_EQ(res2.code, -2);
  EXPECT_EQ(err2.Message(), base::context::DeadlineExceeded().Message());
}

TEST_P(QuickJSTest, BacktrackingRegexpStops) {
  const char* match = "/(a+)+$/.test('a'.repeat(40) + '!')";
  QuickJS& q = Started({"qjs"});
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, 0));
  EXPECT_EQ(q.Eval(ctx_, match, false).Message(), "JavaScript exception");
  EXPECT_NE(err_->Text().find("interrupted"), std::string::npos) << err_->Text();
  // A match that ends on its own is not disturbed by the checks.
  ASSERT_FALSE(q.SetInterruptBudget(ctx_, -1));
  Check(q, "if (!/^(a+)+$/.test('a'.repeat(1000))) throw new Error('no match')");

  QuickJS& c = Started({"qjs"});
  auto [ctx, cancel] = base::context::WithTimeout(ctx_, std::chrono::milliseconds(50));
  Error err = c.Eval(ctx, match, false);
  EXPECT_EQ(err.Message(), base::context::DeadlineExceeded().Message());
}

TEST_P(QuickJSTest, CancelEndsARunningComputation) {
  QuickJS& q = Started({"qjs"});
  auto [ctx, cancel] = base::context::WithTimeout(ctx_, std::chrono::milliseconds(50));
  Error err = q.Eval(ctx, "for (;;) {}", false);
  EXPECT_EQ(err.Message(), base::context::DeadlineExceeded().Message());
}

TEST_P(QuickJSTest, UnwoundInstanceRefusesCalls) {
  // A call ended by its context inside a system call leaves the guest mid-way.
  QuickJS& q = Started();
  auto [ctx, cancel] = base::context::WithTimeout(ctx_, std::chrono::milliseconds(20));
  Error err = q.Eval(ctx, "os.sleep(60000)", false);
  EXPECT_EQ(err.Message(), base::context::DeadlineExceeded().Message());
  EXPECT_EQ(q.Eval(ctx_, "1", false), wasm::ErrBroken());
  EXPECT_EQ(q.LoopOnce(ctx_).second, wasm::ErrBroken());
  EXPECT_FALSE(q.Close(ctx_));
  EXPECT_EQ(q.Init(ctx_, {"qjs"}), wasm::ErrBroken());
  // The host makes a new instance, which runs as the first one did before.
  QuickJS& fresh = Started({"qjs"});
  Check(fresh, "if (6 * 7 !== 42) throw new Error()");
}

TEST_P(QuickJSTest, TrappedInstanceRefusesCalls) {
  // Deep recursion through the engine's own functions runs the interpreter's call stack out
  // before the engine's limit: a trap.
  if (GetParam()) GTEST_SKIP();
  QuickJS& q = Started({"qjs"});
  Error err = q.Eval(ctx_, "JSON.parse('['.repeat(1e5) + ']'.repeat(1e5));", false);
  EXPECT_EQ(err.Message(), "wasm trap: call stack exhausted");
  EXPECT_EQ(q.Eval(ctx_, "1", false), wasm::ErrBroken());
}

// Runs fn on a thread of its own with the given stack size.
void OnThread(size_t stack, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

TEST_P(QuickJSTest, DeepNativeRecursionEndsWithStackOverflow) {
  // Under the interpreter the guest's call stack is not the host's: only the compiled module
  // recurses on the thread's own stack.
  if (!GetParam()) GTEST_SKIP();
  const char* scripts[] = {
      "{ let o = {}; for (let i = 0; i < 1e5; i++) o = {a: o}; JSON.stringify(o); }",
      "{ let n = 0; const x = {toJSON() { return ++n < 1e5 ? JSON.stringify(x) : 0; }};"
      "  JSON.stringify(x); }",
      "JSON.parse('['.repeat(1e5) + ']'.repeat(1e5));",
      "eval('('.repeat(1e5) + '1' + ')'.repeat(1e5));",
  };
  QuickJS& q = Started({"qjs"});
  // A thread with too little stack for the engine (the call moves to a thread of the instance's
  // own), and one with enough to run the engine on it down to its floors.
  for (size_t stack : {size_t(256) << 10, size_t(1536) << 10}) {
    for (const char* script : scripts) {
      size_t seen = err_->Text().size();
      Error err;
      OnThread(stack, [&] { err = q.Eval(ctx_, script, false); });
      EXPECT_EQ(err.Message(), "JavaScript exception") << script << " on " << stack;
      EXPECT_NE(err_->Text().find("stack overflow", seen), std::string::npos) << script;
      OnThread(stack, [&] { Check(q, "if (2 + 2 !== 4) throw new Error()"); });
    }
  }
}

TEST_P(QuickJSTest, MemoryCapHoldsBetweenSystemCalls) {
  config_.max_memory_pages = 256;  // 16 MiB
  QuickJS& q = Started({"qjs"});
  Check(q,
        "{ const a = []; let failed = false;"
        "  try { for (let i = 0; i < 32; i++) a.push(new ArrayBuffer(1 << 20)); }"
        "  catch (e) { failed = true; }"
        "  if (!failed) throw new Error('32 MiB allocated'); }");
  EXPECT_LE(q.instance().MemorySize(), 256u * 65536);
}

TEST_P(QuickJSTest, EveryPrintReachesTheHost) {
  QuickJS& q = Started({"qjs"});
  Check(q, "print('one'); print('two'); console.log('three');");
  auto [res, err] = q.LoopOnce(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(out_->Text(), "one\ntwo\nthree\n");
  Check(q, "print('four'); print('five');");
  ASSERT_FALSE(q.Close(ctx_));
  EXPECT_EQ(out_->Text(), "one\ntwo\nthree\nfour\nfive\n");
}

INSTANTIATE_TEST_SUITE_P(Backings, QuickJSTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "aot" : "interp"; });

// The handle's checks of the module it is given, on small modules under the interpreter.
class HandleTest : public ::testing::Test {
 public:
  Result<std::unique_ptr<QuickJS>> Load(const char* name) {
    auto mod = runtime_->Compile(ReadFile(std::string(QJS_TESTDATA) + "/" + name));
    EXPECT_TRUE(mod) << mod.error().Message();
    return NewQuickJSWithModule(ctx_, *runtime_, **mod, {});
  }

 protected:
  Context ctx_;
  std::unique_ptr<wasm::Runtime> runtime_ = wasm::NewInterpRuntime();
};

TEST_F(HandleTest, NamesTheFirstMissingExport) {
  auto q = Load("missing.wasm");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "missing export: JS_FreeValue");
}

TEST_F(HandleTest, ModuleWithoutInitializeAndOptionalExports) {
  auto q = Load("minimal.wasm");
  ASSERT_TRUE(q) << q.error().Message();
  QuickJS& h = **q;
  EXPECT_EQ(h.InterruptBudget(ctx_).error().Message(), "interrupt budget exports not available");
  // An empty argument list passes the one argument "qjs": the stub's context is its count.
  ASSERT_FALSE(h.Init(ctx_, {}));
  EXPECT_EQ(h.LoopOnce(ctx_).first.code, 250);
  EXPECT_TRUE(h.LoopOnce(ctx_).first.IsPending());
  EXPECT_EQ(h.LoopOnce(ctx_).first.NextTimerMs(), 250);
  auto [code, err] = h.PollIO(ctx_, 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(err.Message(), "js_std_poll_io not available");
  EXPECT_EQ(h.CompileModule(ctx_, "export {}", "m").error().Message(),
            "bytecode exports not available");
  EXPECT_EQ(h.SetInterruptBudget(ctx_, 1).Message(), "interrupt budget exports not available");
  ASSERT_FALSE(h.Close(ctx_));
  ASSERT_FALSE(h.Close(ctx_));
  EXPECT_EQ(h.Eval(ctx_, "1", false).Message(), "QuickJS not initialized");
  ASSERT_FALSE(h.Init(ctx_, {"a", "b", "c"}));
  EXPECT_EQ(h.Init(ctx_, {}).Message(), "QuickJS already initialized");
}

TEST_F(HandleTest, ImportsMustHaveTheirSystemCallsTypes) {
  const std::pair<const char*, const char*> refused[] = {
      {"import_fd_write.wasm",
       "import wasi_snapshot_preview1.fd_write has type () -> (), expected (i32, i32, i32, i32) -> "
       "(i32)"},
      {"import_path_open.wasm",
       "import wasi_snapshot_preview1.path_open has type (i32) -> (i32), expected (i32, i32, i32, "
       "i32, i32, i64, i64, i32, i32) -> (i32)"},
  };
  for (auto [name, msg] : refused) {
    auto mod = runtime_->Compile(ReadFile(std::string(QJS_TESTDATA) + "/" + name));
    ASSERT_TRUE(mod) << mod.error().Message();
    auto inst = runtime_->Instantiate(ctx_, **mod, {});
    ASSERT_FALSE(inst) << name;
    EXPECT_EQ(inst.error().Message(), msg);
  }
  auto mod = runtime_->Compile(ReadFile(std::string(QJS_TESTDATA) + "/import_fd_write_ok.wasm"));
  ASSERT_TRUE(mod) << mod.error().Message();
  auto inst = runtime_->Instantiate(ctx_, **mod, {});
  ASSERT_TRUE(inst) << inst.error().Message();
  auto r = (*inst)->Call(ctx_, (*inst)->FindFunction("run"), {});
  ASSERT_TRUE(r) << r.error().Message();
}

// The module reports 0xFFFFFFFF bytes. Runs in a child whose address space has room for no such
// buffer, so that allocating before checking fails there; exits 0 when the size is refused.
void CompileWithLittleAddressSpace(HandleTest& t) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  rlim_t limit = pages * uint64_t(sysconf(_SC_PAGESIZE)) + (uint64_t(1) << 30);
  rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  auto q = t.Load("bytecode_size.wasm");
  if (!q || (*q)->Init(Context(), {})) std::_Exit(2);
  auto bytes = (*q)->CompileModule(Context(), "export {}", "m.js");
  std::_Exit(!bytes && bytes.error().Message() == "bytecode out of range" ? 0 : 1);
}

TEST_F(HandleTest, CompileModuleChecksTheSizeBeforeAllocating) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CompileWithLittleAddressSpace(*this), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quickjs
