// The JavaScript plugin host: time from ExecutePlugin to the plugin's first served call, without
// a bytecode cache, with a cold one (compiled and written) and with a warm one (loaded).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/task/task.h"
#include "bus/directive/controller/controller.h"
#include "db/block/memstore.h"
#include "db/unixfs/block/fs/fs.h"
#include "kiln/plugin/host/resource/resource.h"
#include "kiln/resource/server/server.h"
#include "rpc/vrpc/echo_server.h"
// After the resource headers: they name ::util as "util", which kiln::util would hide.
#include "kiln/plugin/host/brisel-quickjs/host.h"

namespace {

namespace uf = db::unixfs;
namespace bq = kiln::plugin::host::brisel_quickjs;
namespace vt = rpc::vrpc::test;
using base::context::Context;

struct DistTree {
  Context ctx;
  std::shared_ptr<db::block::MemStore> store = std::make_shared<db::block::MemStore>();
  std::shared_ptr<uf::block::fs::Writer> writer = std::make_shared<uf::block::fs::Writer>();
  uf::block::fs::FSPtr fs;
  uf::FSHandlePtr root;

  DistTree() {
    auto [tx, at] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    uf::block::TimestampPtr ts;
    ts.emplace().seconds = 1;
    at.SetBlock(uf::block::NewFSNode(uf::block::NodeType_DIRECTORY, 0755, ts), true);
    auto written = tx->Write(ctx, false);
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(store);
    bls.SetRootRef(written.ref.get());
    fs = uf::block::fs::NewFS(ctx, uf::block::NodeType_DIRECTORY, std::move(bls), writer);
    writer->SetFS(fs);
    root = uf::NewFSHandle(fs);
  }
  void Put(const std::string& name, const std::string& text) {
    const uf::NodeTypeFlags file(false, true, false);
    (void)root->Mknod(ctx, false, {name}, file, 0644, std::nullopt);
    auto f = root->Lookup(ctx, name);
    (void)(*f)->WriteAt(ctx, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        std::nullopt);
    (void)(*f)->Sync(ctx);
    (*f)->Release();
  }
  ~DistTree() { root->Release(); }
};

// A plugin of 8 library modules of about 40 KiB each, all imported, serving Echoer.Echo.
void FillPlugin(DistTree& dist) {
  std::string main;
  for (int m = 0; m < 8; m++) {
    std::string lib;
    for (int f = 0; f < 400; f++) {
      lib += "export function f" + std::to_string(f) + "(x) { const a = [x, " + std::to_string(f) +
             ", 'text'];\n  return a.map((v) => String(v)).join('-').length + " +
             std::to_string(m) + "; }\n";
    }
    dist.Put("lib" + std::to_string(m) + ".js", lib);
    main += "import * as l" + std::to_string(m) + " from './lib" + std::to_string(m) + ".js';\n";
  }
  main += R"(
export default async function (api) {
  api.handleStreamCtr.set(api.rpcServer((s, m) => (s === 'rpc.vrpc.test.Echoer' && m === 'Echo')
    ? async (req) => req : undefined));
}
)";
  dist.Put("main.mjs", main);
}

void RunToFirstCall(benchmark::State& state, const std::string& cache_dir, bool fresh_cache) {
  DistTree dist, assets;
  FillPlugin(dist);
  auto bus = bus::directive::controller::NewController(Context());
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh_cache) std::filesystem::remove_all(cache_dir);
    kiln::plugin::host::resource::PluginHostRootParams p;
    p.bus = bus;
    p.plugin_id = "bench-plugin";
    p.entrypoint = "main.mjs";
    p.host_root = kiln::plugin::host::root::NewRoot();
    auto host_root = kiln::plugin::host::resource::NewPluginHostRoot(std::move(p));
    auto resources = kiln::resource::server::NewResourceServer(host_root->GetMux());
    auto mux = rpc::vrpc::NewMux();
    (void)resources->Register(*mux);
    auto host = bq::NewBriselQuickJsHost(base::log::Logger(), cache_dir);
    auto [ctx, cancel] = base::context::WithCancel(Context());
    std::shared_ptr<rpc::vrpc::Client> client;
    auto published = base::wait::WaitCh::Make();
    auto done = base::wait::WaitCh::Make();
    bq::ExecuteArgs args;
    args.plugin_id = "bench-plugin";
    args.entrypoint = "main.mjs";
    args.dist_fs = dist.root;
    args.assets_fs = assets.root;
    args.host_mux = mux;
    args.rpc_init = [&](const std::shared_ptr<rpc::vrpc::Client>& c) {
      client = c;
      published.Close();
      return base::errors::Error();
    };
    base::errors::Error run_err;
    state.ResumeTiming();
    base::task::Start([&, ctx = ctx] {
      run_err = host->ExecutePlugin(ctx, args);
      done.Close();
    });
    base::wait::Select({published.OnClosed(), done.OnClosed()});
    if (!client) {
      state.SkipWithError(run_err ? run_err.Message().c_str() : "no client");
      return;
    }
    auto got = vt::NewVRPCEchoerClient(client)->Echo(ctx, vt::Msg("first"));
    state.PauseTiming();
    if (!got) state.SkipWithError(got.error().Message().c_str());
    cancel();
    done.Wait();
    host_root->Release();
    state.ResumeTiming();
  }
}

struct CacheDir {
  std::string path;
  CacheDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ost-brisel-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~CacheDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_FirstCallNoCache(benchmark::State& state) { RunToFirstCall(state, "", false); }
BENCHMARK(BM_FirstCallNoCache)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstCallColdCache(benchmark::State& state) {
  CacheDir dir;
  RunToFirstCall(state, dir.path + "/c", true);
}
BENCHMARK(BM_FirstCallColdCache)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstCallWarmCache(benchmark::State& state) {
  CacheDir dir;
  RunToFirstCall(state, dir.path + "/c", false);
}
BENCHMARK(BM_FirstCallWarmCache)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
