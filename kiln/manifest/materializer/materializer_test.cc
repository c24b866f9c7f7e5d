#include "kiln/manifest/materializer/materializer.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/block/blockref.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/server.h"

namespace kiln::manifest::materializer {
namespace {

using base::context::Background;
using db::block::BlockRef;
using db::bucket::ObjectRef;

BlockRef Ref(std::string_view data) { return *db::block::BuildBlockRef(data, nullptr); }

ObjectRef Root(std::string_view data) {
  ObjectRef r;
  r.root_ref = Ref(data);
  return r;
}

CopyStats Stats(int64_t seen) {
  CopyStats s;
  s.blocks_seen = seen;
  s.logical_source_bytes = seen * 10;
  return s;
}

TEST(Materializer, EmptyRecordsEncodeToNothing) {
  EXPECT_EQ(MaterializeManifestRequest().MarshalVT(), "");
  EXPECT_EQ(CopyStats().MarshalVT(), "");
  EXPECT_EQ(std::string(VRPCMaterializerServiceID), "kiln.manifest.materializer.Materializer");
}

TEST(Materializer, RequestCarriesTheSourceInlineAndTheVolumeAlias) {
  ObjectRef src = Root("manifest");
  src.transform_conf_ref = Ref("conf");
  db::block::transform::StepConfig s2, lz4;
  s2.id = "mirel/transform/s2";
  lz4.id = "mirel/transform/lz4";
  db::block::transform::Config src_conf, dst_conf;
  src_conf.steps.push_back(s2);
  dst_conf.steps.push_back(lz4);
  db::bucket::BucketOpArgs dest;
  dest.bucket_id = "dst";
  dest.volume_id = "vol-1";

  RequestParts parts{&src, "src-bucket", &src_conf, &dest, &dst_conf, 2, "r123"};
  auto req = BuildRequest(parts);
  ASSERT_TRUE(req.source);
  EXPECT_EQ(req.source->bucket_id, "src-bucket");
  EXPECT_FALSE(req.source->transform_conf_ref);
  ASSERT_TRUE(req.source->transform_conf);
  EXPECT_EQ(*req.source->transform_conf, src_conf);
  EXPECT_EQ(*req.source->root_ref, *src.root_ref);
  EXPECT_EQ(req.destination->bucket_id, "dst");
  EXPECT_EQ(req.destination->volume_id, "plugin-host");
  EXPECT_EQ(*req.destination_transform_conf, dst_conf);
  EXPECT_EQ(req.concurrency, 2u);
  EXPECT_EQ(req.source_service_id, "plugin-host/r123");

  src.bucket_id = "own";
  EXPECT_EQ(BuildRequest(parts).source->bucket_id, "own");
}

// Sends the scripted replies, then ends with the scripted error.
class ScriptedServer final : public VRPCMaterializerServer {
 public:
  std::vector<MaterializeManifestResponse> replies;
  Error end;
  MaterializeManifestRequest got;
  Error MaterializeManifest(
      const MaterializeManifestRequest& in,
      const std::shared_ptr<VRPCMaterializer_MaterializeManifestStream>& strm) override {
    got = in;
    for (const auto& r : replies) {
      if (Error err = strm->Send(r)) return err;
    }
    return end;
  }
};

MaterializeManifestResponse Reply(std::optional<CopyStats> stats, std::optional<ObjectRef> copied) {
  MaterializeManifestResponse r;
  if (stats) r.stats = *stats;
  if (copied) r.copied_ref = *copied;
  return r;
}

TEST(Materializer, RepliesAreJudgedAgainstTheSourceRoot) {
  ObjectRef empty_hash;
  empty_hash.root_ref.emplace().hash.emplace().hash_type = net::hash::HashType_SHA256;
  BlockRef source_root = Ref("manifest");
  std::string other_text = db::block::MarshalString(&*Root("other").root_ref);
  std::string source_text = db::block::MarshalString(&source_root);
  struct Case {
    const char* name;
    std::vector<MaterializeManifestResponse> replies;
    Error end;
    bool cancelled;
    int64_t seen;
    std::string err;
  } cases[] = {
      {"last stats kept, empty reply keeps them",
       {Reply(Stats(1), std::nullopt), Reply(Stats(3), std::nullopt), Reply(std::nullopt, std::nullopt),
        Reply(std::nullopt, Root("manifest"))},
       nullptr, false, 3, ""},
      {"second copied root wins",
       {Reply(std::nullopt, Root("other")), Reply(std::nullopt, Root("manifest"))}, nullptr, false, 0,
       ""},
      {"no copied root", {Reply(Stats(2), std::nullopt)}, nullptr, false, 2,
       "materializer stream ended without a copied root"},
      {"empty root hash", {Reply(std::nullopt, empty_hash)}, nullptr, false, 0,
       "materializer copied root has an empty root block ref"},
      {"no root at all", {Reply(std::nullopt, ObjectRef{})}, nullptr, false, 0,
       "materializer copied root has an empty root block ref"},
      {"different root", {Reply(std::nullopt, Root("other"))}, nullptr, false, 0,
       "materializer copied root " + other_text + " does not match source root " + source_text},
      {"server failure", {Reply(Stats(5), Root("manifest"))}, base::errors::New("disk full"),
       false, 5, "receive materialize manifest response: "},
      {"clean end after the context ended", {Reply(std::nullopt, Root("manifest"))}, nullptr, true,
       0, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto impl = std::make_shared<ScriptedServer>();
    impl->replies = c.replies;
    impl->end = c.end;
    auto mux = rpc::vrpc::NewMux();
    ASSERT_FALSE(VRPCRegisterMaterializer(*mux, impl));
    auto cc = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
    // An empty service id names the service's own id.
    auto client = NewVRPCMaterializerClientWithServiceID(cc, "");
    MaterializeManifestRequest req;
    req.concurrency = 7;
    auto strm = client->MaterializeManifest(Background(), req);
    ASSERT_TRUE(strm) << strm.error().Message();
    auto [ctx, cancel] = base::context::WithCancel(Background());
    if (c.cancelled) cancel();
    Outcome out = ReadReplies(ctx, **strm, &source_root);
    (*strm)->Close();
    cancel();
    EXPECT_EQ(impl->got.concurrency, 7u);
    EXPECT_EQ(out.stats.blocks_seen, c.seen);
    EXPECT_EQ(out.stats.logical_source_bytes, c.seen * 10);
    if (c.err.empty()) {
      ASSERT_TRUE(out.copied) << out.copied.error().Message();
      EXPECT_EQ(*out.copied->root_ref, source_root);
      continue;
    }
    ASSERT_FALSE(out.copied);
    std::string text = out.copied.error().Message();
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.err)) << text;
      EXPECT_TRUE(text.ends_with("disk full")) << text;
    } else {
      EXPECT_EQ(text, c.err);
    }
  }
}

}  // namespace
}  // namespace kiln::manifest::materializer
