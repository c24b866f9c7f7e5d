#include "db/volume/rpc/client/controller.h"

#include <gtest/gtest.h>

#include <mutex>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/bucket/bucket.h"
#include "db/kvtx/rpc/rpctest/link.h"
#include "db/volume/rpc/server/controller.h"
#include "db/volume/testing/bus.h"
#include "db/volume/testing/testing.h"
#include "rpc/lookup.h"

namespace db::volume::rpc::client {
namespace {

using base::context::Background;
namespace bd = bus::directive;
using Transport = kvtx::rpc::rpctest::Transport;

Config Conf() {
  Config c;
  c.service_id = "vols";
  return c;
}

TEST(VolumeRpcClientConfig, ValidationDelaysAndBackoff) {
  Config ok = Conf();
  EXPECT_FALSE(Validate(&ok));
  EXPECT_EQ(Validate(nullptr).Message(), "service id empty");
  Config bad_re = Conf();
  bad_re.volume_id_re = "(";
  EXPECT_TRUE(Validate(&bad_re));
  Config bad_delay = Conf();
  bad_delay.release_delay = "soon";
  EXPECT_EQ(Validate(&bad_delay).Message().rfind("release_delay: ", 0), 0u);
  EXPECT_EQ(ParseReleaseDelay(ok).value(), std::chrono::seconds(1));
  // A negative delay is taken as its absolute value by the controller.
  Config neg = Conf();
  neg.release_delay = "-2s";
  EXPECT_EQ(ParseReleaseDelay(neg).value(), -std::chrono::seconds(2));
  EXPECT_TRUE(NewController(base::log::Logger(), nullptr, neg));

  using std::chrono::milliseconds;
  auto bo = BuildReconnectBackoff(ok);
  std::vector<milliseconds> got;
  for (int i = 0; i < 7; i++) got.push_back(std::chrono::duration_cast<milliseconds>(bo->NextBackOff()));
  EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000),
                                            milliseconds(2000), milliseconds(4000),
                                            milliseconds(5000), milliseconds(5000)}));
  bo->Reset();
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bo->NextBackOff()), milliseconds(250));
}

