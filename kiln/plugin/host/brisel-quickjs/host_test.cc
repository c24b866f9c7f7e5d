// JavaScript test plugins run through the host: the link both ways with its mounts and devices,
// the bytecode cache cold, warm and corrupt, the entry-point checks, a guest that exits and one
// that never yields.
#include <gtest/gtest.h>
#include "kiln/plugin/host/brisel-quickjs/host_testing.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

using fixture::BriselHostTest;
using fixture::Tree;
using base::context::Background;
namespace stdfs = std::filesystem;
namespace vt = rpc::vrpc::test;


TEST_F(BriselHostTest, PluginServesAndCallsOverItsLink) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = Start(ctx, "");
  base::wait::Select({run->registered.OnClosed(), run->done.OnClosed()});
  ASSERT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  ASSERT_TRUE(run->client);
  auto got = vt::NewVRPCEchoerClient(run->client)->Echo(ctx, vt::Msg("hello"));
  ASSERT_TRUE(got) << got.error().Message() << "\n" << run->sink->Dump();
  ASSERT_GT(got->body.size(), 5u);
  std::string instance_id = got->body.substr(got->body.size() - 4);
  EXPECT_EQ(got->body,
            "hello|util|assets|pkg|65536|getRandomValues length 65537 exceeds 65536 bytes|"
            "out,urandom|test-plugin|key-1|to host|" +
                instance_id);
  // While it runs, the bus answers lookups for the instance's server id with the host services.
  auto lookup = [&](const std::string& server_id) {
    auto found = rpc::ExLookupRpcService(ctx, *bus_, "rpc.vrpc.test.Echoer", server_id, false,
                                         nullptr);
    EXPECT_TRUE(found);
    size_t n = found ? found->values.size() : 0;
    if (found && found->reference) found->reference->Release();
    return n;
  };
  EXPECT_EQ(lookup("brisel-quickjs/" + instance_id), 1u);
  EXPECT_EQ(lookup("brisel-quickjs/" + instance_id + "x"), 0u);
  EXPECT_EQ(lookup("brisel-quickjs/zzzz"), 0u);
  // Guest output reaches the log as debug entries of the instance.
  bool logged = false;
  for (auto& e : run->sink->Entries()) {
    if (e.message == "plugin started") {
      logged = e.level == base::log::Level::kDebug && e.Get("plugin-instance-id") &&
               e.Get("plugin-instance-id")->size() == 4 && *e.Get("plugin-id") == "test-plugin";
    }
  }
  EXPECT_TRUE(logged);
  cancel();
  Finish(*run);
  EXPECT_EQ(run->result.Message(), "context canceled");
  EXPECT_EQ(lookup("brisel-quickjs/" + instance_id), 0u);
  // Without a cache directory nothing is written and nothing is preloaded.
  EXPECT_EQ(Field(*run, "loaded quickjs module bytecode", "hits"), -1);
}

TEST_F(BriselHostTest, BytecodeCacheColdWarmAndCorrupt) {
  std::string cache = root_ + "/.quickjs-cache";
  auto start_and_stop = [&]() {
    auto [ctx, cancel] = base::context::WithCancel(Background());
    auto run = Start(ctx, cache);
    base::wait::Select({run->registered.OnClosed(), run->done.OnClosed()});
    EXPECT_TRUE(run->registered.Closed()) << run->result.Message() << run->sink->Dump();
    cancel();
    Finish(*run);
    return run;
  };
  auto cold = start_and_stop();
  EXPECT_EQ(Field(*cold, "loaded quickjs module bytecode", "misses"), 2);
  EXPECT_EQ(Field(*cold, "loaded quickjs module bytecode", "hits"), 0);
  std::vector<stdfs::path> files;
  for (auto& e : stdfs::directory_iterator(cache + "/bytecode/test-plugin")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);

  auto warm = start_and_stop();
  EXPECT_EQ(Field(*warm, "loaded quickjs module bytecode", "hits"), 2);
  EXPECT_EQ(Field(*warm, "loaded quickjs module bytecode", "misses"), 0);

  std::ofstream(files[0], std::ios::trunc) << "corrupt";
  auto fixed = start_and_stop();
  EXPECT_EQ(Field(*fixed, "loaded quickjs module bytecode", "hits"), 1);
  EXPECT_EQ(Field(*fixed, "loaded quickjs module bytecode", "misses"), 1);
  EXPECT_GT(stdfs::file_size(files[0]), 7u);

  EXPECT_FALSE(host_->DeletePlugin(Background(), "test-plugin"));
  EXPECT_FALSE(stdfs::exists(cache + "/bytecode/test-plugin"));
  EXPECT_EQ(host_->brisel_cache_dir(), cache + "/brisel");
}

