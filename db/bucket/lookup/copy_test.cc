#include "db/bucket/lookup/copy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "db/block/graph_test_blocks.h"
#include "db/block/retention.h"
#include "db/block/transform/all/all.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/bucket/lookup/lookup_test_util.h"

namespace db::bucket::lookup {
namespace {

using base::context::Background;
using block::BlockRef;
using block::graphtest::PartBlock;
using block::graphtest::TreeBlock;
using block::graphtest::TreeCtor;
using testing::TestBus;

transform::Config ChksumConf() {
  auto c = transform::NewConfig(
      std::vector<bus::config::ConfigPtr>{std::make_shared<transform::chksum::ChksumConfig>()});
  return *c;
}

// The source graph: root -> a -> c, root -> b -> c, and root's inline part -> d, a block whose
// parent gives no constructor.
struct Graph {
  BlockRef root, a, b, c, d;
  int64_t bytes = 0;  // stored bytes of the five blocks
};

struct CopyTest : ::testing::Test {
  TestBus tb;
  TestBus::Buckets& src_b = tb.Add("src");
  TestBus::Buckets& dst_b = tb.Add("dst");
  transform::StepFactorySetPtr sfs = transform::all::BuildFactorySet();

  Cursor Build(std::string bucket, const transform::Config* conf) {
    ObjectRef r;
    r.bucket_id = std::move(bucket);
    auto c = BuildCursor(Background(), tb.Bus(), std::nullopt, sfs, "", &r, conf);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  // Puts blk through the cursor with its references known.
  static BlockRef Put(const Cursor& cur, const block::Block& blk, int64_t* bytes,
                      bool refs_known = true) {
    std::string data = *blk.MarshalVT();
    block::PutOpts opts;
    auto refs = block::ExtractBlockRefs(&blk);
    opts.refs = block::CloneBlockRefs(*refs);
    opts.refs_known = refs_known;
    auto put = cur.PutBlock(Background(), data, &opts);
    EXPECT_TRUE(put) << put.error().Message();
    if (bytes)
      *bytes += cur.GetTransformer() ? (*cur.GetTransformer()->Encode(data)).size() : data.size();
    return put->ref;
  }

  static Graph MakeGraph(Cursor& src, bool d_refs_known = true) {
    Graph g;
    g.d = Put(src, TreeBlock("d"), &g.bytes, d_refs_known);
    TreeBlock c("c");
    g.c = Put(src, c, &g.bytes);
    TreeBlock a("a"), b("b");
    a.rec.a = g.c;
    b.rec.a = g.c;
    g.a = Put(src, a, &g.bytes);
    g.b = Put(src, b, &g.bytes);
    TreeBlock root("root");
    root.rec.a = g.a;
    root.rec.b = g.b;
    root.part = std::make_shared<PartBlock>();
    root.part->rec.ref = g.d;
    g.root = Put(src, root, &g.bytes);
    src.SetRootRef(&g.root);
    return g;
  }
};

TEST_F(CopyTest, CopiesTheGraphAsStoredBytes) {
  transform::Config chk = ChksumConf();
  for (const transform::Config* conf :
       std::initializer_list<const transform::Config*>{nullptr, &chk}) {
    std::string id = conf ? "dst-chk" : "dst-plain";
    TestBus::Buckets& dst_mem = tb.Add(id);
    if (conf) tb.Add("src-chk");
    Cursor src = Build(conf ? "src-chk" : "src", conf);
    Cursor dst = Build(id, nullptr);
    Graph g = MakeGraph(src);

    ObjectCopyResult got =
        CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 4, false, nullptr);
    ASSERT_FALSE(got.err) << got.err.Message();
    ASSERT_TRUE(got.ref);
    EXPECT_EQ(got.ref->bucket_id, id);
    EXPECT_EQ(got.ref->transform_conf.has_value(), conf != nullptr);
    EXPECT_TRUE(block::EqualsRef(got.ref->root_ref.get(), &g.root));

    // c is reached twice and written once.
    EXPECT_EQ(got.stats.BlocksSeen, 5);
    EXPECT_EQ(got.stats.BlocksCopied, 5);
    EXPECT_EQ(got.stats.BlocksWritten, 5);
    EXPECT_EQ(got.stats.BlocksExisting, 0);
    EXPECT_EQ(got.stats.BlocksDeduped, 1);
    EXPECT_EQ(got.stats.SubtreesSkipped, 0);
    EXPECT_EQ(got.stats.DestinationDurableBytes, 0);
    for (const BlockRef* r : {&g.root, &g.a, &g.b, &g.c, &g.d}) {
      auto from = src.GetBucket()->GetStoredBlock(Background(), *r);
      auto to = dst_mem.all->GetStoredBlock(Background(), *r);
      ASSERT_TRUE(to && *to);
      EXPECT_EQ((*to)->Data, (*from)->Data);
      EXPECT_TRUE((*to)->RefsKnown);
      EXPECT_EQ((*to)->Refs.size(), (*from)->Refs.size());
    }
    EXPECT_EQ(dst_mem.all->mem.Len(), 5u);

    // The copy reads back through the destination.
    auto back = dst.FollowRef(Background(), &*got.ref);
    ASSERT_TRUE(back) << back.error().Message();
    auto blk = back->Unmarshal(Background(), TreeCtor());
    ASSERT_TRUE(blk) << blk.error().Message();
    EXPECT_EQ(dynamic_cast<TreeBlock*>(blk->get())->rec.text, "root");
  }
}

TEST_F(CopyTest, SkipsSubtreesTheDestinationHolds) {
  Cursor src = Build("src", nullptr);
  Cursor dst = Build("dst", nullptr);
  Graph g = MakeGraph(src);
  auto a_bytes = src_b.all->GetStoredBlock(Background(), g.a);
  block::PutOpts opts = (*a_bytes)->ToPutOpts(&g.a);
  ASSERT_TRUE(dst_b.all->PutBlock(Background(), (*a_bytes)->Data, &opts));

  ObjectCopyResult got =
      CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 1, true, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.stats.BlocksExisting, 1);
  EXPECT_EQ(got.stats.SubtreesSkipped, 1);
  EXPECT_EQ(got.stats.BlocksWritten, 4);
  // c is reached only through b now.
  EXPECT_EQ(got.stats.BlocksDeduped, 0);
  EXPECT_EQ(got.stats.BlocksSeen, 5);
  EXPECT_EQ(got.stats.LogicalSourceBytes, g.bytes);
}

TEST_F(CopyTest, NothingToCopy) {
  // Equal operation arguments: the reference comes back and nothing is written.
  Cursor src = Build("src", nullptr);
  Cursor same = Build("src", nullptr);
  Graph g = MakeGraph(src);
  size_t held = src_b.all->mem.Len();
  ObjectCopyResult got =
      CopyObjectToBucketWithStats(Background(), same, src, TreeCtor(), 2, false, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.ref);
  EXPECT_TRUE(block::EqualsRef(got.ref->root_ref.get(), &g.root));
  EXPECT_EQ(got.stats.BlocksSeen, 0);
  EXPECT_EQ(src_b.all->mem.Len(), held);

  // An empty root copies nothing.
  Cursor empty = Build("src", nullptr);
  Cursor dst = Build("dst", nullptr);
  got = CopyObjectToBucketWithStats(Background(), dst, empty, TreeCtor(), 2, false, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.ref);
  EXPECT_EQ(got.ref->bucket_id, "dst");
  EXPECT_EQ(dst_b.all->mem.Len(), 0u);
}

TEST_F(CopyTest, UntransformedIntoATransformedBucket) {
  transform::Config chk = ChksumConf();
  Cursor src = Build("src", nullptr);
  Cursor dst = Build("dst", &chk);
  Graph g = MakeGraph(src);
  ObjectCopyResult got =
      CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 4, false, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.ref);
  EXPECT_FALSE(got.ref->transform_conf);
  ASSERT_TRUE(got.ref->transform_conf_ref);
  // The stored empty configuration is written through the destination's transform.
  auto conf_block = dst_b.all->GetStoredBlock(Background(), *got.ref->transform_conf_ref);
  ASSERT_TRUE(conf_block && *conf_block);
  EXPECT_TRUE((*conf_block)->RefsKnown);
  transform::Config empty;
  EXPECT_EQ((*conf_block)->Data,
            *dst.GetTransformer()->Encode(*transform::MarshalTransformConf(&empty)));

