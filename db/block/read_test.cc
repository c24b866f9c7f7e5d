// Reads at cursors through the decoded-block cache, and the read cursor.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/block/graph_test_blocks.h"
#include "db/block/memstore.h"
#include "db/block/typed.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using graphtest::TreeNode;

// A tree node whose fields 2 to 4 refer to children, cacheable under one type key.
class CachedNode : public RecordBlock<TreeNode>,
                   public BlockWithRefs,
                   public DecodedBlockCacheable {
 public:
  CachedNode() = default;
  explicit CachedNode(std::string text) { rec.text = std::move(text); }
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override {
    if (auto* f = Field(id)) *f = ref ? proto::runtime::Owned<BlockRef>(CloneRef(*ref)) : nullptr;
    return nullptr;
  }
  Ctor GetBlockRefCtor(uint32_t id) override {
    if (!Field(id)) return nullptr;
    return [] { return std::make_shared<CachedNode>(); };
  }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override {
    return std::map<uint32_t, const BlockRef*>{
        {2, rec.a.get()}, {3, rec.b.get()}, {4, rec.c.get()}};
  }
  std::string_view DecodedBlockCacheTypeKey() const override { return "db/block.CachedNode"; }

 protected:
  BlockPtr CloneSelf() const override;

 private:
  proto::runtime::Owned<BlockRef>* Field(uint32_t id) { return graphtest::TreeField(rec, id); }
};

template <class T>
BlockPtr CloneNodeAs(const TreeNode& rec) {
  auto c = std::make_shared<T>();
  c->rec = rec;
  return c;
}

BlockPtr CachedNode::CloneSelf() const { return CloneNodeAs<CachedNode>(rec); }

// Handed to every reader without a copy.
class SharedNode final : public CachedNode, public DecodedBlockShareable {
 public:
  using CachedNode::CachedNode;
  std::string_view DecodedBlockCacheTypeKey() const override { return "db/block.SharedNode"; }

 protected:
  BlockPtr CloneSelf() const override { return CloneNodeAs<SharedNode>(rec); }
};

// Shared only with readers of read-only transactions.
class ReaderNode final : public CachedNode, public DecodedBlockReadShareable {
 public:
  using CachedNode::CachedNode;
  std::string_view DecodedBlockCacheTypeKey() const override { return "db/block.ReaderNode"; }

 protected:
  BlockPtr CloneSelf() const override { return CloneNodeAs<ReaderNode>(rec); }
};

// Cacheable but not cloneable.
class FixedNode final : public Block, public DecodedBlockCacheable {
 public:
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  std::string_view DecodedBlockCacheTypeKey() const override { return "db/block.FixedNode"; }
  TreeNode rec;
};

template <class T>
Ctor CtorOf() {
  return [] { return std::make_shared<T>(); };
}

// A memory store whose reads are marked durable (or staged), counting its reads.
class MarkingStore final : public graphtest::MemForwardingStore {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    gets++;
    if (on_get) on_get(ctx);
    if (durable) MarkDurableRead(ctx, ref, DurableReadGeneration());
    if (staged) MarkStagedRead(ctx);
    if (keep) SetReadMarkKeep(ctx, keep);
    return mem.GetBlock(ctx, ref);
  }

  std::atomic<int> gets{0};
  bool durable = true;
  bool staged = false;
  std::function<void(const Context&)> on_get;
  KeepFunc keep;
};

// Commits root -> (2) mid -> (3) leaf of node type T and returns the root ref.
template <class T>
RefPtr CommitChain(StorePtr store) {
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<T>("root"), true);
  Cursor mid = root.FollowRef(2, nullptr);
  mid.SetBlock(std::make_shared<T>("mid"), true);
  mid.FollowRef(3, nullptr).SetBlock(std::make_shared<T>("leaf"), true);
  auto res = tx->Write(Background(), false);
  EXPECT_FALSE(res.err) << res.err.Message();
  return res.ref;
}

// A read-only transaction at root over store with cache.
Cursor ReadOnlyAt(StorePtr store, RefPtr root, DecodedBlockCachePtr cache) {
  auto [tx, c] = NewTransaction(std::move(store), nullptr, std::move(root), nullptr);
  tx->SetReadOnly();
  tx->SetDecodedBlockCache(std::move(cache));
  return c;
}