TEST_F(BriselHostTest, EntrypointChecks) {
  dist_.Mkdir("dir.mjs");
  Tree bad_assets;
  bad_assets.Put("kiln-web-pkgs", "a file");
  struct Case {
    std::string entrypoint;
    bool bad_assets;
    std::string want;
  } cases[] = {
      {"main.ts", false, "entrypoint must have a .mjs or .js extension: \"main.ts\""},
      {"main.mjs.bak", false, "entrypoint must have a .mjs or .js extension: \"main.mjs.bak\""},
      {"dir.mjs", false, "entrypoint must be an executable regular file: drwxr-xr-x"},
      {"./missing.js", false, "entrypoint at missing.js: "},
      {"main.mjs", true, "project plugin web packages \"kiln-web-pkgs\" is not a directory"},
  };
  for (const Case& c : cases) {
    auto run = Start(Background(), "", c.entrypoint, c.bad_assets ? &bad_assets : nullptr);
    Finish(*run);
    EXPECT_TRUE(run->result.Message().starts_with(c.want))
        << c.entrypoint << ": " << run->result.Message();
    EXPECT_FALSE(run->client) << c.entrypoint;
  }
}

// The harness's web globals as a plugin sees them; a failed check ends the guest.
TEST_F(BriselHostTest, HarnessGlobals) {
  dist_.Put("globals.mjs", R"(
const check = (ok, what) => { if (!ok) throw new Error('check failed: ' + what); };
export default function () {
  check(globalThis.window === globalThis && self === globalThis && global === globalThis, 'global');
  check(btoa('hi!?') === 'aGkhPw==' && atob('aGkh Pw==') === 'hi!?', 'base64');
  let bad = '';
  try { atob('a'); } catch (e) { bad = e.name; }
  check(bad === 'InvalidCharacterError', 'atob refuses ' + bad);
  try { btoa('\u0100'); } catch (e) { bad = 'wide'; }
  check(bad === 'wide', 'btoa refuses wide characters');
  const text = 'h\u00e9llo \u{1F600}';
  check(new TextDecoder().decode(new TextEncoder().encode(text)) === text, 'utf-8');
  check(new TextEncoder().encode(text).length === 11, 'utf-8 length');
  let nullArg = '';
  try { crypto.getRandomValues(null); } catch (e) { nullArg = e.message; }
  check(nullArg === 'getRandomValues requires a typed array', 'null typed array');
  const ac = new AbortController();
  let seen = 0;
  ac.signal.addEventListener('abort', () => seen++, { once: true });
  ac.abort('why');
  ac.abort('again');
  check(ac.signal.aborted && ac.signal.reason === 'why' && seen === 1, 'abort');
  check(AbortSignal.any([ac.signal]).aborted, 'any');
  check(typeof Symbol.dispose === 'symbol' && Symbol.dispose === Symbol.for('Symbol.dispose'), 'dispose');
  const order = [];
  return {
    startup: new Promise((resolve) => {
      setTimeout(() => order.push('early'), 1);
      setTimeout(() => { order.push('late'); resolve(); }, 5);
      queueMicrotask(() => order.push('micro'));
    }).then(() => {
      check(order.join() === 'micro,early,late', order.join());
      console.log('globals ok');
    }),
    done: new Promise(() => {}),
  };
}
)");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = Start(ctx, "", "globals.mjs");
  base::wait::Select({run->registered.OnClosed(), run->done.OnClosed()});
  EXPECT_TRUE(run->registered.Closed()) << run->result.Message() << "\n" << run->sink->Dump();
  EXPECT_NE(run->sink->Dump().find("globals ok"), std::string::npos);
  cancel();
  Finish(*run);
}

TEST_F(BriselHostTest, GuestWithoutDefaultExportExits) {
  dist_.Put("nodefault.js", "export const x = 1;");
  auto run = Start(Background(), "", "nodefault.js");
  Finish(*run);
  EXPECT_EQ(run->result.Message(), "quickjs event loop: exit status 1");
  EXPECT_NE(run->sink->Dump().find("shared-worker: Imported module \"/dist/nodefault.js\" does not "
                                   "have a default export function."),
            std::string::npos)
      << run->sink->Dump();
}

