#include "kiln/plugin/host/resource/resource.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/rpc/client/client.h"
#include "db/volume/controller/controller.h"
#include "db/volume/testing/testing.h"
#include "kiln/resource/client/client.h"
#include "kiln/resource/server/server.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::resource {
namespace {

using base::context::Background;
namespace kr = ::kiln::resource;
namespace rs = ::resource::state;
namespace tray = ::kiln::desktop::tray;

// A bus whose volume "plugin-host" is kept in memory.
struct HostBus {
  bus::bus::BusPtr b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  std::function<void()> release;
  HostBus() {
    db::volume::controller::Config conf;
    conf.volume_id_alias.push_back("plugin-host");
    bus::controller::Info info;
    info.id = "test/volume/controller";
    info.version = "0.0.1";
    auto vol = db::volume::testing::NewMemVolume();
    auto ctrl = db::volume::controller::NewController(
        base::log::Logger(), std::make_shared<const db::volume::controller::Config>(conf), *b,
        info, [vol](const Context&, const base::log::Logger&) {
          return Result<db::volume::VolumePtr>(vol);
        });
    auto rel = b->AddController(Background(), ctrl, nullptr);
    EXPECT_TRUE(rel);
    if (rel) release = *rel;
  }
  ~HostBus() {
    if (release) release();
    (void)b->Close();
  }
};

// One plugin's resource server with a PluginHostRoot as its root, and the plugin's client.
struct FakePlugin {
  std::shared_ptr<PluginHostRoot> root;
  std::shared_ptr<kr::server::ResourceServer> srv;
  std::shared_ptr<kr::client::Client> client;
  kr::client::ResourceRefPtr root_ref;
  std::shared_ptr<VRPCPluginHostResourceServiceClient> host;

  FakePlugin(PluginHostRootParams p) {
    root = NewPluginHostRoot(std::move(p));
    srv = kr::server::NewResourceServer(root->GetMux());
    auto mux = rpc::vrpc::NewMux();
    EXPECT_FALSE(srv->Register(*mux));
    client = kr::client::NewClient(
                 Background(), ::resource::NewVRPCResourceServiceClient(rpc::vrpc::NewClient(
                                   rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)))))
                 .value();
    root_ref = client->AccessRootResource();
    host = NewVRPCPluginHostResourceServiceClient(root_ref->GetClient().value());
  }
  ~FakePlugin() {
    client->Release();
    client->Done().Wait();
    root->Release();
  }
  template <class Resp>
  kr::client::ResourceRefPtr Child(const Result<Resp>& got) {
    EXPECT_TRUE(got) << got.error().Message();
    return client->CreateResourceReference(got ? got->resource_id : 0);
  }
};

PluginHostRootParams Params(HostBus& hb, std::string plugin_id, root::RootPtr host_root,
                            std::vector<bool>* reports = nullptr) {
  PluginHostRootParams p;
  p.bus = hb.b;
  p.plugin_id = std::move(plugin_id);
  p.entrypoint = "main.js";
  p.host_root = std::move(host_root);
  if (reports) p.registration_done = [reports](bool done) { reports->push_back(done); };
  return p;
}

