#include "db/block/store/store.h"

#include <gtest/gtest.h>

#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/block/memstore.h"

namespace db::block::store {
namespace {

using base::context::Background;

BlockRef Put(StoreOps& s, std::string_view data, bool refs_known) {
  PutOpts opts;
  opts.refs_known = refs_known;
  auto put = s.PutBlock(Background(), data, &opts);
  EXPECT_TRUE(put) << put.error().Message();
  return put->ref;
}

// A store that keeps each block's put options, to see what a fill wrote.
class RecordingStore final : public StoreOps {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    ++exists_calls;
    return mem.GetBlockExists(ctx, ref);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return mem.GetStoredBlock(ctx, ref);
  }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    if (opts) puts.push_back(*opts);
    return mem.PutBlock(ctx, data, opts);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override { return mem.RmBlock(ctx, ref); }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }

  MemStore mem;
  std::vector<PutOpts> puts;
  int exists_calls = 0;
};

TEST(NamedStore, ForwardsAndNamesItsViews) {
  auto inner = std::make_shared<MemStore>();
  auto st = NewStore("entrypoint", inner);
  EXPECT_EQ(st->GetID(), "entrypoint");
  BlockRef ref = Put(*st, "hello", false);
  EXPECT_EQ(inner->Len(), 1u);
  auto op = st->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  auto* named = dynamic_cast<Store*>(op->store.get());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->GetID(), "entrypoint");
  EXPECT_EQ(**named->GetBlock(Background(), ref), "hello");
  // Without root retention below, a stage is the store itself, named the same.
  auto* fwd = dynamic_cast<CapabilityForwarder*>(st.get());
  ASSERT_NE(fwd, nullptr);
  EXPECT_FALSE(fwd->SupportsRootRetention());
  EXPECT_FALSE(fwd->KeepsHoldCounts());
  auto stage = fwd->OpenStage(Background());
  ASSERT_TRUE(stage);
  EXPECT_EQ(dynamic_cast<Store*>(stage->view.get())->GetID(), "entrypoint");
  std::vector<BlockRef> roots{ref};
  EXPECT_EQ(*fwd->RootsComplete(Background(), roots), std::vector<bool>{false});
  auto parts = dynamic_cast<StoreWithParts*>(st.get())->GetStoreParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Label, "inner");
  EXPECT_EQ(parts[0].Store, inner);
}

struct ReadThroughFixture {
  std::shared_ptr<RecordingStore> primary = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingStore> lower = std::make_shared<RecordingStore>();
  StoreSource Primary() {
    return [p = primary] { return p; };
  }
  StoreSource Lower() {
    return [l = lower] { return l; };
  }
};

TEST(StoreReadThrough, FillsOnlyBlocksWithKnownRefs) {
  ReadThroughFixture f;
  BlockRef known = Put(f.lower->mem, "known", true);
  BlockRef unknown = Put(f.lower->mem, "unknown", false);
  auto rt = NewStoreReadThrough(f.Primary(), f.Lower(), CacheFill);

  auto got = rt->GetBlock(Background(), known);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "known");
  ASSERT_EQ(f.primary->puts.size(), 1u);
  EXPECT_TRUE(f.primary->puts[0].cache_fill);
  EXPECT_TRUE(EqualsRef(f.primary->puts[0].force_block_ref.get(), &known));
  EXPECT_TRUE(*f.primary->mem.GetBlockExists(Background(), known));

  got = rt->GetBlock(Background(), unknown);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "unknown");
  EXPECT_EQ(f.primary->puts.size(), 1u);

  auto st = rt->StatBlock(Background(), unknown);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Size, 7);
}

TEST(StoreReadThrough, MissesAndRefusals) {
  ReadThroughFixture f;
  BlockRef ref = Put(f.lower->mem, "x", true);
  // No lower store at all: a primary miss is simply absent.
  auto only = NewStoreReadThrough(f.Primary(), nullptr, CacheFill);
  auto got = only->GetBlock(Background(), ref);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(*only->GetBlockExists(Background(), ref));
  // A lower source with nothing to offer right now: absent, unless the reader asked not to wait
  // for peers; then the block is unavailable and the record names it.
  auto gone = NewStoreReadThrough(
      f.Primary(), [] { return StorePtr(); }, CacheFill);
  got = gone->GetBlock(Background(), ref);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto pw = std::make_shared<PeerWait>();
  got = gone->GetBlock(WithPeerWait(Background(), pw), ref);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotAvailable(got.error()));
  EXPECT_EQ(got.error().Message(),
            "lower store unavailable for block " + MarshalString(&ref) + ": block unavailable");
  ASSERT_NE(pw->GetRef(), nullptr);
  EXPECT_TRUE(EqualsRef(pw->GetRef().get(), &ref));
  // Without any lower source the record changes nothing.
  got = only->GetBlock(WithPeerWait(Background(), std::make_shared<PeerWait>()), ref);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  auto rt = NewStoreReadThrough(f.Primary(), f.Lower(), CacheFill);
  EXPECT_EQ(rt->PutBlock(Background(), "y", nullptr).error(), ErrReadOnly);
  EXPECT_EQ(rt->RmBlock(Background(), ref), ErrReadOnly);
  EXPECT_EQ(rt->PutBlockBatch(Background(), {}).error(), ErrReadOnly);
  EXPECT_TRUE(*rt->Sync(Background()));
  EXPECT_EQ(f.lower->mem.Len(), 1u);
}

