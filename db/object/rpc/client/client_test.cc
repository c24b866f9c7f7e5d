// Object stores of a memory volume and of a disk volume, served over an in-process pipe and a
// Unix-domain socket and used through the client registry.
#include "db/object/rpc/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/kvtx/rpc/rpctest/link.h"
#include "db/object/rpc/server/server.h"
#include "db/volume/q9db/q9db.h"
#include "db/volume/q9db/testutil.h"
#include "db/volume/testing/testing.h"
#include "proto/testing/forms.h"

namespace db::object::rpc::client {
namespace {

using base::context::Background;
using kvtx::rpc::rpctest::Connect;
using kvtx::rpc::rpctest::Transport;

TEST(ObjectStoreRecords, Forms) {
  wire::DeleteObjectStoreRequest req;
  req.object_store_id = "a";
  proto::testing::ExpectForms(req, {.hex = "0a 01 61", .json = R"({"objectStoreId":"a"})",
                                    .text = R"(DeleteObjectStoreRequest {object_store_id: "a"})"});
  wire::DeleteObjectStoreResponse resp;
  resp.error = "e";
  proto::testing::ExpectForms(resp, {.hex = "0a 01 65", .json = R"({"error":"e"})",
                                     .text = R"(DeleteObjectStoreResponse {error: "e"})"});
  proto::testing::ExpectForms(wire::DeleteObjectStoreRequest(),
                              {.hex = "", .text = "DeleteObjectStoreRequest {}"});
  for (const char* json : {R"({"object_store_id":"x"})", R"({"objectStoreId":"x"})"}) {
    wire::DeleteObjectStoreRequest back;
    ASSERT_FALSE(back.UnmarshalJSON(json));
    EXPECT_EQ(back.object_store_id, "x");
  }
  wire::DeleteObjectStoreRequest bad;
  EXPECT_EQ(bad.UnmarshalVT(proto::testing::Bytes("08 01")).Message(),
            "proto: wrong wireType = 0 for field ObjectStoreId");
}

enum class Vol { kMem, kDisk };

struct Param {
  Transport transport;
  Vol vol;
};

std::shared_ptr<store::Store> MakeVolume(Vol v) {
  if (v == Vol::kMem) return volume::testing::NewMemVolume();
  volume::q9db::Config conf;
  conf.path = volume::q9db::testutil::TempPath("objrpc");
  conf.reserve_bytes = 1;
  conf.volume_config.emplace().gc_interval_dur = "1h";
  auto vol = volume::q9db::NewVolume(Background(), volume::q9db::testutil::Quiet(), conf);
  EXPECT_TRUE(vol) << vol.error().Message();
  return vol ? std::shared_ptr<store::Store>(*vol) : nullptr;
}

class ObjectStoreRpc : public testing::TestWithParam<Param> {};
INSTANTIATE_TEST_SUITE_P(
    Served, ObjectStoreRpc,
    testing::Values(Param{Transport::kPipe, Vol::kMem}, Param{Transport::kUnix, Vol::kMem},
                    Param{Transport::kPipe, Vol::kDisk}, Param{Transport::kUnix, Vol::kDisk}),
    [](const auto& info) {
      return kvtx::rpc::rpctest::TransportName(info.param.transport) +
             (info.param.vol == Vol::kMem ? "Mem" : "Disk");
    });

struct ServedVolume {
  std::shared_ptr<server::ObjectStore> server;
  std::unique_ptr<kvtx::rpc::rpctest::Link> link;
  std::shared_ptr<ObjectStore> client;
  ServedVolume(Transport t, std::shared_ptr<store::Store> registry) {
    server = server::NewObjectStore(Background(), std::move(registry));
    auto mux = ::rpc::vrpc::NewMux();
    EXPECT_FALSE(wire::VRPCRegisterObjectStore(*mux, server));
    link = Connect(t, mux);
    client = NewObjectStore(wire::NewVRPCObjectStoreClient(link->client));
  }
};

std::optional<std::string> ReadKey(kvtx::Store& s, std::string_view key) {
  auto tx = s.NewTransaction(Background(), false).value();
  return tx->Get(Background(), key).value();
}

TEST_P(ObjectStoreRpc, TransactionsPerObjectStoreAndDeletion) {
  auto vol = MakeVolume(GetParam().vol);
  ASSERT_TRUE(vol);
  ServedVolume sv(GetParam().transport, vol);
  const auto ctx = Background();
  auto a = sv.client->AccessObjectStore(ctx, "a", nullptr).value();
  auto b = sv.client->AccessObjectStore(ctx, "b", nullptr).value();

  auto tx = a.store->NewTransaction(ctx, true).value();
  ASSERT_FALSE(tx->Set(ctx, "k", "v"));
  ASSERT_FALSE(tx->Set(ctx, "k2", ""));
  // While the transaction is open its object store is tracked once, however many streams the
  // transaction's operations open.
  EXPECT_EQ(tx->Get(ctx, "k").value(), std::optional<std::string>("v"));
  EXPECT_EQ(sv.server->Tracked(), 1u);
  ASSERT_FALSE(tx->Commit(ctx));

  EXPECT_EQ(ReadKey(*a.store, "k"), std::optional<std::string>("v"));
  EXPECT_EQ(ReadKey(*a.store, "k2"), std::optional<std::string>(""));
  EXPECT_EQ(ReadKey(*b.store, "k"), std::nullopt);
  // The local object store holds what the remote one wrote.
  auto local = vol->AccessObjectStore(ctx, "a", nullptr).value();
  EXPECT_EQ(ReadKey(*local.store, "k"), std::optional<std::string>("v"));
  local.release();

  ASSERT_FALSE(sv.client->DeleteObjectStore(ctx, "a"));
  EXPECT_EQ(ReadKey(*a.store, "k"), std::nullopt);
}

// A registry that refuses everything.
class RefusingRegistry final : public store::Store {
 public:
  Result<store::Access> AccessObjectStore(const Context&, std::string_view,
                                          std::function<void()>) override {
    return base::errors::Fail(base::errors::New("no such object store"));
  }
  Error DeleteObjectStore(const Context&, std::string_view) override {
    return base::errors::New("delete refused");
  }
};

TEST_P(ObjectStoreRpc, RegistryRefusalsReachTheCaller) {
  ServedVolume sv(GetParam().transport, std::make_shared<RefusingRegistry>());
  // The access itself succeeds: nothing is sent before the first transaction.
  auto a = sv.client->AccessObjectStore(Background(), "missing", nullptr);
  ASSERT_TRUE(a);
  auto tx = a->store->NewTransaction(Background(), false);
  ASSERT_FALSE(tx);
  // Over the in-process pipe a write racing the refused stream's end can fail first and report
  // the closed connection instead; over a socket the refusal always arrives.
  if (GetParam().transport == Transport::kUnix) {
    EXPECT_NE(tx.error().Message().find("no such object store"), std::string::npos)
        << tx.error().Message();
  }
  // A second attempt asks the registry again.
  EXPECT_FALSE(a->store->NewTransaction(Background(), false));
  EXPECT_EQ(sv.client->DeleteObjectStore(Background(), "x").Message(), "delete refused");
}

}  // namespace
}  // namespace db::object::rpc::client