TEST(PluginHostRoot, HandsAFakePluginItsChildren) {
  HostBus hb;
  auto host_root = root::NewRoot();
  std::vector<bool> reports;
  FakePlugin a(Params(hb, "alpha", host_root, &reports));
  FakePlugin b(Params(hb, "beta", host_root));

  auto info = a.host->GetPluginInfo(Background(), GetPluginInfoRequest()).value();
  EXPECT_EQ(info.plugin_id, "alpha");
  EXPECT_EQ(info.entrypoint, "main.js");

  // A root given no file systems and no volume serves none of them.
  for (auto err : {a.host->AccessDistFS(Background(), AccessDistFSRequest()).error(),
                   a.host->AccessAssetsFS(Background(), AccessAssetsFSRequest()).error(),
                   a.host->AccessVolume(Background(), AccessVolumeRequest()).error()}) {
    EXPECT_EQ(err.Message(), "not served by this host");
  }

  // Two accesses of the same store share one atom; another plugin's "ui-state" is its own.
  auto atom1 = a.Child(a.host->AccessStateAtom(Background(), AccessStateAtomRequest()));
  AccessStateAtomRequest named;
  named.store_id = "ui-state";
  auto atom2 = a.Child(a.host->AccessStateAtom(Background(), named));
  auto other = b.Child(b.host->AccessStateAtom(Background(), named));
  auto c1 = rs::NewVRPCStateAtomResourceServiceClient(atom1->GetClient().value());
  auto c2 = rs::NewVRPCStateAtomResourceServiceClient(atom2->GetClient().value());
  auto co = rs::NewVRPCStateAtomResourceServiceClient(other->GetClient().value());
  rs::SetStateRequest set;
  set.state_json = R"({"x":1})";
  EXPECT_EQ(c1->SetState(Background(), set).value().seqno, 1u);
  EXPECT_EQ(c2->GetState(Background(), rs::GetStateRequest()).value().state_json, R"({"x":1})");
  EXPECT_EQ(co->GetState(Background(), rs::GetStateRequest()).value().state_json, "{}");

  // Both plugins reach the one tray of their host.
  auto tray_a = a.Child(a.host->AccessDesktopTray(Background(), AccessDesktopTrayRequest()));
  auto tray_b = b.Child(b.host->AccessDesktopTray(Background(), AccessDesktopTrayRequest()));
  tray::RegisterDesktopTrayEntryRequest reg;
  reg.entry.emplace().id = "from-alpha";
  auto entry = a.Child(tray::NewVRPCDesktopTrayResourceServiceClient(tray_a->GetClient().value())
                           ->RegisterDesktopTrayEntry(Background(), reg));
  auto [wctx, wcancel] = base::context::WithCancel(Background());
  auto watch = tray::NewVRPCDesktopTrayResourceServiceClient(tray_b->GetClient().value())
                   ->WatchDesktopTray(wctx, tray::WatchDesktopTrayRequest())
                   .value();
  auto st = watch->Recv().value();
  ASSERT_EQ(st.GetState().entries.size(), 1u);
  EXPECT_EQ(st.GetState().entries[0]->id, "from-alpha");
  wcancel();

  // The start-up report reaches the callback once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(a.host->CompleteInitialCapabilityRegistration(
        Background(), CompleteInitialCapabilityRegistrationRequest()));
  }
  a.root->Release();
  EXPECT_EQ(reports, (std::vector<bool>{true}));

  auto refused = a.host->WatchSmeltryWorker(Background(), WatchSmeltryWorkerRequest()).value();
  EXPECT_EQ(refused->Recv().error().Message(),
            "Smeltry Worker watch is restricted to the core plugin");
}