TEST(StoreReadThrough, ExistsBatchAsksLowerOnlyForMisses) {
  ReadThroughFixture f;
  BlockRef a = Put(f.primary->mem, "a", true);
  BlockRef b = Put(f.lower->mem, "b", true);
  BlockRef c = Put(f.lower->mem, "c", true);
  BlockRef d = *BuildBlockRef("d", nullptr);
  (void)Put(f.lower->mem, "a", true);
  auto rt = NewStoreReadThrough(f.Primary(), f.Lower(), nullptr);
  std::vector<BlockRef> refs{b, a, d, c};
  auto got = rt->GetBlockExistsBatch(Background(), refs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(f.primary->exists_calls, 4);
  EXPECT_EQ(f.lower->exists_calls, 3);  // b, d, c: never a
}

TEST(StoreReadThrough, ReadOperationKeepsTheLiveStoreForFills) {
  ReadThroughFixture f;
  BlockRef ref = Put(f.lower->mem, "z", true);
  auto rt = NewStoreReadThrough(f.Primary(), f.Lower(), CacheFill);
  auto op = rt->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  auto got = op->store->GetBlock(Background(), ref);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(*f.primary->mem.GetBlockExists(Background(), ref));
  op->release();
}

TEST(LookupBlockStore, DirectiveShapeAndLookup) {
  auto a = NewLookupBlockStore("a");
  EXPECT_EQ(a->GetName(), "LookupBlockStore");
  EXPECT_FALSE(a->Validate());
  EXPECT_FALSE(NewLookupBlockStore("")->Validate());
  auto opts = a->GetValueOptions();
  EXPECT_EQ(opts.MaxValueCount, 0);
  EXPECT_EQ(opts.UnrefDisposeDur, std::chrono::milliseconds(250));
  EXPECT_TRUE(opts.UnrefDisposeEmptyImmediate);
  EXPECT_TRUE(a->IsEquivalent(*NewLookupBlockStore("a")));
  EXPECT_FALSE(a->IsEquivalent(*NewLookupBlockStore("b")));
  EXPECT_FALSE(a->IsEquivalent(*NewLookupBlockStore("")));
  EXPECT_FALSE(a->Superceeds(*NewLookupBlockStore("a")));
  EXPECT_EQ(a->GetDebugVals().at("block-store-id"), std::vector<std::string>{"a"});
  EXPECT_TRUE(NewLookupBlockStore("")->GetDebugVals().empty());

  auto dc = bus::directive::controller::NewController(Background());
  NamedStorePtr served = NewStore("a", std::make_shared<MemStore>());
  auto handler = bus::directive::NewFuncHandler(
      [served](const Context&, const bus::directive::InstancePtr& inst)
          -> Result<std::vector<bus::directive::ResolverPtr>> {
        auto* dir = dynamic_cast<const LookupBlockStore*>(inst->GetDirective().get());
        if (!dir) return std::vector<bus::directive::ResolverPtr>{};
        const std::string& want = dir->LookupBlockStoreId();
        if (!want.empty() && want != served->GetID()) {
          return std::vector<bus::directive::ResolverPtr>{};
        }
        return std::vector<bus::directive::ResolverPtr>{bus::directive::NewValueResolver(served)};
      });
  auto rel = dc->AddHandler(handler);
  ASSERT_TRUE(rel);

  auto found = ExLookupFirstBlockStore(Background(), *dc, "a", true, nullptr);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->store, served);
  found->reference->Release();

  auto none = ExLookupFirstBlockStore(Background(), *dc, "b", true, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->store, nullptr);

  auto access = NewAccessBlockStoreViaBusFunc(*dc, "b", true);
  auto accessed = access(Background(), nullptr);
  ASSERT_FALSE(accessed);
  EXPECT_EQ(accessed.error(), ErrBlockStoreNotFound);
  access = NewAccessBlockStoreViaBusFunc(*dc, "", true);
  accessed = access(Background(), nullptr);
  ASSERT_TRUE(accessed);
  EXPECT_EQ(accessed->store, served);
  accessed->release();
  (*rel)();
}

}  // namespace
}  // namespace db::block::store
