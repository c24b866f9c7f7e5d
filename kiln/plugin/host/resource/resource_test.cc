#include "kiln/plugin/host/resource/resource.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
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
  p.register_assets_fs = [](rpc::vrpc::Mux& mux) {
    return mux.Register(std::make_shared<rpc::vrpc::test::VRPCEchoerHandler>(
        std::make_shared<rpc::vrpc::test::EchoServer>(), ""));
  };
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

  // Each access is a new child; an assets child serves what its register step put on it.
  auto assets1 = a.Child(a.host->AccessAssetsFS(Background(), AccessAssetsFSRequest()));
  auto assets2 = a.Child(a.host->AccessAssetsFS(Background(), AccessAssetsFSRequest()));
  EXPECT_NE(assets1->GetResourceID(), assets2->GetResourceID());
  auto echo = rpc::vrpc::test::NewVRPCEchoerClient(assets1->GetClient().value());
  EXPECT_EQ(echo->Echo(Background(), rpc::vrpc::test::Msg("files")).value().body, "files");
  EXPECT_FALSE(a.host->AccessDistFS(Background(), AccessDistFSRequest()));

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
