#include "db/block/overlay.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/store_test_util.h"
#include "db/kvtx/kvtx.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using storetest::LogStore;
using V = std::vector<std::string>;

using storetest::RefOf;

// Tells a channel about every put that reached it.
class NotifyStore final : public StoreOps {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlockExists(ctx, ref);
  }
  HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return mem.GetStoredBlock(ctx, ref);
  }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    auto r = fail ? Result<PutResult>(errors::Fail(fail)) : mem.PutBlock(ctx, data, opts);
    puts.TrySend(opts ? opts->CloneVT() : PutOpts());
    return r;
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override { return mem.RmBlock(ctx, ref); }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }

  MemStore mem;
  Error fail;
  base::chan::Chan<PutOpts> puts = base::chan::Chan<PutOpts>::Make();
};

// Keeps entries and tells a channel about each.
class SignalSink final : public base::log::Sink {
 public:
  SignalSink() { SetLevel(base::log::Level::kDebug); }
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    std::string line = std::string(base::log::LevelName(level)) + " " + std::string(message);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    lines.TrySend(line);
  }
  base::chan::Chan<std::string> lines = base::chan::Chan<std::string>::Make();
};

TEST(StoreOverlay, UpperCacheWritesReadsBack) {
  auto lower = std::make_shared<LogStore>();
  auto upper = std::make_shared<NotifyStore>();
  StoreOverlay o(Background(), base::log::Logger(), lower, upper, UPPER_CACHE);
  PutOpts with_refs;
  with_refs.refs.push_back(RefOf("child"));
  with_refs.refs_known = true;
  ASSERT_TRUE(lower->mem.PutBlock(Background(), "x", &with_refs));
  auto got = o.GetBlock(Background(), RefOf("x"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "x");
  auto put = upper->puts.Recv(Background());
  ASSERT_TRUE(put && *put);
  EXPECT_TRUE(
      EqualsRef((*put)->force_block_ref.get(), std::make_unique<BlockRef>(RefOf("x")).get()));
  ASSERT_EQ((*put)->refs.size(), 1u);
  EXPECT_TRUE(*upper->mem.GetBlockExists(Background(), RefOf("x")));
}

TEST(StoreOverlay, FailedWriteBackIsLoggedAtDebug) {
  auto lower = std::make_shared<MemStore>();
  auto upper = std::make_shared<NotifyStore>();
  upper->fail = errors::New("upper is full");
  auto sink = std::make_shared<SignalSink>();
  StoreOverlay o(Background(), base::log::Logger(sink), lower, upper, UPPER_READBACK_CACHE);
  PutOpts known;
  known.refs_known = true;
  ASSERT_TRUE(lower->PutBlock(Background(), "x", &known));
  ASSERT_TRUE(*o.GetBlock(Background(), RefOf("x")));
  auto line = sink->lines.Recv(Background());
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "debug block overlay writeback failed error=upper is full");
}

TEST(StoreOverlay, EndedContextStartsNoWriteBack) {
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto lower = std::make_shared<MemStore>();
  auto upper = std::make_shared<NotifyStore>();
  StoreOverlay o(ctx, base::log::Logger(), lower, upper, UPPER_CACHE);
  PutOpts known;
  known.refs_known = true;
  ASSERT_TRUE(lower->PutBlock(Background(), "x", &known));
  EXPECT_TRUE(*o.GetBlock(Background(), RefOf("x")));
  EXPECT_FALSE(upper->puts.TryRecv());
}

TEST(StoreOverlay, ReadCacheRouting) {
  auto lower = std::make_shared<LogStore>();
  auto upper = std::make_shared<LogStore>();
  StoreOverlay o(Background(), base::log::Logger(), lower, upper, UPPER_READ_CACHE);
  ASSERT_TRUE(lower->mem.PutBlock(Background(), "x", nullptr));
  EXPECT_TRUE(*o.GetBlock(Background(), RefOf("x")));
  EXPECT_EQ(upper->TakeLog(), V{"get"});
  EXPECT_EQ(lower->TakeLog(), V{"get"});
  ASSERT_TRUE(o.PutBlock(Background(), "y", nullptr));
  EXPECT_TRUE(upper->TakeLog().empty());
  EXPECT_EQ(lower->TakeLog(), V{"put"});
  ASSERT_FALSE(o.RmBlock(Background(), RefOf("y")));
  EXPECT_EQ(lower->TakeLog(), V{"rm"});
  EXPECT_EQ(upper->TakeLog(), V{"rm"});
}

TEST(StoreOverlay, UpperCachePutsIntoBoth) {
  auto lower = std::make_shared<LogStore>();
  auto upper = std::make_shared<NotifyStore>();
  StoreOverlay o(Background(), base::log::Logger(), lower, upper, UPPER_CACHE);
  PutOpts sync;
  sync.sync = true;
  auto first = o.PutBlock(Background(), "x", &sync);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(lower->TakeLog(), (V{"put", "sync"}));
  auto forced = upper->puts.TryRecv();
  ASSERT_TRUE(forced);
  EXPECT_TRUE(EqualsRef(forced->force_block_ref.get(), &first->ref));
  EXPECT_FALSE(forced->sync);
  ASSERT_TRUE(upper->mem.RmBlock(Background(), RefOf("x")) == nullptr);
  EXPECT_FALSE(o.PutBlock(Background(), "x", nullptr)->existed);  // only the lower had it
  EXPECT_TRUE(o.PutBlock(Background(), "x", nullptr)->existed);
}