  // Following the copy reads its blocks without a transform.
  auto back = dst.FollowRef(Background(), &*got.ref);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->GetTransformer());
  EXPECT_TRUE(back->GetTransformer()->Steps().empty());
  auto blk = back->Unmarshal(Background(), TreeCtor());
  ASSERT_TRUE(blk) << blk.error().Message();
  EXPECT_EQ(dynamic_cast<TreeBlock*>(blk->get())->rec.text, "root");

  // Without a bucket to hold the configuration the copy cannot start.
  Cursor nowhere =
      std::move(*BuildCursor(Background(), tb.Bus(), std::nullopt, sfs, "", nullptr, &chk));
  got = CopyObjectToBucketWithStats(Background(), nowhere, src, TreeCtor(), 4, false, nullptr);
  EXPECT_EQ(got.err, ErrNoConfWrites);
  EXPECT_FALSE(got.ref);
}

TEST_F(CopyTest, SourceFaults) {
  {
    // A missing block fails the copy with its reference named.
    Cursor src = Build("src", nullptr);
    Cursor dst = Build("dst", nullptr);
    Graph g = MakeGraph(src);
    ASSERT_FALSE(src_b.all->RmBlock(Background(), g.c));
    ObjectCopyResult got =
        CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 2, false, nullptr);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(base::errors::Is(got.err, block::ErrNotFound));
    EXPECT_EQ(got.err.Message(), block::MarshalString(&g.c) + ": block not found");
    EXPECT_FALSE(got.ref);
    EXPECT_GT(got.stats.BlocksSeen, 0);

    // A callback of the caller decides instead: missing blocks are passed over.
    got = CopyObjectToBucketWithStats(
        Background(), dst, src, TreeCtor(), 2, false,
        [](WalkObjectBlocksEntry& e) { return std::pair<bool, Error>(true, e.Err); });
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.stats.BlocksSeen, 4);
  }
  {
    // A block without constructor whose stored reference list is unknown.
    tb.Add("src-unknown");
    Cursor src = Build("src-unknown", nullptr);
    Cursor dst = Build("dst", nullptr);
    Graph g = MakeGraph(src, false);
    ObjectCopyResult got =
        CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 2, false, nullptr);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(base::errors::Is(got.err, block::ErrRefsUnknown));
    EXPECT_EQ(got.err.Message(), block::MarshalString(&g.d) + ": block refs unknown");
  }
  {
    // Bytes that do not decode.
    TestBus::Buckets& fresh = tb.Add("src-bad");
    Cursor src = Build("src-bad", nullptr);
    Cursor dst = Build("dst", nullptr);
    auto put = fresh.all->PutBlock(Background(), "\xff\xff", nullptr);
    BlockRef bad = put->ref;
    src.SetRootRef(&bad);
    ObjectCopyResult got =
        CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 2, false, nullptr);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message().rfind("unmarshal block: " + block::MarshalString(&bad) + ": ", 0),
              0u);
  }
}

