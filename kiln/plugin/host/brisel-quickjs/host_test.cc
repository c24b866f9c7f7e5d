// JavaScript test plugins run through the host: the link both ways with its mounts and devices,
// the bytecode cache cold, warm and corrupt, the entry-point checks, a guest that exits and one
// that never yields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "rpc/lookup.h"
#include "db/unixfs/handle_testing.h"
#include "kiln/plugin/host/resource/resource.h"
#include "kiln/resource/server/server.h"
#include "rpc/vrpc/echo_server.h"
// After the resource headers: they name ::util as "util", which kiln::util would hide.
#include "kiln/plugin/host/brisel-quickjs/controller.h"
#include "kiln/plugin/host/brisel-quickjs/harness.h"
#include "kiln/plugin/host/brisel-quickjs/host.h"
#include "quickjs/engine/aot.h"
#include "quickjs/quickjs.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

namespace stdfs = std::filesystem;
namespace vt = rpc::vrpc::test;
using resource::NewPluginHostRoot;
using resource::PluginHostRoot;
using resource::PluginHostRootParams;
using base::context::Background;
using db::unixfs::testing::At;
using db::unixfs::testing::Bytes;

const db::unixfs::NodeTypeFlags kFile(false, true, false);

// A file tree behind a handle, as a plugin's dist or assets.
struct Tree : db::unixfs::testing::HandleFixture {
  void Put(const std::string& path, std::string_view content) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    std::string name = parts.back();
    parts.pop_back();
    if (!parts.empty()) {
      EXPECT_FALSE(root->MkdirAll(ctx, parts, 0755, At(1)));
    }
    auto dir = parts.empty() ? root->Clone(ctx).value() : Open(path.substr(0, path.rfind('/')));
    EXPECT_FALSE(dir->Mknod(ctx, false, {name}, kFile, 0644, At(1)));
    auto f = dir->Lookup(ctx, name).value();
    EXPECT_FALSE(f->WriteAt(ctx, 0, Bytes(content), At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
    dir->Release();
  }
  void Mkdir(const std::string& path) { EXPECT_FALSE(root->MkdirAllPath(ctx, path, 0755, At(1))); }
  ~Tree() { fs->Release(); }
};

// A log sink that keeps entries and wakes a waiter when a message it waits for arrives.
class WatchSink final : public base::log::Sink {
 public:
  WatchSink() { SetLevel(base::log::Level::kDebug); }
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    std::lock_guard l(mu_);
    entries_.push_back({level, std::string(message), {fields.begin(), fields.end()}});
    for (auto& [text, ch] : waits_) {
      if (message.find(text) != std::string_view::npos) ch.Close();
    }
  }
  base::wait::WaitCh When(std::string text) {
    std::lock_guard l(mu_);
    auto ch = base::wait::WaitCh::Make();
    for (auto& e : entries_) {
      if (e.message.find(text) != std::string::npos) ch.Close();
    }
    waits_.emplace_back(std::move(text), ch);
    return ch;
  }
  std::vector<base::log::MemorySink::Entry> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }
  std::string Dump() {
    std::string out;
    for (auto& e : Entries()) out += e.message + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<base::log::MemorySink::Entry> entries_;
  std::vector<std::pair<std::string, base::wait::WaitCh>> waits_;
};

// The plugin: serves Echoer.Echo, answering with what it found in its world: the request, a
// module of its dist, a file of its assets and of its web packages, 64 KiB of randomness (and the
// refusal of one byte more), the device listing, its start information and the host's own echo.
constexpr std::string_view kMain = R"(
import { tag } from './lib/util.js';
export default async function (api, signal) {
  const { pb } = api;
  const assets = std.loadFile('/assets/data.txt');
  const pkg = std.loadFile('/b/pkg/p.txt');
  const rnd = crypto.getRandomValues(new Uint8Array(65536));
  let tooMany = 'no';
  try { crypto.getRandomValues(new Uint8Array(65537)); } catch (e) { tooMany = e.message; }
  const [devs] = os.readdir('/dev');
  const hostAnswer = await api.client.request('rpc.vrpc.test.Echoer', 'Echo',
    pb.encode([[1, 's', 'to host']]));
  api.handleStreamCtr.set(api.rpcServer((service, method) => {
    if (service !== 'rpc.vrpc.test.Echoer' || method !== 'Echo') return undefined;
    return async (req) => {
      const body = pb.str(pb.decode(req).get(1));
      return pb.encode([[1, 's', [body, tag(), assets, pkg, rnd.length, tooMany,
        devs.filter((d) => d[0] !== '.').join(','), api.startInfo.pluginId,
        api.startInfo.instanceKey, pb.str(pb.decode(hostAnswer).get(1)),
        api.startInfo.instanceId].join('|')]]);
    };
  }));
  console.log('plugin started');
}
)";