// A tree holding the file "name" with the given content.
struct FileTree : db::unixfs::testing::HandleFixture {
  explicit FileTree(std::string_view content) {
    const db::unixfs::NodeTypeFlags file(false, true, false);
    EXPECT_FALSE(root->Mknod(ctx, false, {"name"}, file, 0644, db::unixfs::testing::At(1)));
    auto f = Open("name");
    EXPECT_FALSE(f->WriteAt(ctx, 0, db::unixfs::testing::Bytes(content),
                            db::unixfs::testing::At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
  }
  ~FileTree() {
    root->Release();
    root = nullptr;
    fs->Release();
  }
};

// Reads "name" through a file-system child.
std::string ReadName(const kr::client::ResourceRefPtr& child) {
  auto cc = child->GetClient();
  if (!cc) return "error: " + cc.error().Message();
  auto root = db::unixfs::rpc::client::BuildFSHandle(
      Background(), ::unixfs::rpc::NewVRPCFSCursorServiceClient(*cc));
  if (!root) return "error: " + root.error().Message();
  auto f = (*root)->Lookup(Background(), "name");
  std::string out;
  if (f) {
    std::vector<uint8_t> buf(64);
    auto [n, err] = (*f)->ReadAt(Background(), 0, buf);
    out = err && n <= 0 ? "error: " + err.Message()
                        : std::string(buf.begin(), buf.begin() + std::max<int64_t>(n, 0));
    (*f)->Release();
  } else {
    out = "error: " + f.error().Message();
  }
  (*root)->Release();
  return out;
}

TEST(PluginHostRoot, FileSystemAndVolumeChildren) {
  HostBus hb;
  auto host_root = root::NewRoot();
  FileTree dist("dist of alpha"), assets("assets of alpha");
  auto vol = db::volume::testing::NewMemVolume();
  auto pv = db::volume::rpc::server::NewProxyVolume(Background(), vol);
  auto params = [&](std::string id) {
    auto p = Params(hb, std::move(id), host_root);
    p.dist_fs = dist.root;
    p.assets_fs = assets.root;
    p.host_volume = pv;
    p.host_volume_plugins = {"alpha"};
    return p;
  };
  FakePlugin a(params("alpha"));
  FakePlugin b(params("beta"));

  // Every access is a child of its own, with a cursor server of its own over the one tree.
  auto dist1 = a.Child(a.host->AccessDistFS(Background(), AccessDistFSRequest()));
  auto assets1 = a.Child(a.host->AccessAssetsFS(Background(), AccessAssetsFSRequest()));
  auto assets2 = a.Child(a.host->AccessAssetsFS(Background(), AccessAssetsFSRequest()));
  EXPECT_NE(assets1->GetResourceID(), assets2->GetResourceID());
  EXPECT_EQ(ReadName(dist1), "dist of alpha");
  EXPECT_EQ(ReadName(assets1), "assets of alpha");
  EXPECT_EQ(ReadName(assets2), "assets of alpha");

  // Releasing one child leaves the other and the host's handle as they were.
  assets1->Release();
  EXPECT_EQ(ReadName(assets2), "assets of alpha");
  auto held = assets.Open("name");
  EXPECT_EQ(assets.Read(held), "assets of alpha");
  held->Release();

  // The host volume reaches only the plugins named for it, and never hands out its key.
  auto vol_a = a.Child(a.host->AccessVolume(Background(), AccessVolumeRequest()));
  auto pvc = ::volume::rpc::NewVRPCProxyVolumeClient(vol_a->GetClient().value());
  EXPECT_TRUE(pvc->GetVolumeInfo(Background(), ::volume::rpc::GetVolumeInfoRequest()));
  EXPECT_FALSE(pvc->GetPeerPriv(Background(), ::volume::rpc::GetPeerPrivRequest()));
  EXPECT_EQ(b.host->AccessVolume(Background(), AccessVolumeRequest()).error().Message(),
            "plugin \"beta\" may not access the host volume");
  // Another plugin still reads the same trees when the scheduler hands them to it.
  EXPECT_EQ(ReadName(b.Child(b.host->AccessDistFS(Background(), AccessDistFSRequest()))),
            "dist of alpha");
}

TEST(PluginHostRoot, ReleaseWithoutReportAndCallsOutsideAResource) {
  HostBus hb;
  std::vector<bool> reports;
  auto r = NewPluginHostRoot(Params(hb, "alpha", root::NewRoot(), &reports));
  EXPECT_EQ(r->AccessStateAtom(Background(), AccessStateAtomRequest()).error().Message(),
            "no resource client context");
  r->Release();
  r->Release();
  EXPECT_TRUE(r->CompleteInitialCapabilityRegistration(
      Background(), CompleteInitialCapabilityRegistrationRequest()));
  EXPECT_EQ(reports, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace kiln::plugin::host::resource