TEST_F(BriselHostTest, GuestLoopingForeverEndsWithItsContext) {
  dist_.Put("spin.js", "export default function () { console.log('spinning'); for (;;) {} }");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto run = Start(ctx, "", "spin.js");
  auto spinning = run->sink->When("spinning");
  base::wait::Select({spinning.OnClosed(), run->done.OnClosed()});
  ASSERT_TRUE(spinning.Closed()) << run->result.Message() << run->sink->Dump();
  cancel();
  Finish(*run);
  EXPECT_EQ(run->result.Message(), "context canceled");
}

// The harness alone in an engine without KILN_SCRIPT_PATH: it says so and exits before anything
// else starts (no link: /dev/out is never opened).
TEST(BriselHarness, MissingScriptPathExits) {
  auto runtime = quickjs::engine::NewAotRuntime();
  auto mod = runtime->Compile(quickjs::engine::ModuleBytes());
  ASSERT_TRUE(mod);
  auto log = std::make_shared<quickjs::wasm::BufferOutput>();
  quickjs::wasm::ModuleConfig config;
  config.stdout_stream = log;
  config.stderr_stream = log;
  config.env = {{"KILN_PLUGIN_START_INFO", ""}};
  Context ctx;
  auto q = quickjs::NewQuickJSWithModule(ctx, *runtime, **mod, config);
  ASSERT_TRUE(q);
  ASSERT_FALSE((*q)->Init(ctx, {"qjs", "--std"}));
  Error err = (*q)->EvalWithFilename(ctx, kBootHarness, kBootHarnessFilename, true);
  auto* exit = base::errors::As<quickjs::wasm::ExitError>(err);
  ASSERT_TRUE(exit) << err.Message();
  EXPECT_EQ(exit->code(), 1u);
  EXPECT_EQ(log->Text(), "KILN_SCRIPT_PATH must be defined\n");
}

TEST(BriselHost, ConfigAndFactory) {
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {{"", true}, {"/var/cache/q", true}, {"rel/dir", false}, {"./x", false}};
  for (const Case& c : cases) {
    Config conf;
    conf.cache_dir = c.dir;
    Error err = HostConfig(conf).Validate();
    EXPECT_EQ(!err, c.ok) << c.dir;
    if (err) {
      EXPECT_EQ(err.Message(), "cache_dir must be an absolute path");
    }
    auto [ctrl, host, cerr] = NewBriselQuickJsHostController(base::log::Logger(), nullptr, conf);
    EXPECT_EQ(!cerr, c.ok);
    if (c.ok) {
      EXPECT_EQ(ctrl->GetControllerInfo().id, "kiln/plugin/host/brisel-quickjs");
      EXPECT_EQ(host->bytecode() != nullptr, !c.dir.empty());
    }
  }
  auto factory = NewFactory(nullptr);
  EXPECT_EQ(factory->GetConfigID(), "kiln/plugin/host/brisel-quickjs");
  auto conf = factory->ConstructConfig();
  EXPECT_EQ(conf->GetConfigID(), "kiln/plugin/host/brisel-quickjs");
  auto built = factory->Construct(Background(), conf, {});
  EXPECT_TRUE(built);
}

TEST(BriselHost, StartInfoAndModeText) {
  std::string b64 = EncodeStartInfo("abcd", "p", "", "root\"1");
  EXPECT_EQ(b64, "eyJpbnN0YW5jZUlkIjoiYWJjZCIsInBsdWdpbklkIjoicCIsIm1hbmlmZXN0Um9vdCI6InJvb3RcIjEifQ==");
  EXPECT_EQ(FileModeText(0644), "-rw-r--r--");
  EXPECT_EQ(FileModeText(db::unixfs::kModeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(FileModeText(db::unixfs::kModeSymlink | db::unixfs::kModeCharDevice | 0777),
            "Lcrwxrwxrwx");
  auto host = NewBriselQuickJsHost(base::log::Logger(), "");
  EXPECT_EQ(host->GetPlatformId(), "js");
  EXPECT_TRUE(host->ListPlugins(Background())->empty());
  EXPECT_FALSE(host->DeletePlugin(Background(), "x"));
  EXPECT_EQ(host->bytecode(), nullptr);
  EXPECT_EQ(NewSchedulerPluginHost(host)->GetPlatformId(), "js");
}

}  // namespace
}  // namespace kiln::plugin::host::brisel_quickjs