// The texts along root -> mid -> leaf.
std::vector<std::string> ReadChain(const Context& ctx, const Cursor& root, const Ctor& ctor) {
  std::vector<std::string> out;
  Cursor c = root;
  for (uint32_t id : {2u, 3u, 0u}) {
    auto b = c.Unmarshal(ctx, ctor);
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) return out;
    auto* n = dynamic_cast<CachedNode*>(b->get());
    if (!n) {
      out.push_back("?");
      return out;
    }
    out.push_back(n->rec.text);
    if (id == 0) break;
    c = c.FollowRef(id, Clone(id == 2 ? n->rec.a.get() : n->rec.b.get()));
  }
  return out;
}

const std::vector<std::string> kChain = {"root", "mid", "leaf"};

TEST(DecodedBlockCache, SharesDecodesBetweenTransactions) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  RefPtr cached = CommitChain<CachedNode>(store);
  RefPtr shared = CommitChain<SharedNode>(store);
  auto cache = NewDecodedBlockCache();

  auto [cctx, counter] = WithReadCounter(ctx);
  EXPECT_EQ(ReadChain(cctx, ReadOnlyAt(store, cached, cache), CtorOf<CachedNode>()), kChain);
  EXPECT_EQ(store->gets, 3);
  auto s1 = counter->Snapshot();
  EXPECT_EQ(s1.BlockReadCount, 3u);
  EXPECT_EQ(s1.DecodedBlockCacheMissCount, 3u);
  EXPECT_EQ(s1.DecodedBlockStoreAcceptedCount, 3u);

  // A second transaction reads nothing from the store; a plain type gets a clone each time.
  Cursor again = ReadOnlyAt(store, cached, cache);
  EXPECT_EQ(ReadChain(cctx, again, CtorOf<CachedNode>()), kChain);
  EXPECT_EQ(store->gets, 3);
  auto s2 = counter->Snapshot();
  EXPECT_EQ(s2.DecodedBlockCacheHitCount, 3u);
  EXPECT_EQ(s2.DecodedBlockCloneCount, 3u);
  Cursor third = ReadOnlyAt(store, cached, cache);
  EXPECT_NE(third.Unmarshal(ctx, CtorOf<CachedNode>())->get(),
            again.Unmarshal(ctx, CtorOf<CachedNode>())->get());

  // A shareable type is handed out as the very cached object.
  Cursor w1 = ReadOnlyAt(store, shared, cache);
  auto [wtx, w2] = NewTransaction(store, nullptr, shared, nullptr);
  wtx->SetDecodedBlockCache(cache);
  auto a = w1.Unmarshal(ctx, CtorOf<SharedNode>());
  auto b = w2.Unmarshal(ctx, CtorOf<SharedNode>());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  // A writable transaction that changes it works on its own copy: the cached object stays.
  auto* cached_root = dynamic_cast<SharedNode*>(a->get());
  std::string mid_before = cached_root->rec.a->hash->hash;
  Cursor part = w2.FollowRef(2, Clone(cached_root->rec.a.get()));
  part.SetBlock(std::make_shared<SharedNode>("new mid"), true);
  auto res = wtx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(cached_root->rec.a->hash->hash, mid_before);
  auto fresh = ReadOnlyAt(store, res.ref, cache).Unmarshal(ctx, CtorOf<SharedNode>());
  ASSERT_TRUE(fresh);
  EXPECT_NE(dynamic_cast<SharedNode*>(fresh->get())->rec.a->hash->hash, mid_before);

  // Shared with readers only: a writable transaction gets a clone.
  RefPtr reader = CommitChain<ReaderNode>(store);
  auto r1 = ReadOnlyAt(store, reader, cache).Unmarshal(ctx, CtorOf<ReaderNode>());
  auto r2 = ReadOnlyAt(store, reader, cache).Unmarshal(ctx, CtorOf<ReaderNode>());
  auto [rwtx, rw] = NewTransaction(store, nullptr, reader, nullptr);
  rwtx->SetDecodedBlockCache(cache);
  auto r3 = rw.Unmarshal(ctx, CtorOf<ReaderNode>());
  EXPECT_EQ(r1->get(), r2->get());
  EXPECT_NE(r1->get(), r3->get());
}

