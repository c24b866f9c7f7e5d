#include "kiln/plugin/host/export/export.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/unixfs/access/access.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/rpc/server/server.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::hostexport {
namespace {

using base::context::Background;
using db::unixfs::testing::At;
using db::unixfs::testing::Bytes;

// A host set that a test changes; each change wakes the waiters.
class FakeSource final : public HostSource {
 public:
  HostState GetHostState() override {
    std::lock_guard l(mu_);
    base::wait::WaitCh changed = changed_;
    return {hosts_, [changed](const Context& ctx) -> Error {
              if (base::wait::Select({changed.OnClosed(), ctx.OnDone()}) == 1) return ctx.Err();
              return nullptr;
            },
            err_};
  }
  void Set(std::vector<root::PluginHostPtr> hosts) {
    std::lock_guard l(mu_);
    hosts_ = std::move(hosts);
    changed_.Close();
    changed_ = base::wait::WaitCh::Make();
  }

 private:
  std::mutex mu_;
  std::vector<root::PluginHostPtr> hosts_;
  base::wait::WaitCh changed_ = base::wait::WaitCh::Make();
  Error err_;
};

// A host whose plugin is an in-process echo server: it reads "data.txt" of the dist it is given,
// reports the plugin ready, and ends when told (or with its context).
class FakeHost final : public root::PluginHost {
 public:
  explicit FakeHost(std::string platform) : platform_(std::move(platform)) {}
  std::string GetPlatformId() const override { return platform_; }
  Error Execute(const Context&) override { return nullptr; }
  Result<std::vector<std::string>> ListPlugins(const Context&) override {
    return std::vector<std::string>{};
  }
  Error DeletePlugin(const Context&, const std::string&) override { return nullptr; }
  Error ExecutePlugin(const Context& ctx, const root::ExecutePluginRequest& req) override {
    auto found = req.dist->LookupPath(ctx, "data.txt");
    if (!found.err) {
      std::vector<uint8_t> buf(64);
      auto [n, err] = found.handle->ReadAt(ctx, 0, buf);
      dist_data.TrySend(std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)));
      found.handle->Release();
    }
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(rpc::vrpc::test::VRPCRegisterEchoer(*mux, std::make_shared<rpc::vrpc::test::EchoServer>()));
    auto client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
    if (Error err = req.rpc_init(client)) return err;
    std::optional<Error> result;
    int which = base::wait::Select({finish.OnRecv(result), ctx.OnDone()});
    req.rpc_init(nullptr);
    if (which == 1) return ctx.Err();
    return result.value_or(Error());
  }

  base::chan::Chan<Error> finish = base::chan::Chan<Error>::Make(1);
  base::chan::Chan<std::string> dist_data = base::chan::Chan<std::string>::Make(1);

 private:
  std::string platform_;
};

// The export served in process and a requester that opens one ExecutePlugin connection and
// serves its plugin's files over it.
struct ExportFixture : db::unixfs::testing::HandleFixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  bus::bus::BusPtr bus = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(
          Background(), base::log::Logger(std::make_shared<base::log::MemorySink>())),
      base::log::Logger(std::make_shared<base::log::MemorySink>()));
  std::shared_ptr<Server> server = std::make_shared<Server>(
      base::log::Logger(std::make_shared<base::log::MemorySink>()), bus, source);
  std::shared_ptr<rpc::vrpc::Client> export_client;
  db::unixfs::FSHandlePtr served = db::unixfs::NewFSHandle(fs);
  std::shared_ptr<db::unixfs::rpc::server::FSCursorService> fs_svc =
      db::unixfs::rpc::server::NewFSCursorServiceWithHandle(served);

  ExportFixture() {
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(mux->Register(wire::NewVRPCHostExportHandler(server)));
    export_client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
    EXPECT_FALSE(root->Mknod(ctx, false, {"data.txt"},
                             db::unixfs::NodeTypeFlags(false, true, false), 0644, At(1)));
    auto h = root->Lookup(ctx, "data.txt").value();
    EXPECT_FALSE(h->WriteAt(ctx, 0, Bytes("exported"), At(1)));
    EXPECT_FALSE(h->Sync(ctx));
    h->Release();
  }
  ~ExportFixture() {
    fs_svc->Release(true);
    served->Release();
    (void)bus->Close();
  }

  // One connection of a requester; serve_files false leaves the file systems out.
  struct Conn {
    std::pair<Context, base::context::CancelFunc> life = base::context::WithCancel(Background());
    std::shared_ptr<rpc::vrpc::MuxedConn> mc;
    std::shared_ptr<rpc::vrpc::Client> client;
    base::wait::WaitCh served = base::wait::WaitCh::Make();
    ~Conn() {
      life.second();
      if (mc) mc->Close();
      served.Wait();
    }
  };
  std::unique_ptr<Conn> Open(bool serve_files) {
    auto c = std::make_unique<Conn>();
    auto strm = wire::NewVRPCHostExportClient(export_client)->ExecutePlugin(c->life.first);
    EXPECT_TRUE(strm);
    auto rwc = rpc::rpcstream::NewRpcStreamReadWriter(rpc::rpcstream::NewRpcStream((*strm)->stream));
    c->mc = rpc::vrpc::NewMuxedConnWithRwc(c->life.first, rwc, true).value();
    c->client = rpc::vrpc::NewClientWithMuxedConn(c->mc);
    auto mux = rpc::vrpc::NewMux();
    if (serve_files) {
      EXPECT_FALSE(mux->Register(
          db::unixfs::rpc::wire::NewVRPCFSCursorServiceHandler(fs_svc, kDistServiceID)));
      EXPECT_FALSE(mux->Register(
          db::unixfs::rpc::wire::NewVRPCFSCursorServiceHandler(fs_svc, kAssetsServiceID)));
    }
    base::task::Start([mc = c->mc, mux, ctx = c->life.first, done = c->served] {
      rpc::vrpc::NewServer(mux)->AcceptMuxedConn(ctx, mc);
      done.Close();
    });
    return c;
  }

  static wire::StartRequest Req(std::string platform) {
    wire::StartRequest r;
    r.platform_id = std::move(platform);
    r.plugin_id = "exported";
    r.entrypoint = "bin/plugin";
    return r;
  }
  static std::string Echo(const std::shared_ptr<rpc::vrpc::Client>& c, const std::string& body) {
    rpc::vrpc::test::EchoMsg m;
    m.body = body;
    auto r = rpc::vrpc::test::NewVRPCEchoerClient(c)->Echo(Background(), m);
    return r ? r->body : "error: " + r.error().Message();
  }
};

