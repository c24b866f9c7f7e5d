#include "db/block/bufstore.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/decoded_cache.h"
#include "db/block/overlay.h"
#include "db/block/pool.h"
#include "db/block/store_test_util.h"
#include "db/kvtx/kvtx.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using proto::runtime::Owned;
using std::chrono::milliseconds;
using storetest::LogStore;
using storetest::Text;

std::string Data(int i) { return "block " + std::to_string(i); }
using storetest::RefOf;

PutOpts WithRefs(std::initializer_list<std::string_view> children, bool known) {
  PutOpts o;
  for (auto c : children) o.refs.push_back(RefOf(c));
  o.refs_known = known;
  return o;
}

struct Fixture {
  explicit Fixture(BufferedStoreSettings s = {}, bool retains = false)
      : inner(std::make_shared<LogStore>(retains)),
        buf(NewBufferedStoreWithSettings(Background(), inner, &s)) {
    buf->SetDelayFunc([this](const Context&, BufferedStore::Duration d) {
      delays.push_back(std::chrono::duration_cast<milliseconds>(d));
    });
  }
  void Put(std::string_view data, const PutOpts* opts = nullptr) {
    auto r = buf->PutBlock(Background(), data, opts);
    ASSERT_TRUE(r) << r.error().Message();
  }
  bool InnerHas(std::string_view data) {
    return *inner->mem.GetBlockExists(Background(), RefOf(data));
  }

  std::shared_ptr<LogStore> inner;
  BufferedStorePtr buf;
  std::vector<milliseconds> delays;
};

TEST(BufferedStore, FullBufferDrainsTheWholeQueueThenStores) {
  Fixture f;
  for (int i = 0; i < 4096; ++i) f.Put(Data(i));
  EXPECT_TRUE(f.inner->Batches().empty());
  f.Put(Data(4096));
  auto batches = f.inner->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 4096u);
  EXPECT_EQ(f.buf->PendingShape().pending, 1);
  EXPECT_FALSE(f.InnerHas(Data(4096)));
}

TEST(BufferedStore, OversizeBlockBypassesAndIsRecorded) {
  BufferedStoreSettings s;
  s.MaxPendingBytes = 100;
  s.RecordWrites = true;
  Fixture f(s, true);
  f.Put("small");
  std::string big(101, 'x');
  f.Put(big);
  auto log = f.inner->TakeLog();
  // Everything pending goes down first, then the big block straight to the inner store.
  EXPECT_EQ(log, (std::vector<std::string>{"exists", "exists", "batch:1", "put"}));
  EXPECT_TRUE(f.InnerHas(big));
  BlockRef root = RefOf("unrelated");
  ASSERT_FALSE(f.buf->ReleaseUnreached(Background(), {&root, 1}));
  log = f.inner->TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(Text(RefOf(big))), std::string::npos);
  EXPECT_NE(log[0].find(Text(RefOf("small"))), std::string::npos);
}

TEST(BufferedStore, DrainBatchLimitAndNegativeSettings) {
  BufferedStoreSettings s;
  s.MaxPendingEntries = -5;
  s.MaxPendingBytes = -1;
  s.MaxPendingMetadataBytes = -1;
  s.DrainBatchEntries = 2;
  Fixture f(s);
  for (int i = 0; i < 5; ++i) f.Put(Data(i));
  ASSERT_TRUE(f.buf->Sync(Background()));
  auto batches = f.inner->Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{Text(RefOf(Data(0))), Text(RefOf(Data(1)))}));
  EXPECT_EQ(batches[1].size(), 2u);
  EXPECT_EQ(batches[2], std::vector<std::string>{Text(RefOf(Data(4)))});
}