TEST(DecodedBlockCache, AdmitsOnlyDurableUnstagedReads) {
  auto ctx = Background();
  struct Case {
    const char* name;
    bool durable, staged, in_pool;
  } cases[] = {
      {"durable", true, false, true},
      {"not durable", false, false, false},
      {"durable but staged", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MarkingStore>();
    store->durable = c.durable;
    store->staged = c.staged;
    RefPtr root = CommitChain<CachedNode>(store);
    auto cache = NewDecodedBlockCache();
    Context op = WithReadOperationStore(ctx, store);
    EXPECT_EQ(ReadChain(op, ReadOnlyAt(nullptr, root, cache), CtorOf<CachedNode>()), kChain);
    EXPECT_EQ(store->gets, 3);
    // The front cache of the same read operation serves every case.
    EXPECT_EQ(ReadChain(op, ReadOnlyAt(nullptr, root, cache), CtorOf<CachedNode>()), kChain);
    EXPECT_EQ(store->gets, 3);
    // Another read operation finds only what the pool took.
    Context op2 = WithReadOperationStore(ctx, store);
    EXPECT_EQ(ReadChain(op2, ReadOnlyAt(nullptr, root, cache), CtorOf<CachedNode>()), kChain);
    EXPECT_EQ(store->gets, c.in_pool ? 3 : 6);
    int resident = 0;
    cache->Resident([&](const DecodedBlockResident&) {
      resident++;
      return true;
    });
    EXPECT_EQ(resident, c.in_pool ? 3 : 0);
  }
}

TEST(DecodedBlockCache, InvalidationDuringARead) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  RefPtr root = CommitChain<CachedNode>(store);
  DecodedBlockCachePtr cache;
  struct Case {
    const char* name;
    std::function<void(const Context&)> during;
  } cases[] = {
      {"ref", [&](const Context& c) { cache->InvalidateRef(c, root.get()); }},
      {"all", [&](const Context& c) { cache->InvalidateAll(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache = NewDecodedBlockCache();
    store->gets = 0;
    store->on_get = c.during;
    Context op = WithReadOperationStore(ctx, store);
    ASSERT_TRUE(ReadOnlyAt(nullptr, root, cache).Unmarshal(op, CtorOf<CachedNode>()));
    store->on_get = nullptr;
    // Neither level kept the decode.
    ASSERT_TRUE(ReadOnlyAt(nullptr, root, cache).Unmarshal(op, CtorOf<CachedNode>()));
    EXPECT_EQ(store->gets, 2);
  }
  // Without an invalidation the next read is served from the cache.
  Context op = WithReadOperationStore(ctx, store);
  ASSERT_TRUE(ReadOnlyAt(nullptr, root, cache).Unmarshal(op, CtorOf<CachedNode>()));
  EXPECT_EQ(store->gets, 2);
}

TEST(DecodedBlockCache, ScopesRemovalsAndStaleEntries) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  RefPtr root = CommitChain<CachedNode>(store);
  auto a = NewDecodedBlockCache(), b = NewDecodedBlockCache();
  auto read = [&](const DecodedBlockCachePtr& c) {
    int before = store->gets;
    EXPECT_TRUE(ReadOnlyAt(store, root, c).Unmarshal(ctx, CtorOf<CachedNode>()));
    return store->gets - before;
  };
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(read(b), 1);
  a->InvalidateRef(ctx, root.get());
  EXPECT_EQ(read(b), 0);  // the other scope's entry stays valid
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(read(a), 0);
  InvalidateRemovedBlock(*root);  // a removal reaches every scope
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(read(b), 1);

  // A closed scope finds nothing and stores nothing; closing twice is harmless.
  a->Close();
  a->Close();
  EXPECT_EQ(read(a), 1);
  EXPECT_EQ(read(a), 1);
  EXPECT_FALSE(a->enabled());
}

TEST(DecodedBlockCache, WhatCannotBeCached) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();

  // A transformer without a cache key: nothing is cached, every read counts as uncacheable.
  class PlainTransformer final : public Transformer {
   public:
    Result<std::string> DecodeBlock(std::string_view s) override { return std::string(s); }
    Result<std::string> EncodeBlock(std::string_view s) override { return std::string(s); }
  };
  auto [wtx, w] = NewTransaction(store, std::make_shared<PlainTransformer>(), nullptr, nullptr);
  w.SetBlock(std::make_shared<CachedNode>("x"), true);
  RefPtr root = wtx->Write(ctx, false).ref;
  auto cache = NewDecodedBlockCache();
  auto [cctx, counter] = WithReadCounter(ctx);
  for (int i = 0; i < 2; i++) {
    auto [tx, c] = NewTransaction(store, std::make_shared<PlainTransformer>(), root, nullptr);
    tx->SetDecodedBlockCache(cache);
    ASSERT_TRUE(c.Unmarshal(cctx, CtorOf<CachedNode>()));
  }
  EXPECT_EQ(counter->Snapshot().DecodedBlockUncacheableCount, 2u);
  EXPECT_EQ(store->gets, 2);

  // A type that cannot be cloned is decoded again on every read.
  store->gets = 0;
  RefPtr plain = CommitChain<CachedNode>(store);
  auto [c2ctx, c2] = WithReadCounter(ctx);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ReadOnlyAt(store, plain, cache).Unmarshal(c2ctx, CtorOf<FixedNode>()));
  }
  EXPECT_EQ(store->gets, 2);
  EXPECT_EQ(c2->Snapshot().DecodedBlockUncloneableCount, 2u);

  // Too large for a shard: refused by the pool, kept by the front cache.
  DecodedBlockPool small({1000, false});
  auto tiny = std::make_shared<DecodedBlockCache>(&small, false);
  auto [big_tx, big] = NewTransaction(store, nullptr, nullptr, nullptr);
  big.SetBlock(std::make_shared<CachedNode>(std::string(2000, 'b')), true);
  RefPtr big_ref = big_tx->Write(ctx, false).ref;
  store->gets = 0;
  auto [c3ctx, c3] = WithReadCounter(WithReadOperationStore(ctx, store));
  ASSERT_TRUE(ReadOnlyAt(nullptr, big_ref, tiny).Unmarshal(c3ctx, CtorOf<CachedNode>()));
  ASSERT_TRUE(ReadOnlyAt(nullptr, big_ref, tiny).Unmarshal(c3ctx, CtorOf<CachedNode>()));
  EXPECT_EQ(store->gets, 1);
  EXPECT_EQ(c3->Snapshot().DecodedBlockStoreRejectedCount, 1u);
  EXPECT_EQ(tiny->Snapshot().Rejections, 1u);
}

