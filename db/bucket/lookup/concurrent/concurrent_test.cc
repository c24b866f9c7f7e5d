#include "db/bucket/lookup/concurrent/concurrent.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"
#include "db/block/store/store.h"
#include "db/bucket/testing/testing.h"
#include "db/dex/dex.h"

namespace db::bucket::lookup::concurrent {
namespace {

using base::context::Background;
using bucket::testing::MemBucket;
using bucket::testing::TestConfig;

struct Volumes {
  std::vector<std::shared_ptr<MemBucket>> buckets;
  std::vector<BucketHandlePtr> handles;

  explicit Volumes(int n) {
    for (int i = 0; i < n; ++i) {
      buckets.push_back(std::make_shared<MemBucket>(TestConfig("b")));
      handles.push_back(NewBucketHandle("b", buckets.back()));
    }
  }
};

Config Conf() {
  Config c;
  c.bucket_conf = *TestConfig("b");
  return c;
}

block::BlockRef PutIn(MemBucket& b, std::string_view data) {
  return b.mem.PutBlock(Background(), data, nullptr)->ref;
}

TEST(ConcurrentLookup, FirstHitWinsAndTheRestStop) {
  Volumes v(3);
  v.buckets[0]->hold = true;  // slow: answers only when its read is cancelled
  block::BlockRef ref = PutIn(*v.buckets[2], "data");
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, Conf());
  ctrl->PushBucketHandles(Background(), v.handles);

  auto got = ctrl->LookupBlock(Background(), ref, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "data");
  // The slow volume's read was cancelled when the lookup returned.
  v.buckets[0]->released.Wait();

  auto stored = ctrl->LookupStoredBlock(Background(), ref, {});
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ((*stored)->Data, "data");
}

TEST(ConcurrentLookup, ErrorsAndMisses) {
  Volumes v(2);
  block::BlockRef ref = PutIn(*v.buckets[1], "data");
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, Conf());
  ctrl->PushBucketHandles(Background(), v.handles);

  // A volume that fails while the other has the block: whichever answers first decides, and
  // the failure is never swallowed when it comes first.
  Error broken = base::errors::New("volume broken");
  v.buckets[0]->fail = broken;
  v.buckets[1]->hold = true;
  auto failed = ctrl->LookupBlock(Background(), ref, {});
  EXPECT_EQ(failed.error(), broken);
  // The held read was cancelled; it is over before the volumes change.
  v.buckets[1]->released.Wait();

  // Neither volume has it: not found, no error.
  v.buckets[0]->fail = nullptr;
  v.buckets[1]->hold = false;
  auto missing = ctrl->LookupBlock(Background(), *block::BuildBlockRef("other", nullptr), {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  EXPECT_EQ(ctrl->LookupBlock(Background(), block::BlockRef(), {}).error(),
            block::ErrEmptyBlockRef);
}

TEST(ConcurrentLookup, WaitsForTheFirstPush) {
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, Conf());
  block::BlockRef ref = *block::BuildBlockRef("x", nullptr);
  auto result = base::chan::Chan<Error>::Make(1);
  base::task::Start([&, result] {
    auto got = ctrl->LookupBlock(Background(), ref, {});
    result.Send(Background(), got ? Error() : got.error());
  });
  EXPECT_FALSE(result.TryRecv());
  ctrl->PushBucketHandles(Background(), {});
  auto err = result.Recv(Background());
  EXPECT_EQ((**err).Message(), "b: bucket not found");

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto fresh = NewLookupController(base::log::Logger(), nullptr, Conf());
  EXPECT_EQ(fresh->LookupBlock(ctx, ref, {}).error(), base::context::Canceled());
}

TEST(ConcurrentLookup, TimeoutNotFound) {
  Volumes v(1);
  v.buckets[0]->hold = true;
  Config conf = Conf();
  conf.lookup_timeout_dur = "1ms";
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, conf);
  ctrl->PushBucketHandles(Background(), v.handles);
  block::BlockRef ref = *block::BuildBlockRef("x", nullptr);
  EXPECT_EQ(ctrl->LookupBlock(Background(), ref, {}).error(), base::context::DeadlineExceeded());
  const LookupBlockOption as_missing[] = {[](LookupBlockOpts& o) { o.TimeoutNotFound = true; }};
  auto got = ctrl->LookupBlock(Background(), ref, as_missing);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST(ConcurrentLookup, ExistsBatchLocalOnly) {
  Volumes v(2);
  block::BlockRef a = PutIn(*v.buckets[0], "a");
  block::BlockRef b = PutIn(*v.buckets[1], "b");
  block::BlockRef c = *block::BuildBlockRef("c", nullptr);
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, Conf());
  ctrl->PushBucketHandles(Background(), v.handles);
  const LookupBlockOption local[] = {WithLocalOnly()};
  std::vector<block::BlockRef> refs{a, b, c};
  auto got = ctrl->LookupBlockExistsBatch(Background(), refs, local);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<bool>{true, true, false}));
  auto slow = ctrl->LookupBlockExistsBatch(Background(), refs, {});
  EXPECT_EQ(*slow, (std::vector<bool>{true, true, false}));

  v.buckets[1]->short_batch = true;
  EXPECT_EQ(ctrl->LookupBlockExistsBatch(Background(), refs, local).error().Message(),
            "bucket exists batch returned 2 results for 3 refs");
  EXPECT_TRUE(ctrl->LookupBlockExistsBatch(Background(), {}, local)->empty());
}

