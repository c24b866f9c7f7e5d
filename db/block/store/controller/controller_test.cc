#include "db/block/store/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>

#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/block/memstore.h"
#include "db/dex/dex.h"

namespace db::block::store::controller {
namespace {

using base::context::Background;

struct Counted {
  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  std::atomic<int> builds{0}, releases{0};
  StoreBuilder Builder() {
    return [this](const Context&, util::refcount::ReleaseFn)
               -> std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error> {
      ++builds;
      return {NewStore("st", mem), [this] { ++releases; }, nullptr};
    };
  }
};

struct TestBus {
  bus::bus::BusPtr b;
  TestBus() {
    b = bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  }
  ~TestBus() { (void)b->Close(); }
};

TEST(BlockStoreController, LazyStoreAndLookupIds) {
  Counted c;
  auto ctrl = NewController(base::log::Logger(), std::nullopt, c.Builder(), {"st"}, false, true,
                            false, {"bkt"});
  EXPECT_EQ(ctrl->GetHeldStore(), nullptr);
  TestBus tb;
  ASSERT_TRUE(tb.b->AddController(Background(), ctrl, nullptr));

  for (const char* id : {"st", ""}) {
    auto found = ExLookupFirstBlockStore(Background(), *tb.b, id, false, nullptr);
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_NE(found->store, nullptr);
    EXPECT_EQ(found->store->GetID(), "st");
    found->reference->Release();
  }
  auto none = ExLookupFirstBlockStore(Background(), *tb.b, "other", true, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->store, nullptr);
}

TEST(BlockStoreController, BuiltPerRunOfReferences) {
  Counted c;
  auto ctrl = NewController(base::log::Logger(), std::nullopt, c.Builder(), {"st"}, false, false,
                            false, {});
  EXPECT_FALSE(ctrl->Execute(Background()));
  EXPECT_EQ(c.builds.load(), 0);
  for (int run = 1; run <= 2; ++run) {
    auto held = ctrl->WaitBlockStore(Background());
    ASSERT_TRUE(held);
    EXPECT_NE(ctrl->GetHeldStore(), nullptr);
    held->second->Release();
    EXPECT_EQ(ctrl->GetHeldStore(), nullptr);
    EXPECT_EQ(c.builds.load(), run);
    EXPECT_EQ(c.releases.load(), run);
  }
}

TEST(BlockStoreController, ResolveOnStartHoldsUntilClose) {
  Counted c;
  auto ctrl =
      NewController(base::log::Logger(), std::nullopt, c.Builder(), {"st"}, true, false, false, {});
  EXPECT_FALSE(ctrl->Execute(Background()));
  auto held = ctrl->WaitBlockStore(Background());
  ASSERT_TRUE(held);
  held->second->Release();
  EXPECT_NE(ctrl->GetHeldStore(), nullptr);
  EXPECT_EQ(c.builds.load(), 1);
  EXPECT_FALSE(ctrl->Close());
  EXPECT_EQ(ctrl->GetHeldStore(), nullptr);
  EXPECT_EQ(c.releases.load(), 1);
}

TEST(BlockStoreController, NetworkLookupsByBucket) {
  for (bool skip : {true, false}) {
    Counted c;
    BlockRef have = c.mem->PutBlock(Background(), "blk", nullptr)->ref;
    BlockRef missing = *BuildBlockRef("none", nullptr);
    auto ctrl = NewController(base::log::Logger(), std::nullopt, c.Builder(), {}, false, skip,
                              false, {"bkt"});
    TestBus tb;
    ASSERT_TRUE(tb.b->AddController(Background(), ctrl, nullptr));
    auto lookup = [&](std::string bucket, const BlockRef& ref) {
      return bus::bus::ExecWaitValue<dex::LookupBlockFromNetworkValuePtr>(
          Background(), *tb.b, dex::NewLookupBlockFromNetwork(std::move(bucket), ref),
          bus::bus::ReturnWhenIdle(), nullptr, nullptr);
    };
    auto got = lookup("bkt", have);
    ASSERT_TRUE(got && got->value);
    EXPECT_EQ((*got->value)->GetData(), "blk");
    got->reference->Release();

    got = lookup("bkt", missing);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value != nullptr, !skip);
    if (got->reference) got->reference->Release();

    got = lookup("", have);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, nullptr);
  }
}

}  // namespace
}  // namespace db::block::store::controller