TEST(DecodedBlockCache, KeysScopesAndCounts) {
  DecodedBlockPool pool({1 << 20, false});
  std::vector<DecodedBlockCachePtr> scopes;
  for (int i = 0; i < 37; i++) scopes.push_back(std::make_shared<DecodedBlockCache>(&pool, false));
  EXPECT_EQ(scopes[0]->scope(), "1/");
  EXPECT_EQ(scopes[9]->scope(), "a/");
  EXPECT_EQ(scopes[35]->scope(), "10/");

  BlockRef ref = *BuildBlockRef("k", nullptr);
  CachedNode node;
  auto key = DecodedBlockCacheKeyFor(&ref, &node, nullptr);
  ASSERT_TRUE(key);
  std::string want = "1/38:" + MarshalKey(&ref) + "19:db/block.CachedNode14:transform:none" +
                     "24:trust:verified-block-ref";
  EXPECT_EQ(scopes[0]->cacheKey(*key), want);
  EXPECT_FALSE(DecodedBlockCacheKeyFor(nullptr, &node, nullptr));
  TreeNode plain_rec;
  RefBlock plain;
  EXPECT_FALSE(DecodedBlockCacheKeyFor(&ref, &plain, nullptr));

  // Two types of equal cost list in type-key order.
  auto& s = *scopes[1];
  auto put = [&](std::string_view text, std::string type) {
    BlockRef r = *BuildBlockRef(text, nullptr);
    DecodedBlockCacheKey k{MarshalKey(&r), std::move(type), "transform:none",
                           "trust:verified-block-ref"};
    std::string pk = s.cacheKey(k);
    ASSERT_TRUE(pool.Put(pk, k.ref, 100, std::make_shared<RefBlock>(), nullptr, s.refEpoch(k.ref),
                         s.clearEpoch(), DurableReadGeneration()));
  };
  put("one", "b.Type");
  put("two", "a.Type");
  put("three", "c.Type");
  put("four", "c.Type");
  auto counts = s.CountByType();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].TypeKey, "c.Type");
  EXPECT_EQ(counts[0].Entries, 2);
  EXPECT_EQ(counts[1].TypeKey, "a.Type");
  EXPECT_EQ(counts[2].TypeKey, "b.Type");
  EXPECT_TRUE(scopes[2]->CountByType().empty());
}