TEST(ConcurrentLookup, PutToEveryVolume) {
  Volumes v(3);
  auto ro = NewLookupController(base::log::Logger(), nullptr, Conf());
  ro->PushBucketHandles(Background(), v.handles);
  EXPECT_EQ(ro->PutBlock(Background(), "x", nullptr).err, ErrReadOnly);

  Config conf = Conf();
  conf.put_block_behavior = PutBlockBehavior_ALL;
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, conf);
  ctrl->PushBucketHandles(Background(), {});
  LookupPut none = ctrl->PutBlock(Background(), "x", nullptr);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.existed);
  EXPECT_TRUE(none.refs.empty());

  Error broken = base::errors::New("disk full");
  v.buckets[1]->fail = broken;
  PutIn(*v.buckets[0], "x");
  ctrl->PushBucketHandles(Background(), v.handles);
  LookupPut put = ctrl->PutBlock(Background(), "x", nullptr);
  EXPECT_EQ(put.err, broken);
  ASSERT_EQ(put.refs.size(), 2u);
  EXPECT_FALSE(put.existed);  // the third volume did not have it
  block::BlockRef want = *block::BuildBlockRef("x", nullptr);
  for (const ObjectRef& r : put.refs) {
    EXPECT_EQ(r.bucket_id, "b");
    EXPECT_TRUE(block::EqualsRef(r.root_ref.get(), &want));
  }
  EXPECT_TRUE(
      *v.buckets[2]->mem.GetBlockExists(Background(), put.refs[0].root_ref.value_or_default()));
}

TEST(ConcurrentLookup, ReadScope) {
  Volumes one(1);
  Config conf = Conf();
  conf.put_block_behavior = PutBlockBehavior_ALL;
  auto ctrl = NewLookupController(base::log::Logger(), nullptr, conf);
  ctrl->PushBucketHandles(Background(), one.handles);
  auto scope = ctrl->BeginReadOperation(Background());
  ASSERT_TRUE(scope.has_value());
  EXPECT_NE(scope->lookup.get(), static_cast<Lookup*>(ctrl.get()));
  EXPECT_EQ(scope->lookup->PutBlock(Background(), "x", nullptr).err, ErrReadOnly);
  block::BlockRef ref = PutIn(*one.buckets[0], "y");
  EXPECT_TRUE(*scope->lookup->LookupBlock(Background(), ref, {}));
  scope->release();

  Volumes two(2);
  ctrl->PushBucketHandles(Background(), two.handles);
  auto same = ctrl->BeginReadOperation(Background());
  EXPECT_EQ(same->lookup.get(), static_cast<Lookup*>(ctrl.get()));
}