TEST(BufferedStore, RepeatedAndMergedPuts) {
  Fixture f;
  PutOpts a = WithRefs({"a"}, false);
  auto first = f.buf->PutBlock(Background(), "x", &a);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->existed);
  f.inner->TakeLog();
  // Covered: one lookup, nothing below.
  auto again = f.buf->PutBlock(Background(), "x", &a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_TRUE(f.inner->TakeLog().empty());
  // A new ref is appended after the old ones; refs known once either put knew them.
  PutOpts b = WithRefs({"b"}, true);
  auto merged = f.buf->PutBlock(Background(), "x", &b);
  ASSERT_TRUE(merged && merged->existed);
  auto got = f.buf->GetStoredBlock(Background(), RefOf("x"));
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->Refs.size(), 2u);
  EXPECT_TRUE(EqualsRef((*got)->Refs[0].get(), a.refs[0].get()));
  EXPECT_TRUE(EqualsRef((*got)->Refs[1].get(), b.refs[0].get()));
  ASSERT_TRUE(f.buf->Sync(Background()));
  auto stored = f.inner->mem.GetStoredBlock(Background(), RefOf("x"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->RefsKnown);
  EXPECT_EQ((*stored)->Refs.size(), 2u);
}

TEST(BufferedStore, KnownRefsReplaceAnEntryWhoseRefsWereNotKnown) {
  Fixture f;
  PutOpts unknown = WithRefs({"a"}, false);
  f.Put("x", &unknown);
  PutOpts known = WithRefs({"a"}, true);
  f.Put("x", &known);
  ASSERT_TRUE(f.buf->Sync(Background()));
  auto stored = f.inner->mem.GetStoredBlock(Background(), RefOf("x"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->RefsKnown);
}

TEST(BufferedStore, RemovalOfAPendingWrite) {
  Fixture f;
  f.Put("x");
  ASSERT_FALSE(f.buf->RmBlock(Background(), RefOf("x")));
  ASSERT_FALSE(f.buf->RmBlock(Background(), RefOf("x")));
  EXPECT_EQ(f.buf->PendingShape().pending, 1);
  auto got = f.buf->GetBlock(Background(), RefOf("x"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(*f.buf->GetBlockExists(Background(), RefOf("x")));
  f.inner->TakeLog();
  auto put = f.buf->PutBlock(Background(), "x", nullptr);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->existed);
  EXPECT_TRUE(f.inner->TakeLog().empty());  // no existence check below
}

TEST(BufferedStore, PutChecks) {
  Fixture f;
  auto empty = f.buf->PutBlock(Background(), "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrNilBlockData));
  PutOpts wrong;
  wrong.force_block_ref = RefOf("other");
  auto mismatch = f.buf->PutBlock(Background(), "x", &wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(errors::Is(mismatch.error(), ErrBlockRefMismatch));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_FALSE(f.buf->PutBlock(ctx, "x", nullptr));
  EXPECT_EQ(f.buf->PendingShape().pending, 0);
}

TEST(BufferedStore, SyncOptionDrainsAndSyncs) {
  Fixture f;
  f.Put("a");
  PutOpts o;
  o.sync = true;
  f.Put("b", &o);
  auto log = f.inner->TakeLog();
  EXPECT_EQ(log, (std::vector<std::string>{"exists", "exists", "batch:2", "sync"}));
  EXPECT_TRUE(f.InnerHas("a") && f.InnerHas("b"));
}

TEST(BufferedStore, FailedDrainsBackOffAndRetryFirst) {
  Fixture f;
  f.inner->fail_with = errors::New("disk on fire");
  f.inner->fail_batches = 9;
  f.Put("a");
  for (int i = 0; i < 9; ++i) {
    auto s = f.buf->Sync(Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "disk on fire");
  }
  EXPECT_EQ(f.delays, (std::vector<milliseconds>{
                          milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400),
                          milliseconds(800), milliseconds(1600), milliseconds(3200),
                          milliseconds(5000), milliseconds(5000)}));
  // Still readable while it waits; the retry goes first.
  EXPECT_TRUE(*f.buf->GetBlock(Background(), RefOf("a")));
  f.Put("b");
  ASSERT_TRUE(f.buf->Sync(Background()));
  auto batches = f.inner->Batches();
  EXPECT_EQ(batches.back(), (std::vector<std::string>{Text(RefOf("a")), Text(RefOf("b"))}));
  EXPECT_EQ(f.buf->DrainWriteFailures(), 9u);
  // A success resets the sequence.
  f.inner->fail_batches = 1;
  f.Put("c");
  EXPECT_FALSE(f.buf->Sync(Background()));
  EXPECT_EQ(f.delays.back(), milliseconds(50));
  EXPECT_EQ(f.buf->DrainWriteFailures(), 10u);
  // A read-only store below is a failure without delay.
  f.inner->fail_with = kvtx::ErrReadOnly();
  f.inner->fail_batches = 1;
  size_t delays = f.delays.size();
  EXPECT_FALSE(f.buf->Sync(Background()));
  EXPECT_EQ(f.delays.size(), delays);
  EXPECT_EQ(f.buf->DrainWriteFailures(), 11u);
}

TEST(BufferedStore, TakePending) {
  Fixture f;
  auto none = f.buf->TakePending(Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Entries.empty());
  none->Complete(nullptr);

  f.Put("a");
  f.Put("b");
  auto batch = f.buf->TakePending(Background());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Entries.size(), 2u);
  // Out with the caller: still readable; a put that changes it waits; Sync waits.
  EXPECT_TRUE(*f.buf->GetBlock(Background(), RefOf("a")));
  auto done = base::chan::Chan<Error>::Make(2);
  base::task::Start([&f, done] {
    PutOpts more = WithRefs({"z"}, true);
    auto p = f.buf->PutBlock(Background(), "a", &more);
    done.TrySend(p ? nullptr : p.error());
  });
  base::task::Start([&f, done] {
    auto s = f.buf->Sync(Background());
    done.TrySend(s ? nullptr : s.error());
  });
  batch->Complete(errors::New("not written"));
  batch->Complete(nullptr);  // only the first completion counts
  for (int i = 0; i < 2; ++i) {
    auto res = done.Recv(Background());
    ASSERT_TRUE(res && *res);
    EXPECT_FALSE(**res);
  }
  ASSERT_TRUE(f.buf->Sync(Background()));
  EXPECT_TRUE(f.InnerHas("a") && f.InnerHas("b"));
  EXPECT_EQ(f.buf->PendingShape().pending, 0);
}

TEST(BufferedStore, StoredBlocksOfPendingWritesKnowTheirRefs) {
  Fixture f;
  PutOpts o = WithRefs({"a"}, false);
  f.Put("x", &o);
  auto got = f.buf->GetStoredBlock(Background(), RefOf("x"));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->RefsKnown);
  auto stat = f.buf->StatBlock(Background(), RefOf("x"));
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->Size, 1);
  BlockRef refs[] = {RefOf("x"), RefOf("y")};
  auto ex = f.buf->GetBlockExistsBatch(Background(), refs);
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, (std::vector<bool>{true, false}));
}