TEST_F(CopyTest, LargeBlocksBypassTheWriteBuffer) {
  // The stored record is tag, four length bytes and the text.
  for (size_t size : {kCopyMaxBufferedBlock, kCopyMaxBufferedBlock + 1}) {
    std::string id = "dst-" + std::to_string(size);
    TestBus::Buckets& dst_mem = tb.Add(id);
    Cursor src = Build("src", nullptr);
    Cursor dst = Build(id, nullptr);
    TreeBlock big(std::string(size - 5, 'x'));
    ASSERT_EQ(big.MarshalVT()->size(), size);
    BlockRef big_ref = Put(src, big, nullptr);
    BlockRef small_ref = Put(src, TreeBlock("small"), nullptr);
    TreeBlock root("root");
    root.rec.a = big_ref;
    root.rec.b = small_ref;
    BlockRef root_ref = Put(src, root, nullptr);
    src.SetRootRef(&root_ref);

    // With one job at a time the big block is handed over before small is visited.
    std::optional<bool> big_written;
    auto cb = [&](WalkObjectBlocksEntry& e) {
      if (block::EqualsRef(&e.Ref, &small_ref)) {
        big_written = *dst_mem.all->GetBlockExists(Background(), big_ref);
      }
      return std::pair<bool, Error>(true, e.Err);
    };
    ObjectCopyResult got =
        CopyObjectToBucketWithStats(Background(), dst, src, TreeCtor(), 1, false, cb);
    ASSERT_FALSE(got.err) << got.err.Message();
    ASSERT_TRUE(big_written);
    EXPECT_EQ(*big_written, size > kCopyMaxBufferedBlock) << size;
    EXPECT_TRUE(*dst_mem.all->GetBlockExists(Background(), big_ref));
  }
}