// A block that no volume has comes from the fallback store and is written back into both.
TEST(ConcurrentLookup, FallbackThenWriteBack) {
  bus::directive::testing::Harness h;
  auto entry = std::make_shared<block::MemStore>();
  block::PutOpts with_refs;
  with_refs.refs_known = true;
  block::BlockRef ref = entry->PutBlock(Background(), "far away", &with_refs)->ref;
  block::BlockRef no_refs = entry->PutBlock(Background(), "refs unknown", nullptr)->ref;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  h.Set({bus::directive::NewFuncResolver(
      [entry, lookups](const base::context::Context&, const bus::directive::ResolverHandlerPtr& r) {
        lookups->fetch_add(1);
        r->AddValue(bus::directive::MakeValue(block::store::NewStore("entry", entry)));
        return Error();
      })});
  Volumes v(2);
  Config conf = Conf();
  conf.fallback_block_store_id = "entry";
  conf.writeback_behavior = WritebackBehavior_ALL;
  auto ctrl = NewLookupController(base::log::Logger(), h.c.get(), conf);
  ctrl->PushBucketHandles(Background(), v.handles);

  // Before Execute the fallback store cannot resolve: a miss waits until its context ends.
  {
    auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::milliseconds(20));
    auto early = ctrl->LookupBlock(ctx, ref, {});
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), base::context::Canceled());
    cancel();
    EXPECT_EQ(lookups->load(), 0);
  }
  auto [run, stop] = base::context::WithCancel(Background());
  ASSERT_FALSE(ctrl->Execute(run));

  auto got = ctrl->LookupBlock(Background(), ref, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "far away");
  for (const auto& b : v.buckets) {
    auto stored = b->mem.GetStoredBlock(Background(), ref);
    ASSERT_TRUE(stored.has_value() && *stored);
    EXPECT_TRUE((*stored)->RefsKnown);
  }
  // A local-only existence batch asks the fallback store for what no volume has.
  block::BlockRef nowhere = *block::BuildBlockRef("nowhere", nullptr);
  const LookupBlockOption local[] = {WithLocalOnly()};
  std::vector<block::BlockRef> refs{no_refs, nowhere};
  EXPECT_EQ(*ctrl->LookupBlockExistsBatch(Background(), refs, local),
            (std::vector<bool>{true, false}));

  // Without known refs the block is returned but not written back.
  EXPECT_TRUE(*ctrl->LookupBlock(Background(), no_refs, {}));
  EXPECT_FALSE(*v.buckets[0]->mem.GetBlockExists(Background(), no_refs));
  // Every miss used the one store found at the first.
  EXPECT_EQ(lookups->load(), 1);
  stop();
}

// With LOOKUP_DIRECTIVE a miss asks the network once: a peer's block is the answer; with no
// peer answering the lookup ends at the first idle, not found; local-only reads never ask.
TEST(ConcurrentLookup, NetworkMiss) {
  bus::directive::testing::Harness h;
  block::BlockRef ref = *block::BuildBlockRef("from a peer", nullptr);
  h.Set({bus::directive::NewFuncResolver([](const base::context::Context&,
                                            const bus::directive::ResolverHandlerPtr& r) {
    r->AddValue(bus::directive::MakeValue(std::make_shared<const dex::LookupBlockFromNetworkValue>(
        std::string("from a peer"), std::vector<proto::runtime::Owned<block::BlockRef>>{}, true)));
    return Error();
  })});
  Volumes v(1);
  Config conf = Conf();
  conf.not_found_behavior = NotFoundBehavior_LOOKUP_DIRECTIVE;
  auto ctrl = NewLookupController(base::log::Logger(), h.c.get(), conf);
  ctrl->PushBucketHandles(Background(), v.handles);
  auto got = ctrl->LookupBlock(Background(), ref, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "from a peer");

  const LookupBlockOption local[] = {WithLocalOnly()};
  block::BlockRef other = *block::BuildBlockRef("other", nullptr);
  EXPECT_FALSE(*ctrl->LookupBlock(Background(), other, local));

  h.Set({});
  auto quiet = ctrl->LookupBlock(Background(), other, {});
  ASSERT_TRUE(quiet.has_value()) << quiet.error().Message();
  EXPECT_FALSE(*quiet);
}

TEST(ConcurrentLookup, ConfigValidation) {
  struct Case {
    void (*set)(Config&);
    const char* err;  // null: valid
  } cases[] = {
      {[](Config&) {}, nullptr},
      {[](Config& c) { c.bucket_conf = nullptr; }, "bucket id cannot be empty"},
      {[](Config& c) { c.bucket_conf->rev = 0; }, "bucket rev cannot be empty"},
      {[](Config& c) { c.not_found_behavior = NotFoundBehavior_LOOKUP_DIRECTIVE_WAIT; }, nullptr},
      {[](Config& c) { c.not_found_behavior = NotFoundBehavior(3); },
       "unknown not found behavior: 3"},
      {[](Config& c) { c.put_block_behavior = PutBlockBehavior(7); },
       "unknown put block behavior: 7"},
      {[](Config& c) { c.lookup_timeout_dur = ""; }, nullptr},
  };
  for (const Case& c : cases) {
    LookupConfig lc(Conf());
    c.set(lc.rec);
    Error err = lc.Validate();
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  LookupConfig bad_dur(Conf());
  bad_dur.rec.lookup_timeout_dur = "3 parsecs";
  EXPECT_EQ(bad_dur.Validate().Message().rfind("lookup_timeout_dur: ", 0), 0u);

  auto ctrl = NewLookupController(base::log::Logger(), nullptr, Conf());
  EXPECT_EQ(ctrl->GetControllerInfo().description, "bucket lookup b");
}

}  // namespace
}  // namespace db::bucket::lookup::concurrent