TEST(StoreOverlay, SyncAndModes) {
  auto lower = std::make_shared<LogStore>();
  auto upper = std::make_shared<LogStore>();
  StoreOverlay only(Background(), base::log::Logger(), lower, upper, UPPER_ONLY);
  ASSERT_TRUE(only.Sync(Background()));
  EXPECT_EQ(lower->TakeLog(), V{"sync"});
  EXPECT_EQ(upper->TakeLog(), V{"sync"});
  StoreOverlay odd(Background(), base::log::Logger(), lower, upper, static_cast<OverlayMode>(9));
  ASSERT_TRUE(odd.PutBlock(Background(), "x", nullptr));
  EXPECT_EQ(upper->TakeLog(), V{"put"});
  EXPECT_TRUE(lower->TakeLog().empty());
  auto parts = odd.GetStoreParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Label, "lower");
  EXPECT_EQ(parts[1].Store, upper);

  // Features of a mode that writes one store and reads two.
  lower->features = static_cast<StoreFeature>(3);
  upper->features = static_cast<StoreFeature>(2);
  StoreOverlay read_cache(Background(), base::log::Logger(), lower, upper, UPPER_READ_CACHE);
  EXPECT_EQ(read_cache.GetSupportedFeatures(), 3);
  StoreOverlay write_cache(Background(), base::log::Logger(), lower, upper, UPPER_WRITE_CACHE);
  EXPECT_EQ(write_cache.GetSupportedFeatures(), 2);
}

TEST(StoreRW, FeaturesReadOperationsAndPublication) {
  auto read = std::make_shared<LogStore>();
  auto write = std::make_shared<LogStore>();
  write->features = static_cast<StoreFeature>(35);
  auto rw = std::make_shared<StoreRW>(read, write);
  EXPECT_EQ(rw->GetSupportedFeatures(), 1);
  ASSERT_TRUE(rw->PutBlock(Background(), "x", nullptr));
  EXPECT_EQ(write->TakeLog(), V{"put"});
  EXPECT_FALSE(*rw->GetBlock(Background(), RefOf("x")));
  EXPECT_FALSE(rw->SupportsAtomicPublication());
  EXPECT_EQ(rw->AtomicPublicationVolumeID(), "");
  EXPECT_TRUE(rw->PublishAtomic(Background(), {}) == ErrAtomicPublicationUnsupported);
  auto sub = rw->SubmitAtomic(Background(), {});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error() == ErrAtomicPublicationUnsupported);

  auto op = rw->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  ASSERT_TRUE(op->store->PutBlock(Background(), "y", nullptr));
  EXPECT_EQ(read->TakeLog(), (V{"get", "put"}));
  auto* view = dynamic_cast<AtomicPublisher*>(op->store.get());
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->SupportsAtomicPublication());
}

TEST(ReadOnlyStore, RefusesWritesAndPassesPins) {
  auto inner = std::make_shared<LogStore>(true);
  ReadOnlyStore ro(inner);
  auto s = ro.Sync(Background());
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  auto put = ro.PutBlock(Background(), "x", nullptr);
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::Is(put.error(), kvtx::ErrReadOnly()));
  EXPECT_TRUE(errors::Is(ro.RmBlock(Background(), RefOf("x")), kvtx::ErrReadOnly()));
  BlockRef r = RefOf("x");
  EXPECT_TRUE(errors::Is(ro.ReleaseRoots(Background(), {&r, 1}), kvtx::ErrReadOnly()));
  auto pin = ro.PinRoot(Background(), r);
  ASSERT_TRUE(pin);
  EXPECT_EQ(inner->TakeLog(), V{"pin:" + storetest::Text(r)});
  EXPECT_TRUE(ro.SupportsRootRetention());
}

TEST(ReadOperationStore, NestedOperationsShareTheFrontCache) {
  auto a = std::make_shared<MemStore>();
  auto b = std::make_shared<MemStore>();
  Context outer = WithReadOperationStore(Background(), a);
  EXPECT_EQ(WithReadOperationStore(outer, nullptr), outer);
  Context inner = WithReadOperationStore(outer, b);
  EXPECT_EQ(ReadOperationStore(inner), b);
  ASSERT_NE(ReadOperationFromContext(outer)->decodedBlocks, nullptr);
  EXPECT_EQ(ReadOperationFromContext(inner)->decodedBlocks,
            ReadOperationFromContext(outer)->decodedBlocks);
  Context bare = WithoutReadOperationStore(inner);
  EXPECT_EQ(ReadOperationStore(bare), nullptr);
  EXPECT_EQ(WithoutReadOperationStore(bare), bare);
  Context again = WithReadOperationStore(bare, a);
  EXPECT_NE(ReadOperationFromContext(again)->decodedBlocks,
            ReadOperationFromContext(outer)->decodedBlocks);
  EXPECT_EQ(WithoutReadOperationStore(Background()), Background());
}

TEST(FrontCache, InvalidateRefDropsEveryTypeOfTheRef) {
  DecodedBlockFrontCache fc;
  auto obj = std::make_shared<RefBlock>();
  fc.Store({"r1", "t1", "x", "v"}, obj);
  fc.Store({"r1", "t2", "x", "v"}, obj);
  fc.Store({"r2", "t1", "x", "v"}, obj);
  fc.Store({"r3", "t1", "x", "v"}, nullptr);
  fc.InvalidateRef("r1");
  fc.InvalidateRef("");
  EXPECT_EQ(fc.Lookup({"r1", "t1", "x", "v"}), nullptr);
  EXPECT_EQ(fc.Lookup({"r1", "t2", "x", "v"}), nullptr);
  EXPECT_EQ(fc.Lookup({"r2", "t1", "x", "v"}), obj);
  EXPECT_EQ(fc.Lookup({"r3", "t1", "x", "v"}), nullptr);
  fc.Clear();
  EXPECT_EQ(fc.Lookup({"r2", "t1", "x", "v"}), nullptr);
}

}  // namespace
}  // namespace db::block