// A volume's bucket that retains roots: every put holds the block directly, and RmBlock (recorded
// here) drops that hold.
class RetainingBucket final : public testing::MemBucket, public block::RootRetainer {
 public:
  using MemBucket::MemBucket;
  Error RmBlock(const Context&, const BlockRef& ref) override {
    std::lock_guard lk(mu_);
    dropped.insert(block::MarshalString(&ref));
    return nullptr;
  }
  bool SupportsRootRetention() override { return true; }
  bool KeepsHoldCounts() override { return true; }
  Error MarkRootsComplete(const Context&, std::span<const BlockRef>) override { return nullptr; }
  Result<block::Stage> OpenStage(const Context&) override {
    return block::Stage{shared_from_this(), [] {}};
  }
  Result<block::ReleaseFunc> PinRoot(const Context&, const BlockRef&) override {
    return block::ReleaseFunc([] {});
  }
  Error ReleaseRoots(const Context&, std::span<const BlockRef>) override { return nullptr; }
  Result<std::vector<bool>> RootsComplete(const Context&, std::span<const BlockRef> refs) override {
    return std::vector<bool>(refs.size(), false);
  }
  Error SetRetainedRoots(const Context&, std::span<const block::PutBatchEntry>,
                         std::span<const block::NamedRoot>) override {
    return nullptr;
  }

  std::set<std::string> dropped;

 private:
  std::mutex mu_;
};

TEST_F(CopyTest, OnlyTheRootKeepsItsDirectHold) {
  auto vol = std::make_shared<RetainingBucket>(bucket::testing::TestConfig("held"));
  tb.Add("held", nullptr, vol);
  Cursor src = Build("src", nullptr);
  ObjectRef in_volume;
  in_volume.bucket_id = "held";
  auto dst = BuildCursor(Background(), tb.Bus(), std::nullopt, sfs, "v1", &in_volume, nullptr);
  ASSERT_TRUE(dst) << dst.error().Message();
  Graph g = MakeGraph(src);

  ObjectCopyResult got =
      CopyObjectToBucketWithStats(Background(), *dst, src, TreeCtor(), 4, false, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(vol->mem.Len(), 5u);
  std::set<std::string> want;
  for (const BlockRef* r : {&g.a, &g.b, &g.c, &g.d}) want.insert(block::MarshalString(r));
  EXPECT_EQ(vol->dropped, want);
}

TEST(WalkObjectBlocks, VisitsChildrenByFieldID) {
  auto store = std::make_shared<block::MemStore>();
  auto put = [&](const TreeBlock& t) {
    return store->PutBlock(Background(), *t.MarshalVT(), nullptr)->ref;
  };
  TreeBlock leaf("leaf");
  BlockRef leaf_ref = put(leaf);
  TreeBlock root("root");
  root.rec.c = leaf_ref;                      // field 4
  root.part = std::make_shared<PartBlock>();  // field 5
  root.rec.a = leaf_ref;                      // field 2
  BlockRef root_ref = put(root);

  std::mutex mu;
  std::vector<std::tuple<int, uint32_t, bool>> seen;
  auto cb = [&](WalkObjectBlocksEntry& e) {
    std::lock_guard lk(mu);
    seen.emplace_back(e.Depth, e.RefID, e.IsSubBlock);
    return std::pair<bool, Error>(true, e.Err);
  };
  WalkObjectBlocksEntry entry;
  entry.Ref = root_ref;
  entry.Ctor = TreeCtor();
  ASSERT_FALSE(WalkObjectBlocks(Background(), &entry, cb, store, nullptr, 1, false));
  using V = std::tuple<int, uint32_t, bool>;
  EXPECT_EQ(seen, (std::vector<V>{V{0, 0, false}, V{1, 2, false}, V{1, 4, false}, V{1, 5, true}}));
  EXPECT_FALSE(WalkObjectBlocks(Background(), nullptr, cb, store, nullptr, 1, false));

  // The first error ends the walk and is returned.
  Error stop = base::errors::New("stop");
  entry = WalkObjectBlocksEntry();
  entry.Ref = root_ref;
  entry.Ctor = TreeCtor();
  EXPECT_EQ(WalkObjectBlocks(
                Background(), &entry,
                [&](WalkObjectBlocksEntry& e) {
                  return std::pair<bool, Error>(true, e.Depth > 0 ? stop : nullptr);
                },
                store, nullptr, 0, false),
            stop);

  // An ended context ends it too.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  entry = WalkObjectBlocksEntry();
  entry.Ref = root_ref;
  EXPECT_EQ(WalkObjectBlocks(ctx, &entry, cb, store, nullptr, 1, false), base::context::Canceled());
}

TEST(CopyWorkerTrace, Flag) {
  EXPECT_FALSE(CopyWorkerTraceEnabled(Background()));
  EXPECT_TRUE(CopyWorkerTraceEnabled(WithCopyWorkerTrace(Background(), true)));
  EXPECT_FALSE(CopyWorkerTraceEnabled(WithCopyWorkerTrace(Background(), false)));
}

}  // namespace
}  // namespace db::bucket::lookup
