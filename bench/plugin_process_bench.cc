// The native plugin process host: the time from ExecutePlugin to the plugin's first served call
// (checkout of an unchanged dist, start of the child, pipe connection, one echo), and a unary
// call host -> native plugin -> host over the pipe against the same chain in one process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/chan/chan.h"
#include "base/log/log.h"
#include "base/task/task.h"
#include "db/block/memstore.h"
#include "db/bucket/lookup/lookup.h"
#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/handle.h"
#include "kiln/plugin/host/process/host.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"
#include "util/ccontainer/ccontainer.h"

namespace {

namespace fs = std::filesystem;
namespace process = kiln::plugin::host::process;
namespace unixfs = db::unixfs;
using base::context::Background;
using base::context::Context;

unixfs::Time BenchAt(int64_t s) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(s));
}

// The plugin's dist (one entrypoint script that starts the tests' native plugin), the host over
// fresh folders, and a host mux that serves the echo service.
struct PluginBench {
  Context ctx;
  fs::path base;
  unixfs::FSHandlePtr root;
  std::shared_ptr<process::ProcessHost> host;
  std::shared_ptr<rpc::vrpc::Mux> mux = rpc::vrpc::NewMux();
  std::shared_ptr<::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>>> plugin =
      std::make_shared<::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>>>();

  PluginBench() {
    std::string tmpl = (fs::temp_directory_path() / "ost-plugin-bench-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    fs::create_directories(base / "s");
    fs::create_directories(base / "d");
    auto store = std::make_shared<db::block::MemStore>();
    auto [tx, at] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    auto node = unixfs::block::NewFSNode(unixfs::block::NodeType_DIRECTORY, 0755,
                                         unixfs::block::ToTimestamp(BenchAt(1), false));
    at.SetBlock(node, true);
    auto w = tx->Write(ctx, false);
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(store);
    bls.SetRootRef(w.ref.get());
    auto writer = std::make_shared<unixfs::block::fs::Writer>();
    auto f = unixfs::block::fs::NewFS(ctx, unixfs::block::NodeType_DIRECTORY, std::move(bls), writer);
    writer->SetFS(f);
    root = unixfs::NewFSHandle(f);
    std::string script = "#!/bin/sh\nexec " + std::string(OST_TEST_PLUGIN) + " \"$@\"\n";
    root->Mknod(ctx, false, {"run"}, unixfs::NodeTypeFlags(false, true, false), 0755, BenchAt(1));
    auto h = root->Lookup(ctx, "run").value();
    h->WriteAt(ctx, 0,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(script.data()),
                                        script.size()),
               BenchAt(1));
    h->Sync(ctx);
    h->Release();
    host = process::NewProcessHost(base::log::Logger(std::make_shared<base::log::MemorySink>()),
                                   (base / "s").string(), (base / "d").string())
               .value();
    rpc::vrpc::test::VRPCRegisterEchoer(*mux, std::make_shared<rpc::vrpc::test::EchoServer>());
  }
  ~PluginBench() {
    root->Release();
    fs::remove_all(base);
  }

  kiln::plugin::host::root::ExecutePluginRequest Request() {
    kiln::plugin::host::root::ExecutePluginRequest req;
    req.plugin_id = "bench-plugin";
    req.entrypoint = "run";
    req.dist = root;
    req.host_mux = mux;
    req.rpc_init = [p = plugin](const std::shared_ptr<rpc::vrpc::Client>& c) {
      p->SetValue(c);
      return base::errors::Error();
    };
    return req;
  }

  // Starts the plugin on a task; done receives ExecutePlugin's result.
  base::chan::Chan<base::errors::Error> Start() {
    auto done = base::chan::Chan<base::errors::Error>::Make(1);
    base::task::Start([this, done, req = Request()] { done.TrySend(host->ExecutePlugin(Background(), req)); });
    return done;
  }
};

std::string BenchEcho(const std::shared_ptr<rpc::vrpc::Client>& c, const std::string& body) {
  rpc::vrpc::test::EchoMsg m;
  m.body = body;
  auto r = rpc::vrpc::test::NewVRPCEchoerClient(c)->Echo(Background(), m);
  return r ? r->body : std::string();
}

void BM_ExecutePluginToFirstCall(benchmark::State& state) {
  PluginBench b;
  for (auto _ : state) {
    b.plugin->SetValue(nullptr);
    auto done = b.Start();
    auto c = b.plugin->WaitValue(Background()).value();
    if (BenchEcho(c, "ping") != "ping") state.SkipWithError("no echo");
    state.PauseTiming();
    BenchEcho(c, "exit:0");
    done.Recv(Background());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecutePluginToFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnaryHostPluginHost(benchmark::State& state) {
  PluginBench b;
  auto done = b.Start();
  auto c = b.plugin->WaitValue(Background()).value();
  for (auto _ : state) {
    if (BenchEcho(c, "host:x") != "x") state.SkipWithError("no echo");
  }
  BenchEcho(c, "exit:0");
  done.Recv(Background());
}
BENCHMARK(BM_UnaryHostPluginHost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same chain in one process: a forwarding echo served over an in-process pipe calls the
// host's echo over another.
class ForwardEcho final : public rpc::vrpc::test::VRPCEchoerServer {
 public:
  explicit ForwardEcho(std::shared_ptr<rpc::vrpc::Client> host) : host_(std::move(host)) {}
  base::errors::Result<rpc::vrpc::test::EchoMsg> Echo(const Context& ctx,
                                                      const rpc::vrpc::test::EchoMsg& in) override {
    return rpc::vrpc::test::NewVRPCEchoerClient(host_)->Echo(ctx, in);
  }
  base::errors::Error EchoServerStream(
      const rpc::vrpc::test::EchoMsg&,
      const std::shared_ptr<rpc::vrpc::test::VRPCEchoer_EchoServerStreamStream>&) override {
    return nullptr;
  }
  base::errors::Error EchoBidiStream(
      const std::shared_ptr<rpc::vrpc::test::VRPCEchoer_EchoBidiStreamStream>&) override {
    return nullptr;
  }

 private:
  std::shared_ptr<rpc::vrpc::Client> host_;
};

void BM_UnaryHostPluginHostInProcess(benchmark::State& state) {
  auto host_mux = rpc::vrpc::NewMux();
  rpc::vrpc::test::VRPCRegisterEchoer(*host_mux, std::make_shared<rpc::vrpc::test::EchoServer>());
  auto host = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(host_mux)));
  auto plugin_mux = rpc::vrpc::NewMux();
  rpc::vrpc::test::VRPCRegisterEchoer(*plugin_mux, std::make_shared<ForwardEcho>(host));
  auto plugin = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(plugin_mux)));
  for (auto _ : state) {
    if (BenchEcho(plugin, "x") != "x") state.SkipWithError("no echo");
  }
}
BENCHMARK(BM_UnaryHostPluginHostInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace


