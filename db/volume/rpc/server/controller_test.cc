#include "db/volume/rpc/server/controller.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/kvtx/rpc/rpctest/link.h"
#include "db/volume/rpc/client/proxy.h"
#include "db/volume/testing/bus.h"
#include "db/volume/testing/testing.h"
#include "rpc/lookup.h"

namespace db::volume::rpc::server {
namespace {

using base::context::Background;
namespace bd = bus::directive;

Config Conf() {
  Config c;
  c.service_id = "vols";
  c.volume_id_re = "vol";
  c.release_delay = "0";
  return c;
}

TEST(VolumeRpcServerConfig, Validation) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* want;
  };
  const Case cases[] = {
      {"ok", [](Config&) {}, nullptr},
      {"no service", [](Config& c) { c.service_id.clear(); }, "service id empty"},
      {"no ids", [](Config& c) { c.volume_id_re.clear(); }, "volume id regex or volume id list is set"},
      {"list only",
       [](Config& c) {
         c.volume_id_re.clear();
         c.volume_id_list = {"a"};
       },
       nullptr},
      {"bad delay", [](Config& c) { c.release_delay = "soon"; }, "release_delay: "},
      {"key without server id", [](Config& c) { c.expose_private_key = true; },
       "expose_private_key needs a server id"},
      {"key with server id",
       [](Config& c) {
         c.expose_private_key = true;
         c.server_id = "srv";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    Config conf = Conf();
    c.edit(conf);
    Error err = Validate(&conf);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.name << ": " << err.Message();
    }
  }
  Config bad_re = Conf();
  bad_re.volume_id_re = "(";
  EXPECT_TRUE(Validate(&bad_re));
  Config d = Conf();
  d.release_delay = "";
  EXPECT_EQ(ParseReleaseDelay(d).value(), std::chrono::seconds(1));
  d.release_delay = "-2s";
  EXPECT_EQ(ParseReleaseDelay(d).value(), std::chrono::seconds(2));
}

using Bus = db::volume::testing::TestBus;
using db::volume::testing::VolumeHandler;

TEST(VolumeRpcServer, AdmissionAndLookups) {
  Bus bus;
  Config conf = Conf();
  conf.volume_id_re = "vol";
  conf.volume_id_list = {"listed"};
  auto c = NewController(base::log::Logger(), bus.b, conf).value();
  EXPECT_TRUE(c->CheckVolumeID("my-vol-2"));
  EXPECT_TRUE(c->CheckVolumeID("listed"));
  EXPECT_FALSE(c->CheckVolumeID("other"));
  Config anchored = Conf();
  anchored.volume_id_re = "^vol$";
  auto ca = NewController(base::log::Logger(), bus.b, anchored).value();
  EXPECT_TRUE(ca->CheckVolumeID("vol"));
  EXPECT_FALSE(ca->CheckVolumeID("my-vol"));

  struct Case {
    std::string conf_server, service, server;
    bool answered;
  };
  const Case cases[] = {
      {"", "vols", "", true},        {"", "vols", "anyone", true}, {"", "Vols", "", false},
      {"", "vols/x", "", false},     {"srv", "vols", "srv", true}, {"srv", "vols", "", false},
      {"srv", "vols", "other", false},
  };
  for (const Case& k : cases) {
    Config cc = Conf();
    cc.server_id = k.conf_server;
    auto ctrl = NewController(base::log::Logger(), bus.b, cc).value();
    auto added = bus.b->AddDirective(Background(), ::rpc::NewLookupRpcService(k.service, k.server),
                                     nullptr)
                     .value();
    auto res = ctrl->HandleDirective(Background(), added.instance).value();
    EXPECT_EQ(!res.empty(), k.answered) << k.conf_server << " " << k.service << " " << k.server;
    added.reference->Release();
  }
}

TEST(VolumeRpcServer, ServesAdmittedVolumesThroughNestedStreams) {
  Bus bus;
  auto vol = db::volume::testing::NewMemVolume();
  ASSERT_TRUE(bus.b->AddHandler(std::make_shared<VolumeHandler>(vol)));
  Config conf = Conf();
  conf.volume_id_re = "";
  conf.volume_id_list = {vol->GetID()};
  auto ctrl = NewController(base::log::Logger(), bus.b, conf).value();
  ASSERT_FALSE(ctrl->Execute(Background()));
  for (auto t : {kvtx::rpc::rpctest::Transport::kPipe, kvtx::rpc::rpctest::Transport::kUnix}) {
    auto link = kvtx::rpc::rpctest::Connect(t, ctrl);
    auto access = wire::NewVRPCAccessVolumesClientWithServiceID(link->client, "vols");
    EXPECT_EQ(access->WatchVolumeInfo(Background(), [] {
                      wire::WatchVolumeInfoRequest r;
                      r.volume_id = "nope";
                      return r;
                    }())
                  .value()
                  ->Recv()
                  .error()
                  .Message(),
              "nope: unknown volume id");
    wire::WatchVolumeInfoRequest req;
    req.volume_id = vol->GetID();
    auto watch = access->WatchVolumeInfo(Background(), req).value();
    auto first = watch->Recv().value();
    ASSERT_TRUE(first.volume_info);
    EXPECT_EQ(first.volume_info->volume_id, vol->GetID());
    EXPECT_FALSE(first.not_found);

    ::rpc::rpcstream::RpcStreamCaller caller =
        [access](const Context& ctx) -> Result<std::shared_ptr<::rpc::rpcstream::RpcStream>> {
      auto s = access->VolumeRpc(ctx);
      if (!s) return base::errors::Fail(s.error());
      return ::rpc::rpcstream::NewRpcStream((*s)->stream);
    };
    auto cc = ::rpc::vrpc::NewClient(::rpc::rpcstream::NewRpcStreamOpenStream(caller, vol->GetID(), false));
    auto proxy = client::NewProxyVolume(&*first.volume_info, client::NewServiceClients(cc)).value();
    auto put = proxy->PutBlock(Background(), "served", nullptr).value();
    EXPECT_EQ(vol->GetBlock(Background(), put.ref).value(), std::optional<std::string>("served"));
    // The key stays with the server: exposure is off by default.
    EXPECT_FALSE(proxy->GetPeer(Background(), true));
    watch->Close();
  }
}

}  // namespace
}  // namespace db::volume::rpc::server