TEST(CursorRead, StorePrecedenceCountersAndKeep) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  auto other = std::make_shared<MarkingStore>();
  RefPtr root = CommitChain<CachedNode>(store);
  CommitChain<CachedNode>(other);

  // The read-operation store wins over the cursor's, which wins over the transaction's.
  auto [tx, c] = NewTransaction(other, nullptr, root, nullptr);
  Cursor own = c.Detach(false);
  own.SetBlockStore(store);
  ASSERT_TRUE(own.Unmarshal(ctx, CtorOf<CachedNode>()));
  EXPECT_EQ(store->gets, 1);
  EXPECT_EQ(other->gets, 0);
  auto op = WithReadOperationStore(ctx, store);
  auto [tx2, c2] = NewTransaction(other, nullptr, root, nullptr);
  ASSERT_TRUE(c2.Unmarshal(op, CtorOf<CachedNode>()));
  EXPECT_EQ(store->gets, 2);
  // Below WithoutReadOperationStore the transaction's store is read again.
  auto [tx3, c3] = NewTransaction(store, nullptr, root, nullptr);
  EXPECT_EQ(ReadOperationStore(WithoutReadOperationStore(op)), nullptr);
  EXPECT_EQ(ReadOperationStore(op), store);

  // Counters, the access log and the keep callback of a leaf fetch.
  auto [cctx, counter] = WithReadCounter(ctx);
  auto logger = std::make_shared<AccessLogger>();
  cctx = WithAccessLogger(cctx, logger);
  std::vector<size_t> kept;
  store->keep = [&](const Context&, const std::vector<const BlockRef*>& refs) {
    kept.push_back(refs.size());
  };
  auto leaf = c3.FetchLeaf(cctx);
  ASSERT_TRUE(leaf && *leaf);
  ASSERT_TRUE(c3.Unmarshal(cctx, CtorOf<CachedNode>()));
  EXPECT_EQ(kept, (std::vector<size_t>{0, 1}));  // the leaf has none; the decoded root one
  store->keep = nullptr;
  auto missing = c3.FollowRef(9, RefPtr(std::make_shared<BlockRef>(*BuildBlockRef("no", nullptr))))
                     .Fetch(cctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
  auto snap = counter->Snapshot();
  EXPECT_EQ(snap.BlockReadCount, 3u);
  EXPECT_EQ(snap.BlockReadMissCount, 1u);
  EXPECT_EQ(snap.BlockReadBytes, 2 * leaf->value().size());
  EXPECT_EQ(logger->Accesses().size(), 1u);
  EXPECT_EQ(c3.FollowRef(8, nullptr).Fetch(cctx).value(), std::nullopt);
}

TEST(TypedRead, UnmarshalBlockAndSubBlockCtors) {
  auto ctx = Background();
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(*UnmarshalBlock<CachedNode>(ctx, Cursor()), nullptr);
  root.SetBlock(std::make_shared<graphtest::TreeBlock>("t"), false);
  auto wrong = UnmarshalBlock<CachedNode>(ctx, root);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error() == ErrUnexpectedType);
  EXPECT_TRUE(root.GetBlock().first);  // the node keeps its object
  auto right = UnmarshalBlock<graphtest::TreeBlock>(ctx, root);
  ASSERT_TRUE(right && *right);

  std::shared_ptr<graphtest::PartBlock> field;
  SubBlockCtor ctor =
      NewSubBlockCtor(&field, [] { return std::make_shared<graphtest::PartBlock>(); });
  EXPECT_EQ(ctor(false), nullptr);
  EXPECT_EQ(field, nullptr);
  SubBlockPtr made = ctor(true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made.get(), static_cast<SubBlock*>(field.get()));
  EXPECT_EQ(ctor(true), made);
  EXPECT_EQ(ctor(false), made);
}

