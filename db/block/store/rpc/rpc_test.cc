#include "db/block/store/rpc/rpc.h"

#include <gtest/gtest.h>

#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/block/memstore.h"
#include "db/block/store/rpc/lookup/lookup.h"
#include "db/block/store/rpc/server/server.h"
#include "db/dex/dex.h"
#include "rpc/lookup.h"
#include "rpc/vrpc/server.h"

namespace db::block::store::rpc {
namespace {

using base::context::Background;

constexpr const char* kService = "src/block.rpc.BlockStore";

// One bus holding a served memory store "src", the block-store RPC server for it, and RPC
// clients whose calls come back to the bus's service lookups.
struct Fixture {
  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  bus::bus::BusPtr b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  std::function<void()> rel_handler;

  explicit Fixture(bool write) {
    auto src = controller::NewController(
        base::log::Logger(), std::nullopt,
        [m = mem](const Context&, util::refcount::ReleaseFn)
            -> std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error> {
          return {NewStore("src", m), nullptr, nullptr};
        },
        {"src"}, false, false, false, {});
    EXPECT_TRUE(b->AddController(Background(), src, nullptr));
    server::Config sc;
    sc.block_store_id = "src";
    sc.service_id = kService;
    sc.write = write;
    auto srv = server::NewController(b, sc);
    EXPECT_TRUE(srv);
    EXPECT_TRUE(b->AddController(Background(), *srv, nullptr));
    auto client = ::rpc::vrpc::NewClient(
        ::rpc::vrpc::NewServerPipe(::rpc::vrpc::NewServer(::rpc::NewInvoker(b, "", true))));
    auto added = b->AddHandler(bus::directive::NewFuncHandler(
        [client](const Context&, const bus::directive::InstancePtr& inst)
            -> Result<std::vector<bus::directive::ResolverPtr>> {
          if (!std::dynamic_pointer_cast<const ::rpc::LookupRpcClient>(inst->GetDirective())) {
            return std::vector<bus::directive::ResolverPtr>{};
          }
          return std::vector<bus::directive::ResolverPtr>{
              bus::directive::NewValueResolverOf({::rpc::NewClientValue(client)})};
        }));
    EXPECT_TRUE(added);
    rel_handler = *added;
  }
  ~Fixture() {
    rel_handler();
    (void)b->Close();
  }
};

TEST(RpcBlockStore, ReadsAndWritesThroughTheService) {
  for (bool write : {false, true}) {
    Fixture f(write);
    BlockRef held = f.mem->PutBlock(Background(), "held", nullptr)->ref;
    Config c;
    c.block_store_ids = {"remote-a", "remote-b"};
    c.service_id = kService;
    ASSERT_FALSE(Validate(&c));
    ASSERT_TRUE(
        f.b->AddController(Background(), NewController(f.b, base::log::Logger(), c), nullptr));
    for (const char* id : {"remote-a", "remote-b"}) {
      auto found = ExLookupFirstBlockStore(Background(), *f.b, id, false, nullptr);
      ASSERT_TRUE(found && found->store) << id;
      EXPECT_EQ(found->store->GetID(), "");
      EXPECT_EQ(**found->store->GetBlock(Background(), held), "held");
      auto put = found->store->PutBlock(Background(), "new", nullptr);
      if (write) {
        ASSERT_TRUE(put) << put.error().Message();
        EXPECT_TRUE(*f.mem->GetBlockExists(Background(), put->ref));
      } else {
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().Message(), "block store is read-only");
      }
      found->reference->Release();
    }
    if (write) {
      auto found = ExLookupFirstBlockStore(Background(), *f.b, "remote-a", false, nullptr);
      EXPECT_FALSE(found->store->RmBlock(Background(), held));
      EXPECT_FALSE(*f.mem->GetBlockExists(Background(), held));
      found->reference->Release();
    }
  }
}

TEST(RpcBlockStore, NetworkLookupOverRpc) {
  Fixture f(false);
  BlockRef held = f.mem->PutBlock(Background(), "held", nullptr)->ref;
  lookup::Config lc;
  lc.bucket_id = "bkt";
  lc.service_id = kService;
  ASSERT_FALSE(lookup::Validate(&lc));
  ASSERT_TRUE(f.b->AddController(
      Background(), std::make_shared<lookup::Controller>(f.b, base::log::Logger(), lc), nullptr));
  auto got = bus::bus::ExecWaitValue<dex::LookupBlockFromNetworkValuePtr>(
      Background(), *f.b, dex::NewLookupBlockFromNetwork("bkt", held), bus::bus::ReturnWhenIdle(),
      nullptr, nullptr);
  ASSERT_TRUE(got && got->value) << (got ? "" : got.error().Message());
  EXPECT_EQ((*got->value)->GetData(), "held");
  got->reference->Release();
  // The lookup controller never answers for its bucket as a block store.
  auto none = ExLookupFirstBlockStore(Background(), *f.b, "bkt", true, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->store, nullptr);
}

TEST(RpcBlockStore, Validation) {
  Config c;
  EXPECT_EQ(Validate(&c), ErrBlockStoreIDEmpty);
  c.block_store_id = "a";
  EXPECT_EQ(Validate(&c), ErrServiceIDEmpty);
  c.service_id = "s";
  c.force_hash_type = static_cast<net::hash::HashType>(4);
  EXPECT_EQ(Validate(&c).Message().rfind("force_hash_type: hash type unknown: ", 0), 0u)
      << Validate(&c).Message();
  Config reordered, other;
  reordered.bucket_ids = {"x", "y"};
  other.bucket_ids = {"y", "x"};
  EXPECT_FALSE(
      RpcStoreConfig(reordered).EqualsConfig(std::make_shared<RpcStoreConfig>(other).get()));
  Config js;
  ASSERT_FALSE(js.UnmarshalJSON(R"({"block_store_id":"a","serviceId":"s"})"));
  EXPECT_EQ(js.block_store_id, "a");
  EXPECT_EQ(js.service_id, "s");

  server::Config sc;
  sc.block_store_id = "cindermoor-release-cdn";
  sc.service_id = "cindermoor-release-cdn/block.rpc.BlockStore";
  EXPECT_FALSE(server::Validate(&sc));
  sc.server_id_re = "(plugin/";
  EXPECT_EQ(server::Validate(&sc).Message().rfind("server_id: ", 0), 0u);
  server::Config no_service;
  no_service.block_store_id = "a";
  EXPECT_EQ(server::Validate(&no_service), ErrServiceIDEmpty);
  lookup::Config lc;
  lc.service_id = "s";
  EXPECT_EQ(lookup::Validate(&lc), lookup::ErrEmptyBucketID);
}

}  // namespace
}  // namespace db::block::store::rpc
