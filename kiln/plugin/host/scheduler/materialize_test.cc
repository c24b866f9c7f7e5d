#include "kiln/plugin/host/scheduler/materialize.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/block/blockref.h"
#include "db/block/rpc/rpc.pb.h"
#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "kiln/manifest/materializer/materializer.pb.h"
#include "rpc/lookup.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;
using db::bucket::lookup::testing::TestBus;
namespace mat = kiln::manifest::materializer;

TEST(MaterializerServerID, OnlyTheMaterializerReachesTheSourceStore) {
  struct Case {
    const char* instance_key;
    const char* server_id;
    bool match;
  };
  const Case cases[] = {
      {"", "plugin/mat.x", true},
      {"", "plugin/other", false},
      {"", "plugin/matXx", false},  // the dot is quoted
      {"", "web-worker/plugin/mat.x", true},
      {"", "web-worker/plugin/mat.x/k1", false},
      {"k1", "web-worker/plugin/mat.x/k1", true},
      {"k1", "web-worker/plugin/mat.x", false},
      {"k1", "plugin/mat.x", true},
      {"k1", "xplugin/mat.x", false},
  };
  for (const Case& c : cases) {
    re2::RE2 re(MaterializerServerIDPattern("mat.x", c.instance_key));
    EXPECT_EQ(re2::RE2::PartialMatch(c.server_id, re), c.match)
        << c.server_id << " key=" << c.instance_key;
  }
  auto ctrl = NewSourceBlockStoreController("abc", "mat.x", "", rpc::vrpc::NewMux());
  ASSERT_TRUE(ctrl);
  EXPECT_TRUE((*ctrl)->Matches("abc", "plugin/mat.x"));
  EXPECT_FALSE((*ctrl)->Matches("abc", "plugin/other"));
  EXPECT_FALSE((*ctrl)->Matches("abcd", "plugin/mat.x"));
  EXPECT_FALSE((*ctrl)->Matches("x/abc", "plugin/mat.x"));
  EXPECT_EQ((*ctrl)->GetControllerInfo().id, "kiln/plugin/host/scheduler/materialize-manifest/abc");
}

// The tests' materializer plugin: reads the source root through the request's block store as
// server_id, then sends the scripted replies.
class FakeMaterializer final : public mat::VRPCMaterializerServer {
 public:
  Error MaterializeManifest(const mat::MaterializeManifestRequest& in,
                            const std::shared_ptr<mat::VRPCMaterializer_MaterializeManifestStream>&
                                strm) override {
    {
      std::lock_guard l(mu);
      last = in;
    }
    const std::string prefix = "plugin-host/";
    std::string id = in.source_service_id.substr(prefix.size());
    auto found = rpc::ExLookupRpcService(strm->Context(), *bus, id, server_id, false, nullptr);
    if (found && !found->values.empty()) {
      auto client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(found->values[0])));
      ::block::rpc::vrpcBlockStoreClient store(client, id);
      ::block::rpc::GetBlockRequest req;
      req.ref = in.source->GetRootRef();
      auto got = store.GetBlock(strm->Context(), req);
      std::lock_guard l(mu);
      read_source = got && got->error.empty() && !got->data.empty();
    }
    if (found && found->reference) found->reference->Release();
    for (const auto& r : replies) {
      if (Error err = strm->Send(r)) return err;
    }
    return nullptr;
  }

  bus::bus::BusPtr bus;
  std::string server_id = "plugin/mat";
  std::vector<mat::MaterializeManifestResponse> replies;
  std::mutex mu;
  mat::MaterializeManifestRequest last;
  bool read_source = false;
};

class MaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tb.Add("world");
    tb.Add("src");
    fake->bus = b;
    auto mux = rpc::vrpc::NewMux();
    ASSERT_FALSE(mux->Register(mat::NewVRPCMaterializerHandler(fake, MaterializerServiceID("mat"))));
    auto client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
    remove = *dc->AddHandler(bus::directive::NewFuncHandler(
        [client](const Context&, const bus::directive::InstancePtr& inst)
            -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
          auto* lk = dynamic_cast<const rpc::LookupRpcClient*>(inst->GetDirective().get());
          if (!lk || lk->LookupRpcServiceID() != MaterializerServiceID("mat")) {
            return std::vector<bus::directive::ResolverPtr>{};
          }
          return std::vector<bus::directive::ResolverPtr>{
              bus::directive::NewValueResolverOf({rpc::NewClientValue(client)})};
        }));
    src = Cursor("src");
    dst = Cursor("world");
    auto put = src->PutBlock(Background(), "manifest root", nullptr);
    ASSERT_TRUE(put);
    root = put->ref;
    // The source cursor stands at the manifest.
    db::bucket::ObjectRef at;
    at.bucket_id = "src";
    at.root_ref = root;
    src->Release();
    src = Cursor("src", &at);
  }
  void TearDown() override {
    src->Release();
    dst->Release();
    (void)b->Close();
    remove();
  }
  std::optional<db::bucket::lookup::Cursor> Cursor(std::string bucket,
                                                    const db::bucket::ObjectRef* at = nullptr) {
    db::bucket::ObjectRef ref = at ? *at : db::bucket::ObjectRef();
    ref.bucket_id = std::move(bucket);
    auto c = db::bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                             db::block::transform::all::BuildFactorySet(), "",
                                             &ref, nullptr);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  static mat::MaterializeManifestResponse Stats(int64_t copied) {
    mat::MaterializeManifestResponse r;
    r.stats = mat::CopyStats();
    r.stats->blocks_copied = copied;
    r.stats->logical_source_bytes = copied * 10;
    return r;
  }
  mat::MaterializeManifestResponse Copied(const db::block::BlockRef& at) {
    mat::MaterializeManifestResponse r;
    r.copied_ref = db::bucket::ObjectRef();
    r.copied_ref->root_ref = at;
    r.copied_ref->bucket_id = "world";
    return r;
  }
  db::bucket::lookup::ObjectCopyResult Run() {
    return MaterializeManifest(Background(), b, "mat", "", *dst, *src, 3);
  }

  TestBus tb;
  std::shared_ptr<bus::directive::controller::Controller> dc =
      bus::directive::controller::NewController(Background());
  bus::bus::BusPtr b = bus::bus::inmem::NewBusWithLogger(dc, base::log::Logger());
  std::shared_ptr<FakeMaterializer> fake = std::make_shared<FakeMaterializer>();
  std::function<void()> remove;
  std::optional<db::bucket::lookup::Cursor> src, dst;
  db::block::BlockRef root;
};

TEST_F(MaterializeTest, CopiesThroughThePluginWhichAloneReachesTheSource) {
  fake->replies = {Stats(1), Copied(root), Stats(4)};
  auto got = Run();
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.ref);
  EXPECT_EQ(got.ref->bucket_id, "world");
  EXPECT_EQ(got.stats.BlocksCopied, 4) << "the last report counts";
  EXPECT_EQ(got.stats.LogicalSourceBytes, 40);
  EXPECT_FALSE(got.stats.DestinationDurableBytesKnown);

  mat::MaterializeManifestRequest req;
  {
    std::lock_guard l(fake->mu);
    req = fake->last;
    EXPECT_TRUE(fake->read_source);
  }
  EXPECT_EQ(req.concurrency, 3u);
  EXPECT_EQ(req.GetDestination().bucket_id, "world");
  EXPECT_EQ(req.GetDestination().volume_id, "plugin-host");
  EXPECT_EQ(req.GetSource().bucket_id, "src");
  const std::string id = req.source_service_id.substr(std::string("plugin-host/").size());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(re2::RE2::FullMatch(id, "[a-z]+")) << id;

  // After the attempt its service id answers nothing; a new attempt uses a new id.
  auto gone = rpc::ExLookupRpcService(Background(), *b, id, "plugin/mat", false, nullptr);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->values.empty());
  if (gone->reference) gone->reference->Release();
  ASSERT_FALSE(Run().err);
  std::lock_guard l(fake->mu);
  EXPECT_NE(fake->last.source_service_id, req.source_service_id);
}

TEST_F(MaterializeTest, AnotherPluginCannotReadTheSource) {
  fake->server_id = "plugin/other";
  fake->replies = {Copied(root)};
  ASSERT_FALSE(Run().err);
  std::lock_guard l(fake->mu);
  EXPECT_FALSE(fake->read_source);
}

TEST_F(MaterializeTest, StreamsThatDoNotEndWithTheSourceRootFail) {
  auto other = db::block::BuildBlockRef("elsewhere", nullptr);
  ASSERT_TRUE(other);
  db::block::BlockRef empty;
  struct Case {
    const char* name;
    std::vector<mat::MaterializeManifestResponse> replies;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stats only", {Stats(2)}, "materializer stream ended without a copied root"},
      {"empty root", {Copied(empty)}, "materializer copied root has an empty root block ref"},
      {"last ref differs",
       {Copied(root), Copied(*other)},
       "materializer copied root " + db::block::MarshalString(&*other) +
           " does not match source root " + db::block::MarshalString(&root)},
  };
  for (const Case& c : cases) {
    fake->replies = c.replies;
    auto got = Run();
    EXPECT_EQ(got.err.Message(), c.want) << c.name;
    EXPECT_FALSE(got.ref) << c.name;
  }
  fake->replies = {Stats(7)};
  EXPECT_EQ(Run().stats.BlocksCopied, 7) << "statistics come back with the failure";
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