// Walks root -> mid -> leaf through read cursors; returns the store reads it took.
int WalkRead(const Context& ctx, const ReadCursor& start, MarkingStore& store,
             std::vector<std::shared_ptr<SharedNode>>* got = nullptr) {
  int before = store.gets;
  ReadCursor rc = start;
  for (int depth = 0; depth < 3; depth++) {
    auto n = UnmarshalReadBlock<SharedNode>(ctx, rc);
    EXPECT_TRUE(n && *n);
    if (!n || !*n) break;
    if (got) got->push_back(*n);
    rc = rc.FollowRef(depth == 0 ? 2 : 3, depth == 0 ? (*n)->rec.a.get() : (*n)->rec.b.get());
  }
  return store.gets - before;
}

TEST(ReadCursor, FollowsCachedLinks) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  RefPtr root = CommitChain<SharedNode>(store);
  auto cache = NewDecodedBlockCache();
  Cursor ro = ReadOnlyAt(store, root, cache);

  // None for a writable transaction, an empty ref or a closed cache.
  auto [wtx, w] = NewTransaction(store, nullptr, root, nullptr);
  wtx->SetDecodedBlockCache(cache);
  EXPECT_FALSE(NewReadCursor(ctx, w, root.get()));
  EXPECT_FALSE(NewReadCursor(ctx, ro, nullptr));
  auto closed = NewDecodedBlockCache();
  closed->Close();
  EXPECT_FALSE(NewReadCursor(WithDecodedBlockCache(ctx, closed), ro, root.get()));

  auto rc = NewReadCursor(ctx, ro, root.get());
  ASSERT_TRUE(rc);
  std::vector<std::shared_ptr<SharedNode>> first, second;
  EXPECT_EQ(WalkRead(ctx, *rc, *store, &first), 3);
  auto hits_before = cache->Snapshot().Hits;
  // The second walk follows the links: no store read and no pool lookup, the same objects.
  EXPECT_EQ(WalkRead(ctx, *rc, *store, &second), 0);
  EXPECT_EQ(cache->Snapshot().Hits, hits_before);
  ASSERT_EQ(second.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(first[i], second[i]);
  EXPECT_TRUE(rc->FollowRef(2, first[0]->rec.a.get()).HasLink());
  EXPECT_TRUE(
      rc->FollowDigest(2, first[0]->rec.a->hash->hash_type, first[0]->rec.a->hash->hash).HasLink());

  // A different ref than the cached one gives no link and reads through the ordinary path.
  ReadCursor off = rc->FollowRef(2, first[1]->rec.b.get());
  EXPECT_FALSE(off.HasLink());
  auto leaf = UnmarshalReadBlock<SharedNode>(ctx, off);
  ASSERT_TRUE(leaf && *leaf);
  EXPECT_EQ((*leaf)->rec.text, "leaf");
  EXPECT_FALSE(off.HasLink());

  // After the root's stripe epoch moves, the root is read again and its link refilled.
  cache->InvalidateRef(ctx, root.get());
  EXPECT_EQ(WalkRead(ctx, *rc, *store), 1);
  EXPECT_EQ(WalkRead(ctx, *rc, *store), 0);

  // A cancelled context fails at once.
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  cancel();
  auto c = UnmarshalReadBlock<SharedNode>(cctx, *rc);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == base::context::Canceled());
}

TEST(ReadCursor, ConcurrentReadersAndInvalidations) {
  auto ctx = Background();
  auto store = std::make_shared<MarkingStore>();
  RefPtr root = CommitChain<SharedNode>(store);
  auto cache = NewDecodedBlockCache();
  Cursor ro = ReadOnlyAt(store, root, cache);
  auto rc = NewReadCursor(ctx, ro, root.get());
  ASSERT_TRUE(rc);
  std::atomic<bool> stop{false};
  std::thread invalidator([&] {
    for (int i = 0; i < 200; i++) cache->InvalidateRef(ctx, root.get());
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200 || !stop; i++) {
        std::vector<std::shared_ptr<SharedNode>> got;
        WalkRead(ctx, *rc, *store, &got);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2]->rec.text, "leaf");
        ASSERT_TRUE(ro.Unmarshal(ctx, CtorOf<SharedNode>()));
      }
    });
  }
  invalidator.join();
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace db::block

