// The commit's stores, logs and pools.
#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/graph_test_blocks.h"
#include "db/block/memstore.h"
#include "db/block/store_test_util.h"
#include "db/block/writecount.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using graphtest::TreeBlock;
using graphtest::TreeCtor;
using storetest::LogStore;

using graphtest::TreeAt;

// A root with three children.
void Build(const Cursor& root) {
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  for (uint32_t id = 2; id <= 4; ++id) {
    root.FollowRef(id, nullptr)
        .SetBlock(std::make_shared<TreeBlock>("child" + std::to_string(id)), true);
  }
}

TEST(Commit, WriteBufferKeepsTheBlocks) {
  auto ctx = Background();
  auto store = std::make_shared<MemStore>();
  auto buf = NewBufferedStoreWithSettings(ctx, store, nullptr);
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  tx->SetWriteBuffer(buf);
  Build(root);
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(buf->PendingShape().pending, 4);
  EXPECT_EQ(store->Len(), 0u);
}

TEST(Commit, StagedStores) {
  auto ctx = Background();
  {
    // Over the transaction's own store: it is the write store and drained at the end.
    auto store = std::make_shared<LogStore>();
    auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
    auto staged = tx->StageWrites(ctx, store);
    EXPECT_EQ(tx->StageWrites(ctx, store), staged);
    ASSERT_TRUE(staged->PutBlock(ctx, "chunk", nullptr));
    Build(root);
    auto res = tx->Write(ctx, false);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(store->mem.Len(), 5u);
    EXPECT_EQ(tx->GetStagedStore(), nullptr);
    auto batches = store->Batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 5u);
  }
  {
    // Over another store: drained before the commit writes, then let go.
    auto store = std::make_shared<MemStore>();
    auto other = std::make_shared<MemStore>();
    auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(tx->StageWrites(ctx, other)->PutBlock(ctx, "chunk", nullptr));
    Build(root);
    ASSERT_FALSE(tx->Write(ctx, false).err);
    EXPECT_EQ(other->Len(), 1u);
    EXPECT_EQ(store->Len(), 4u);
    EXPECT_EQ(tx->GetStagedStore(), nullptr);
    // Discarded staged writes are never written.
    ASSERT_TRUE(tx->StageWrites(ctx, other)->PutBlock(ctx, "dropped", nullptr));
    tx->DiscardStagedWrites();
    root.MarkDirty();
    ASSERT_FALSE(tx->Write(ctx, false).err);
    EXPECT_EQ(other->Len(), 1u);
  }
}

TEST(Commit, ReplacementLogSkipsUnchangedBlocksAndRecordsChanges) {
  auto ctx = Background();
  auto store = std::make_shared<LogStore>();
  RefPtr first;
  {
    auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
    Build(root);
    auto res = tx->Write(ctx, false);
    ASSERT_FALSE(res.err);
    first = res.ref;
  }
  auto log = std::make_shared<ReplacementLog>(first.get());
  auto [tx, root] = NewTransaction(store, nullptr, first, nullptr);
  tx->RecordReplacements(log);
  auto rb = TreeAt(ctx, root);
  Cursor child = root.FollowRef(2, Clone(rb->rec.a.get()));
  auto cb = TreeAt(ctx, child);
  // Edited and set back: nothing new is written.
  child.SetBlock(std::make_shared<TreeBlock>("edited"), true);
  child.SetBlock(std::make_shared<TreeBlock>(cb->rec.text), true);
  store->TakeLog();
  auto same = tx->Write(ctx, false);
  ASSERT_FALSE(same.err) << same.err.Message();
  EXPECT_TRUE(EqualsRef(same.ref.get(), first.get()));
  for (const auto& line : store->TakeLog()) EXPECT_EQ(line.rfind("batch", 0), std::string::npos);
  auto unchanged = log->Take(same.ref.get());
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->replaced.empty() && unchanged->created.empty());

  // A real change replaces the child and the root.
  child.SetBlock(std::make_shared<TreeBlock>("changed"), true);
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err);
  auto step = log->Take(res.ref.get());
  ASSERT_TRUE(step);
  Replacements r = step->Net(nullptr);
  EXPECT_EQ(r.Replaced.size(), 2u);
  EXPECT_TRUE(r.Removed.empty());
  EXPECT_EQ(r.Held.size(), 2u);  // the two untouched children
}

