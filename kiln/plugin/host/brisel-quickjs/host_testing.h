// Test fixtures for JavaScript plugins run through the host: file trees as a plugin's dist and
// assets, a log sink that can be waited on, and a fixture that starts one run in a task.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
namespace fixture {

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
inline constexpr std::string_view kMain = R"(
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
    run->mux = rpc::vrpc::NewMux();
    if (serve_host_) {
      serve_host_(*run);
    } else {
      run->resources = kiln::resource::server::NewResourceServer(run->host_root->GetMux());
      EXPECT_FALSE(run->resources->Register(*run->mux));
    }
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

  // Registers the host's resource service on run.mux in place of the plain one over the root.
  std::function<void(Run&)> serve_host_;
  std::string root_;
  Tree dist_, assets_;
  std::shared_ptr<bus::directive::controller::Controller> bus_ =
      bus::directive::controller::NewController(Background());
  bus::bus::BusPtr host_bus_ = bus::bus::inmem::NewBusWithLogger(bus_);
  std::shared_ptr<BriselQuickJsHost> host_;
};

}  // namespace fixture
}  // namespace kiln::plugin::host::brisel_quickjs