namespace db::block {
namespace {

using graphtest::TreeBlock;

TEST(CursorDetach, RecursiveCopyClonesBlocksAndKeepsSharedChildrenShared) {
  auto [tx, root] = NewTransaction(std::make_shared<MemStore>(), nullptr, nullptr, nullptr);
  auto root_blk = std::make_shared<TreeBlock>("root");
  root.SetBlock(root_blk, false);
  Cursor part = root.FollowSubBlock(5);
  ASSERT_TRUE(part);
  Cursor mid = root.FollowRef(2, nullptr);
  mid.SetBlock(std::make_shared<TreeBlock>("mid"), false);
  Cursor both = mid.FollowRef(3, nullptr);
  both.SetBlock(std::make_shared<TreeBlock>("both"), false);
  root.SetRef(4, both);  // linked under root and mid
  tx->SetReadOnly();

  Cursor copy = root.DetachRecursive(true, true, false);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.GetTransaction(), tx);
  EXPECT_FALSE(copy.GetTransaction()->IsReadOnly());  // cloned blocks may be changed
  EXPECT_TRUE(copy.Parents().empty());
  auto copy_blk = std::dynamic_pointer_cast<TreeBlock>(copy.GetBlock().first);
  ASSERT_TRUE(copy_blk);
  EXPECT_NE(copy_blk, root_blk);

  // The copied part is the very object inside the copied root's block.
  Cursor copy_part = copy.GetExistingRef(5);
  ASSERT_TRUE(copy_part);
  EXPECT_EQ(copy_part.GetBlock().first.get(), static_cast<Object*>(copy_blk->part.get()));
  copy_blk->part->rec.note = "edited";
  EXPECT_EQ(root_blk->part->rec.note, "");

  // The child under two parents has one copy, under both parent copies.
  Cursor copy_mid = copy.GetExistingRef(2);
  ASSERT_TRUE(copy_mid);
  Cursor via_mid = copy_mid.GetExistingRef(3), via_root = copy.GetExistingRef(4);
  ASSERT_TRUE(via_mid && via_root);
  EXPECT_TRUE(via_mid.SamePosition(via_root));
  EXPECT_FALSE(via_mid.SamePosition(both));
  EXPECT_EQ(via_mid.Parents().size(), 2u);
  EXPECT_NE(via_mid.GetBlock().first, both.GetBlock().first);
  // The source keeps its links.
  EXPECT_EQ(both.Parents().size(), 2u);
  // Without the mark-dirty flag the copies keep the source's flags; with it they are dirty.
  EXPECT_FALSE(part.IsDirty());
  EXPECT_FALSE(root.DetachRecursive(false, true, false).GetExistingRef(5).IsDirty());
  EXPECT_TRUE(root.DetachRecursive(false, true, true).GetExistingRef(5).IsDirty());
}

TEST(CursorDetach, DetachTransactionKeepsReadOnlyAndCache) {
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("r"), false);
  Cursor child = root.FollowRef(2, nullptr);
  child.SetBlock(std::make_shared<TreeBlock>("c"), true);
  auto cache = NewDecodedBlockCache();
  tx->SetDecodedBlockCache(cache);
  tx->SetReadOnly();
  Cursor d = child.DetachTransaction();
  ASSERT_TRUE(d);
  EXPECT_NE(d.GetTransaction(), tx);
  EXPECT_TRUE(d.GetTransaction()->IsReadOnly());
  EXPECT_EQ(d.GetTransaction()->GetDecodedBlockCache(), cache);
  EXPECT_EQ(d.GetTransaction()->GetStoreOps(), store);
  EXPECT_TRUE(d.Parents().empty());
  EXPECT_EQ(d.GetBlock().first, child.GetBlock().first);
  EXPECT_EQ(child.Parents().size(), 1u);
}

}  // namespace
}  // namespace db::block