TEST(Commit, FirstWorkerErrorWinsAndEveryWorkerFinishes) {
  auto ctx = Background();
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  Build(root);
  Error a = errors::New("hook a"), b = errors::New("hook b");
  root.GetExistingRef(2).SetPreWriteHook([a](Object&) { return a; });
  root.GetExistingRef(3).SetPreWriteHook([b](Object&) { return b; });
  auto res = tx->Write(ctx, false);
  EXPECT_TRUE(res.err == a || res.err == b) << res.err.Message();
  EXPECT_EQ(res.ref, nullptr);
  EXPECT_TRUE(res.cursor);
  // The failed nodes stay dirty. Whether node 4 was written before the first error stopped the
  // workers depends on how they were scheduled, so it is not checked.
  EXPECT_TRUE(root.GetExistingRef(2).IsDirty());
  EXPECT_TRUE(root.GetExistingRef(3).IsDirty());

  auto [cctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto [tx2, root2] = NewTransaction(store, nullptr, nullptr, nullptr);
  Build(root2);
  auto canceled = tx2->Write(cctx, false);
  EXPECT_TRUE(canceled.err == base::context::Canceled()) << canceled.err.Message();
}

TEST(Commit, WritesAreCounted) {
  auto counter = std::make_shared<WriteCounter>();
  auto ctx = WithWriteCounter(Background(), counter);
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  Build(root);
  ASSERT_FALSE(tx->Write(ctx, false).err);
  EXPECT_EQ(counter->count.load(), 4u);
  EXPECT_GT(counter->bytes.load(), 0u);
}

TEST(Commit, SmallWriteStoreDrainsWhileEncoding) {
  auto ctx = Background();
  auto store = std::make_shared<LogStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  BufferedStoreSettings small;
  small.MaxPendingEntries = 2;
  tx->SetBufferedStoreSettings(&small);
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  for (uint32_t id = 2; id <= 4; ++id) {
    Cursor c = root.FollowRef(id, nullptr);
    for (int depth = 0; depth < 20; ++depth) {
      c.SetBlock(std::make_shared<TreeBlock>(std::to_string(id) + "/" + std::to_string(depth)),
                 true);
      c = c.FollowRef(2, nullptr);
    }
  }
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(store->mem.Len(), 61u);
  for (const auto& b : store->Batches()) EXPECT_LE(b.size(), 2u);
}

TEST(MemStore, BatchPutsAreChecked) {
  auto ctx = Background();
  MemStore store;
  std::vector<PutBatchEntry> entries(2);
  entries[0].Ref = *BuildBlockRef("a", nullptr);
  entries[0].Data = "a";
  entries[0].RefsKnown = true;
  entries[0].Refs.push_back(*BuildBlockRef("child", nullptr));
  entries[1].Ref = *BuildBlockRef("b", nullptr);
  entries[1].Data = "not b";
  auto res = store.PutBlockBatch(ctx, entries);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error() == ErrBlockRefMismatch);
  auto got = store.GetStoredBlock(ctx, entries[0].Ref);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Refs.size(), 1u);
  entries.resize(1);
  auto again = store.PutBlockBatch(ctx, entries);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<bool>{true});
  entries[0].Data.clear();
  EXPECT_TRUE(store.PutBlockBatch(ctx, entries).error() == ErrNilBlockData);
}

TEST(Commit, WideGraphInPools) {
  auto ctx = Background();
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  // Chains under the three fields, so workers wait for each other across the pool.
  for (uint32_t id = 2; id <= 4; ++id) {
    Cursor c = root.FollowRef(id, nullptr);
    for (int depth = 0; depth < 200; ++depth) {
      c.SetBlock(std::make_shared<TreeBlock>(std::to_string(id) + "/" + std::to_string(depth)),
                 true);
      c = c.FollowRef(2 + depth % 3, nullptr);
    }
    c.SetBlock(std::make_shared<TreeBlock>("leaf"), true);
  }
  auto res = tx->Write(ctx, true);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(store->Len(), 1u + 3 * 200 + 1);  // the three leaves are one block
  auto [back, broot] = NewTransaction(store, nullptr, res.ref, nullptr);
  Cursor c = broot;
  auto rb = TreeAt(ctx, c);
  c = c.FollowRef(3, Clone(rb->rec.b.get()));
  for (int depth = 0; depth < 200; ++depth) {
    auto b = TreeAt(ctx, c);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rec.text, "3/" + std::to_string(depth));
    uint32_t id = 2 + depth % 3;
    const BlockRef* next = id == 2 ? b->rec.a.get() : id == 3 ? b->rec.b.get() : b->rec.c.get();
    c = c.FollowRef(id, Clone(next));
  }
  EXPECT_EQ(TreeAt(ctx, c)->rec.text, "leaf");
}

// Blocks whose inline parts are built afresh on every call, one part inside another: the commit's
// walk over them must keep each part alive until it has looked inside it.
class FreshInner final : public RecordBlock<graphtest::Part>,
                         public SubBlock,
                         public BlockWithSubBlocks {
 public:
  Error ApplySubBlock(uint32_t, SubBlockPtr) override { return nullptr; }
  SubBlockCtor GetSubBlockCtor(uint32_t) override { return nullptr; }
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override {
    return {{1, std::make_shared<graphtest::PartBlock>()}};
  }
};

class FreshOuter final : public RecordBlock<graphtest::TreeNode>, public BlockWithSubBlocks {
 public:
  Error ApplySubBlock(uint32_t, SubBlockPtr) override { return nullptr; }
  SubBlockCtor GetSubBlockCtor(uint32_t) override { return nullptr; }
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override {
    return {{5, std::make_shared<FreshInner>()}};
  }
};

TEST(Commit, PartsBuiltOnEveryCallAreHeldWhileWalked) {
  auto ctx = Background();
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  auto outer = std::make_shared<FreshOuter>();
  outer->rec.text = "outer";
  root.SetBlock(outer, true);
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(store->Len(), 1u);
}

}  // namespace
}  // namespace db::block