TEST(HostExport, WatchHostsSendsSortedChanges) {
  ExportFixture f;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto watch =
      wire::NewVRPCHostExportClient(f.export_client)->WatchHosts(ctx, wire::WatchHostsRequest());
  ASSERT_TRUE(watch);
  auto first = (*watch)->Recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->platform_ids.empty());
  auto a = std::make_shared<FakeHost>("js"), b = std::make_shared<FakeHost>("desktop/x");
  f.source->Set({a, b, std::make_shared<FakeHost>("js")});
  EXPECT_EQ((*watch)->Recv()->platform_ids, (std::vector<std::string>{"desktop/x", "js"}));
  // The same ids again send nothing; the next change does.
  f.source->Set({b, a});
  f.source->Set({b});
  EXPECT_EQ((*watch)->Recv()->platform_ids, (std::vector<std::string>{"desktop/x"}));
  cancel();
}

TEST(HostExport, StartRunsThePluginAndForwardsItsCalls) {
  ExportFixture f;
  auto host = std::make_shared<FakeHost>("desktop/test");
  f.source->Set({host});
  auto conn = f.Open(true);
  // Before the plugin is up, its services are not found.
  EXPECT_EQ(ExportFixture::Echo(conn->client, "early"), "error: unimplemented");
  auto start = wire::NewVRPCExecutionClient(conn->client)->Start(Background(), ExportFixture::Req("desktop/test"));
  ASSERT_TRUE(start);
  auto ready = (*start)->Recv();
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->rpc_ready);
  EXPECT_EQ(*host->dist_data.Recv(Background()).value(), "exported");
  // The exported plugin's files are on the bus under the scheduler's ids.
  auto [access, ref, err] = db::unixfs::access::ExAccessUnixFS(Background(), *f.bus,
                                                               "plugin-dist/exported", true, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(access);
  if (ref) ref->Release();
  EXPECT_EQ(ExportFixture::Echo(conn->client, "through"), "through");
  host->finish.TrySend(nullptr);
  auto gone = (*start)->Recv();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->rpc_ready);
  auto end = (*start)->Recv();  // the end of the call, without error
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::conn::Eof()) << end.error().Message();
  // A second Start on the same connection ends with the host's error.
  auto again = wire::NewVRPCExecutionClient(conn->client)->Start(Background(), ExportFixture::Req("desktop/test"));
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Recv().value().rpc_ready);
  host->finish.TrySend(base::errors::New("exit status 2"));
  EXPECT_FALSE((*again)->Recv().value().rpc_ready);
  auto failed = (*again)->Recv();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("exit status 2"), std::string::npos)
      << failed.error().Message();
}

TEST(HostExport, StartFailures) {
  ExportFixture f;
  f.source->Set({std::make_shared<FakeHost>("desktop/test")});
  {
    auto conn = f.Open(true);
    auto start = wire::NewVRPCExecutionClient(conn->client)->Start(Background(), ExportFixture::Req("js"));
    ASSERT_TRUE(start);
    auto r = (*start)->Recv();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("no plugin host for platform js"), std::string::npos)
        << r.error().Message();
  }
  {
    auto conn = f.Open(false);
    auto start = wire::NewVRPCExecutionClient(conn->client)->Start(Background(), ExportFixture::Req("desktop/test"));
    ASSERT_TRUE(start);
    auto r = (*start)->Recv();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("open plugin dist"), std::string::npos)
        << r.error().Message();
  }
  EXPECT_EQ(FileSystemIDs("", ""), (std::pair<std::string, std::string>{"plugin-dist", "plugin-assets"}));
  EXPECT_EQ(FileSystemIDs("p", "r").first, "plugin-dist/p/manifest/r");
}

}  // namespace
}  // namespace kiln::plugin::host::hostexport