TEST(BufferedStore, FlushMovesDownBothLevelsWithoutSync) {
  auto inner = std::make_shared<LogStore>();
  auto lower = NewBufferedStoreWithSettings(Background(), inner, nullptr);
  auto upper = NewBufferedStoreWithSettings(Background(), lower, nullptr);
  ASSERT_TRUE(upper->PutBlock(Background(), "x", nullptr));
  ASSERT_FALSE(upper->Flush(Background()));
  EXPECT_TRUE(*inner->mem.GetBlockExists(Background(), RefOf("x")));
  for (const auto& line : inner->TakeLog()) EXPECT_NE(line, "sync");
  auto op = upper->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->store.get(), upper.get());
}

// --- pins and reachability ---

TEST(BufferedStorePins, PinsFollowTheirBlocks) {
  Fixture f({}, true);
  // Not pending: straight to the inner store.
  auto direct = f.buf->PinRoot(Background(), RefOf("elsewhere"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(f.inner->TakeLog(), std::vector<std::string>{"pin:" + Text(RefOf("elsewhere"))});

  f.Put("early");
  f.Put("late");
  f.Put("gone");
  auto early = f.buf->PinRoot(Background(), RefOf("early"));
  auto late = f.buf->PinRoot(Background(), RefOf("late"));
  ASSERT_FALSE(f.buf->RmBlock(Background(), RefOf("gone")));
  auto gone = f.buf->PinRoot(Background(), RefOf("gone"));
  ASSERT_TRUE(early && late && gone);
  (*early)();  // released while only in the buffer: never reaches the inner store
  f.inner->TakeLog();
  ASSERT_TRUE(f.buf->Sync(Background()));
  auto log = f.inner->TakeLog();
  EXPECT_EQ(log, (std::vector<std::string>{"batch:3", "pin:" + Text(RefOf("late")), "sync"}));
  (*late)();
  (*late)();
  (*gone)();
  EXPECT_EQ(f.inner->TakeLog(), std::vector<std::string>{"unpin:" + Text(RefOf("late"))});
}

TEST(BufferedStorePins, InnerStoreWithoutRetention) {
  Fixture f({}, false);
  auto pin = f.buf->PinRoot(Background(), RefOf("x"));
  ASSERT_TRUE(pin);
  (*pin)();
  EXPECT_TRUE(f.inner->TakeLog().empty());
  EXPECT_FALSE(f.buf->SupportsRootRetention());
}

TEST(BufferedStorePins, HeldPinMakesTakePendingDrainFirst) {
  Fixture f({}, true);
  f.Put("x");
  auto pin = f.buf->PinRoot(Background(), RefOf("x"));
  ASSERT_TRUE(pin);
  auto batch = f.buf->TakePending(Background());
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->Entries.empty());
  EXPECT_TRUE(f.InnerHas("x"));
}

TEST(BufferedStorePins, PruningKeepsWhatRootsAndPinsReach) {
  BufferedStoreSettings s;
  s.RecordWrites = true;
  Fixture f(s, true);
  // Written before: "parent" (-> "leaf2") is in the inner store and in the written set.
  PutOpts p = WithRefs({"leaf2"}, true);
  f.Put("parent", &p);
  ASSERT_TRUE(f.buf->Sync(Background()));
  // "stored" is in the inner store but not in the written set.
  PutOpts via = WithRefs({"hidden"}, true);
  ASSERT_TRUE(f.inner->mem.PutBlock(Background(), "stored", &via));
  f.Put("leaf");
  f.Put("leaf2");
  f.Put("hidden");
  f.Put("old");
  f.Put("pinned");
  PutOpts root_opts = WithRefs({"leaf", "parent", "stored"}, true);
  f.Put("root", &root_opts);
  auto pin = f.buf->PinRoot(Background(), RefOf("pinned"));
  ASSERT_TRUE(pin);
  f.inner->TakeLog();
  BlockRef root = RefOf("root");
  ASSERT_FALSE(f.buf->DrainReachable(Background(), {&root, 1}));
  auto batches = f.inner->Batches();
  ASSERT_FALSE(batches.empty());
  auto last = batches.back();
  // "old" and "hidden" are dropped; leaves go before the root.
  EXPECT_EQ(last.size(), 4u);
  auto pos = [&](std::string_view d) {
    return std::find(last.begin(), last.end(), Text(RefOf(d))) - last.begin();
  };
  EXPECT_LT(pos("leaf"), pos("root"));
  EXPECT_LT(pos("leaf2"), pos("root"));
  EXPECT_LT(pos("pinned"), static_cast<long>(last.size()));
  EXPECT_EQ(pos("old"), static_cast<long>(last.size()));
  EXPECT_EQ(pos("hidden"), static_cast<long>(last.size()));
  EXPECT_EQ(f.buf->PendingShape().pending, 0);
}

TEST(BufferedStorePins, PruningRefusesAReachablePendingRemoval) {
  Fixture f;
  PutOpts o = WithRefs({"child"}, true);
  f.Put("root", &o);
  f.Put("other");
  ASSERT_FALSE(f.buf->RmBlock(Background(), RefOf("child")));
  BlockRef root = RefOf("root");
  Error err = f.buf->DrainReachable(Background(), {&root, 1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "pending tombstone under the committed root: block not found: " + Text(RefOf("child")));
  EXPECT_TRUE(errors::Is(err, ErrNotFound));
  EXPECT_EQ(f.buf->PendingShape().pending, 3);
  EXPECT_TRUE(f.inner->Batches().empty());
}

TEST(BufferedStorePins, ReleaseUnreached) {
  {
    Fixture f({}, true);
    f.Put("x");
    ASSERT_TRUE(f.buf->Sync(Background()));
    f.inner->TakeLog();
    EXPECT_FALSE(f.buf->ReleaseUnreached(Background(), {}));
    EXPECT_TRUE(f.inner->TakeLog().empty());
  }
  BufferedStoreSettings s;
  s.RecordWrites = true;
  Fixture f(s, true);
  PutOpts o = WithRefs({"kept"}, true);
  f.Put("root", &o);
  f.Put("kept");
  f.Put("lost");
  ASSERT_TRUE(f.buf->Sync(Background()));
  f.inner->TakeLog();
  BlockRef root = RefOf("root");
  ASSERT_FALSE(f.buf->ReleaseUnreached(Background(), {&root, 1}));
  EXPECT_EQ(f.inner->TakeLog(), std::vector<std::string>{"release:" + Text(RefOf("lost"))});
  ASSERT_FALSE(f.buf->ReleaseUnreached(Background(), {&root, 1}));
  EXPECT_TRUE(f.inner->TakeLog().empty());
}

TEST(BufferedStorePins, RootOperationsDrainWhereTheInnerStoreMustSeeTheWrites) {
  Fixture f({}, true);
  f.Put("a");
  BlockRef a = RefOf("a");
  ASSERT_FALSE(f.buf->MarkRootsComplete(Background(), {&a, 1}));
  f.inner->TakeLog();
  NamedRoot nr{"head", a};
  ASSERT_FALSE(f.buf->SetRetainedRoots(Background(), {}, {&nr, 1}));
  EXPECT_EQ(f.inner->TakeLog(), (std::vector<std::string>{"batch:1", "sync", "retain"}));
  f.Put("b");
  ASSERT_FALSE(f.buf->ReleaseRoots(Background(), {&a, 1}));
  EXPECT_EQ(f.inner->TakeLog(),
            (std::vector<std::string>{"exists", "batch:1", "sync", "release:" + Text(a)}));
  f.Put("c");
  ASSERT_FALSE(f.buf->MarkRootsComplete(Background(), {&a, 1}));
  EXPECT_EQ(f.inner->TakeLog(), (std::vector<std::string>{"exists", "complete:1"}));
}

TEST(BufferedStorePins, StageWithoutRetentionWritesToTheInnerStore) {
  Fixture f;
  f.Put("pending");
  auto stage = f.buf->OpenStage(Background());
  ASSERT_TRUE(stage);
  EXPECT_TRUE(*stage->view->GetBlock(Background(), RefOf("pending")));
  ASSERT_TRUE(stage->view->PutBlock(Background(), "direct", nullptr));
  EXPECT_TRUE(f.InnerHas("direct"));
  stage->release();
}

}  // namespace
}  // namespace db::block

namespace db::block {
namespace {

TEST(BufferedStore, ReadsOfPendingWritesAreMarkedStaged) {
  Fixture f;
  f.Put("pending");
  ASSERT_TRUE(f.inner->mem.PutBlock(Background(), "inner only", nullptr));
  struct Case {
    std::string data;
    bool stored;
    bool admitted;
  } cases[] = {{"pending", false, false},
               {"pending", true, false},
               {"inner only", false, true},
               {"inner only", true, true}};
  for (const auto& c : cases) {
    BlockRef ref = RefOf(c.data);
    auto mark = std::make_shared<BlockReadMark>(&ref);
    Context ctx = WithBlockReadMark(Background(), mark);
    bool found = c.stored ? f.buf->GetStoredBlock(ctx, ref)->has_value()
                          : f.buf->GetBlock(ctx, ref)->has_value();
    ASSERT_TRUE(found) << c.data;
    MarkDurableRead(ctx, ref, DurableReadGeneration());
    EXPECT_EQ(mark->admission().second, c.admitted) << c.data << " stored=" << c.stored;
  }
}

}  // namespace
}  // namespace db::block