class BriselHostTest : public ::testing::Test {
 protected:
  BriselHostTest() {
    std::string tmpl = (stdfs::temp_directory_path() / "ost-brisel-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dist_.Put("main.mjs", kMain);
    dist_.Put("lib/util.js", "export function tag() { return 'util'; }");
    dist_.Put("notes.txt", "not a module");
    assets_.Put("data.txt", "assets");
    assets_.Put("kiln-web-pkgs/p.txt", "pkg");
  }
  ~BriselHostTest() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  struct Run {
    std::shared_ptr<WatchSink> sink = std::make_shared<WatchSink>();
    std::shared_ptr<rpc::vrpc::Client> client;
    base::wait::WaitCh registered = base::wait::WaitCh::Make();
    base::wait::WaitCh done = base::wait::WaitCh::Make();
    std::shared_ptr<PluginHostRoot> host_root;
    std::shared_ptr<kiln::resource::server::ResourceServer> resources;
    std::shared_ptr<rpc::vrpc::Mux> mux;
    Error result;
  };

  // Starts ExecutePlugin in a task of its own; the run ends with ctx.
  std::unique_ptr<Run> Start(const Context& ctx, const std::string& cache_dir,
                             std::string entrypoint = "main.mjs", Tree* assets = nullptr) {
    auto run = std::make_unique<Run>();
    PluginHostRootParams p;
    p.bus = bus_;
    p.plugin_id = "test-plugin";
    p.entrypoint = entrypoint;
    p.host_root = root::NewRoot();
    p.registration_done = [ch = run->registered](bool done) {
      if (done) ch.Close();
    };
    run->host_root = NewPluginHostRoot(std::move(p));
    run->resources = kiln::resource::server::NewResourceServer(run->host_root->GetMux());
    run->mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(run->resources->Register(*run->mux));
    EXPECT_FALSE(vt::VRPCRegisterEchoer(*run->mux, std::make_shared<vt::EchoServer>()));
    host_ = NewBriselQuickJsHost(base::log::Logger(run->sink), cache_dir, host_bus_);
    ExecuteArgs args;
    args.plugin_id = "test-plugin";
    args.instance_key = "key-1";
    args.entrypoint = std::move(entrypoint);
    args.dist_fs = dist_.root;
    args.assets_fs = (assets ? assets : &assets_)->root;
    args.host_mux = run->mux;
    Run* r = run.get();
    args.rpc_init = [r](const std::shared_ptr<rpc::vrpc::Client>& c) {
      r->client = c;
      return Error();
    };
    base::task::Start([this, ctx, args, r] {
      r->result = host_->ExecutePlugin(ctx, args);
      r->done.Close();
    });
    return run;
  }
  void Finish(Run& run) {
    run.done.Wait();
    run.host_root->Release();
  }
  int Field(Run& run, std::string_view message, std::string_view key) {
    for (auto& e : run.sink->Entries()) {
      if (e.message == message && e.Get(key)) return std::stoi(*e.Get(key));
    }
    return -1;
  }

  std::string root_;
  Tree dist_, assets_;
  std::shared_ptr<bus::directive::controller::Controller> bus_ =
      bus::directive::controller::NewController(Background());
  bus::bus::BusPtr host_bus_ = bus::bus::inmem::NewBusWithLogger(bus_);
  std::shared_ptr<BriselQuickJsHost> host_;
};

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