TEST(VolumeRpcClient, AdmissionAndDirectives) {
  auto any = NewController(base::log::Logger(), nullptr, Conf()).value();
  EXPECT_EQ(any->CheckVolumeID("whatever"), std::make_pair(std::string("whatever"), true));
  EXPECT_FALSE(any->CheckVolumeID("").second);

  Config conf = Conf();
  conf.volume_id_re = "vol";
  conf.volume_id_list = {"listed", "local-one"};
  conf.volume_aliases["remote-one"].emplace().from = {"local-one"};
  auto c = NewController(base::log::Logger(), nullptr, conf).value();
  struct Case {
    const char* id;
    const char* remote;
    bool admitted;
  } cases[] = {
      {"local-one", "remote-one", true},  // the alias wins over the list
      {"listed", "listed", true},         // listed though the expression does not match
      {"my-vol-2", "my-vol-2", true},     // unanchored expression
      {"other", "", false},
      {"", "", false},
  };
  for (const Case& k : cases) {
    auto [remote, ok] = c->CheckVolumeID(k.id);
    EXPECT_EQ(ok, k.admitted) << k.id;
    EXPECT_EQ(remote, k.remote) << k.id;
  }
  auto missing = c->LoadProxyVolume(Background(), "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "volume id does not match this rpc client");

  auto le = bd::NewLogger(base::log::Level::kError);
  auto b = bus::bus::inmem::NewBusWithLogger(bd::controller::NewController(Background(), le), le);
  auto resolvers = [&](bd::DirectivePtr d) {
    auto added = b->AddDirective(Background(), d, nullptr).value();
    auto res = c->HandleDirective(Background(), added.instance).value();
    added.reference->Release();
    return res.size();
  };
  EXPECT_EQ(resolvers(NewListBuckets("", nullptr, {"my-vol-red", "my-vol-red", "my-vol-blue"})), 2u);
  EXPECT_EQ(resolvers(NewListBuckets("", std::make_shared<re2::RE2>("vol"), {})), 0u);
  EXPECT_EQ(resolvers(NewListBuckets("", nullptr, {"local-one", "listed"})), 2u);
  EXPECT_EQ(resolvers(NewListBuckets("", nullptr, {"local-one", "local-one"})), 1u);
  EXPECT_EQ(resolvers(NewLookupVolume("other", net::peer::ID())), 0u);
  EXPECT_EQ(resolvers(NewBuildObjectStoreAPI("store", "listed")), 1u);
  EXPECT_EQ(resolvers(bucket::NewBuildBucketAPI("bucket", "local-one")), 1u);
  b->Close();
}

using Bus = db::volume::testing::TestBus;
using db::volume::testing::VolumeHandler;

// Answers client lookups for the access service with a fresh connection to the server each time
// the lookup runs; Drop cuts every connection made so far.
class ClientHandler final : public bd::DirectiveHandler {
 public:
  ClientHandler(Transport t, std::shared_ptr<::rpc::vrpc::Invoker> server)
      : t_(t), server_(std::move(server)) {}
  Result<std::vector<bd::ResolverPtr>> HandleDirective(const Context&,
                                                       const bd::InstancePtr& inst) override {
    auto* dir = dynamic_cast<const ::rpc::LookupRpcClient*>(inst->GetDirective().get());
    if (!dir || dir->LookupRpcServiceID() != "vols") return std::vector<bd::ResolverPtr>{};
    std::lock_guard lock(mu_);
    links_.push_back(kvtx::rpc::rpctest::Connect(t_, server_));
    answered_.push_back(inst);
    return std::vector<bd::ResolverPtr>{
        bd::NewValueResolverOf({::rpc::NewClientValue(links_.back()->client)})};
  }
  // Cuts every connection made so far and withdraws the clients offered over them, as a
  // connection's owner does when it fails.
  void Drop() {
    std::vector<std::weak_ptr<bd::Instance>> answered;
    {
      std::lock_guard lock(mu_);
      for (auto& l : links_) l->Drop();
      answered.swap(answered_);
    }
    for (const auto& w : answered) {
      if (auto inst = w.lock()) inst->Close();
    }
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return links_.size();
  }

 private:
  const Transport t_;
  const std::shared_ptr<::rpc::vrpc::Invoker> server_;
  std::mutex mu_;
  std::vector<std::unique_ptr<kvtx::rpc::rpctest::Link>> links_;
  std::vector<std::weak_ptr<bd::Instance>> answered_;
};

class VolumeRpcClientOver : public ::testing::TestWithParam<Transport> {};

// A volume served by one bus is mounted on another under an alias, written through, and mounted
// again after the connection is cut.
TEST_P(VolumeRpcClientOver, MountsARemoteVolumeUnderItsAliasAndReconnects) {
  Bus server_bus;
  auto vol = db::volume::testing::NewMemVolume();
  ASSERT_TRUE(server_bus.b->AddHandler(std::make_shared<VolumeHandler>(vol)));
  server::Config sc;
  sc.service_id = "vols";
  sc.volume_id_list = {vol->GetID()};
  sc.release_delay = "0";
  auto srv = server::NewController(base::log::Logger(), server_bus.b, sc).value();
  ASSERT_FALSE(srv->Execute(Background()));

  Bus client_bus;
  auto clients = std::make_shared<ClientHandler>(GetParam(), srv);
  ASSERT_TRUE(client_bus.b->AddHandler(clients));
  Config conf = Conf();
  conf.volume_id_list = {"elsewhere"};
  conf.volume_aliases[vol->GetID()].emplace().from = {"local-one"};
  conf.release_delay = "0";
  util::backoff::Backoff fast;
  fast.backoff_kind = util::backoff::BackoffKind_CONSTANT;
  fast.constant.emplace().interval = 10;
  conf.backoff = fast;
  auto ctrl = NewController(base::log::Logger(), client_bus.b, conf).value();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto rel = client_bus.b->AddController(ctx, ctrl, nullptr);
  ASSERT_TRUE(rel);

  auto found = ExLookupVolume(ctx, *client_bus.b, "local-one", net::peer::ID(), false).value();
  ASSERT_TRUE(found.volume);
  EXPECT_EQ(found.volume->GetID(), vol->GetID());
  auto put = found.volume->PutBlock(ctx, "through the proxy", nullptr).value();
  EXPECT_EQ(vol->GetBlock(ctx, put.ref).value(), std::optional<std::string>("through the proxy"));
  found.reference->Release();

  auto first = ctrl->LoadProxyVolume(ctx, "local-one").value();
  EXPECT_EQ(first.controller->GetID(), vol->GetID());
  EXPECT_EQ(first.controller->GetControllerInfo().id, kVolumeControllerID);
  // An in-process pipe cannot be cut.
  if (GetParam() == Transport::kPipe) {
    first.release();
    cancel();
    (*rel)();
    return;
  }
  const size_t before = clients->Connections();
  clients->Drop();
  // The tracker notices the cut, backs off and mounts the volume over a new connection.
  for (;;) {
    auto again = ctrl->LoadProxyVolume(ctx, "local-one").value();
    const bool fresh = again.controller != first.controller;
    if (fresh) {
      auto read = again.controller->GetVolume(ctx).value()->GetBlock(ctx, put.ref).value();
      EXPECT_EQ(read, std::optional<std::string>("through the proxy"));
    }
    again.release();
    again.release();
    if (fresh) break;
    // Still the old controller: wait for the tracker to take it down.
    auto t = ctrl->AddRef(vol->GetID());
    (void)t.second->cell.WaitValueChange(ctx, first.controller);
    t.first->Release();
  }
  EXPECT_GT(clients->Connections(), before);
  first.release();
  cancel();
  (*rel)();
}

INSTANTIATE_TEST_SUITE_P(Links, VolumeRpcClientOver,
                         ::testing::Values(Transport::kPipe, Transport::kUnix),
                         [](const auto& info) { return kvtx::rpc::rpctest::TransportName(info.param); });

}  // namespace
}  // namespace db::volume::rpc::client
