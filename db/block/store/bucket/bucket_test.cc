#include "db/block/store/bucket/bucket.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/controller/loader/loader.h"
#include "bus/core/core.h"
#include "bus/directive/handlers.h"
#include "db/block/memstore.h"
#include "db/block/store/controller/controller.h"
#include "proto/testing/forms.h"

namespace db::block::store::bucket {
namespace {

using base::context::Background;

Config MakeConfig(std::string block_store_id, std::string bucket_store_id = "") {
  Config c;
  c.block_store_id = std::move(block_store_id);
  c.bucket_store_id = std::move(bucket_store_id);
  c.bucket_config = *db::bucket::NewConfig("bkt", 1, nullptr);
  return c;
}

TEST(BlockStoreBucketConfig, FormsAndValidate) {
  Config c = MakeConfig("s", "t");
  c.not_found_if_idle = true;
  proto::testing::ExpectForms(c,
                              {.hex = "0A 01 73 12 07 0A 03 62 6B 74 10 01 1A 01 74 20 01",
                               .json = R"({"blockStoreId":"s","bucketConfig":{"id":"bkt","rev":1},)"
                                       R"("bucketStoreId":"t","notFoundIfIdle":true})"});

  // Both spellings of every name read the same; unknown keys are passed over.
  Config snake, camel;
  ASSERT_FALSE(snake.UnmarshalJSON(
      R"({"block_store_id":"s","bucket_config":{"id":"bkt","rev":1},"bucket_store_id":"t",)"
      R"("not_found_if_idle":true,"other":1})"));
  ASSERT_FALSE(camel.UnmarshalJSON(*c.MarshalJSON()));
  EXPECT_TRUE(snake.EqualVT(c));
  EXPECT_TRUE(camel.EqualVT(c));
  ASSERT_FALSE(camel.UnmarshalJSON(R"({"bucketConfig":null})"));
  EXPECT_EQ(camel.bucket_config.get(), nullptr);

  BucketStoreConfig a(c), b(c);
  EXPECT_TRUE(a.EqualsConfig(&b));
  b.rec.bucket_config->rev = 2;
  EXPECT_FALSE(a.EqualsConfig(&b));

  struct Case {
    Config conf;
    Error want;
  };
  Config no_bucket = MakeConfig("s");
  no_bucket.bucket_config = nullptr;
  Config no_rev = MakeConfig("s");
  no_rev.bucket_config->rev = 0;
  Config blank_id = MakeConfig("s");
  blank_id.bucket_config->id = " ";
  for (const Case& tc : std::vector<Case>{{MakeConfig(""), ErrBlockStoreIDEmpty},
                                          {no_bucket, db::bucket::ErrBucketIDEmpty},
                                          {blank_id, db::bucket::ErrBucketIDEmpty},
                                          {no_rev, db::bucket::ErrBucketRevEmpty},
                                          {MakeConfig("s"), nullptr}}) {
    Error got = BucketStoreConfig(tc.conf).Validate();
    EXPECT_TRUE(tc.want ? base::errors::Is(got, tc.want) : !got)
        << tc.conf.MarshalJSON().value_or("") << ": " << (got ? got.Message() : "ok");
  }
}

// A block store offered on a core bus by the block-store controller, and the bucket controllers
// under test beside it.
struct Fixture {
  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  // Shared with the builders, which may run in a rebuild while the bus closes.
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  bus::core::CoreBus cb = *bus::core::NewCoreBus(Background(), base::log::Logger());

  std::vector<bus::bus::ReleaseFn> bucket_ctrls;

  // The bucket controllers leave first: closing the bus withdraws the stores, and a bucket
  // controller still running would start rebuilding its handle in a task that outlives the test.
  ~Fixture() {
    for (auto& rel : bucket_ctrls) rel();
    (void)cb.bus->Close();
  }

  // Offers store under id; the release function withdraws it.
  bus::bus::ReleaseFn AddStore(std::string id, StorePtr store) {
    auto ctrl = controller::NewController(
        base::log::Logger(), std::nullopt,
        [builds = builds, id, store](const Context&, util::refcount::ReleaseFn)
            -> std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error> {
          ++*builds;
          return {NewStore(id, store), nullptr, nullptr};
        },
        {id}, false, false, false, {});
    return *cb.bus->AddController(Background(), ctrl, nullptr);
  }

  std::shared_ptr<Controller> AddBucketController(const Config& conf) {
    auto ctrl = NewController(cb.bus, conf);
    auto rel = cb.bus->AddController(Background(), ctrl, nullptr);
    EXPECT_TRUE(rel);
    if (rel) bucket_ctrls.push_back(std::move(*rel));
    return ctrl;
  }

  Result<db::bucket::BuiltBucketAPI> Build(std::string bucket_id, std::string store_id) {
    return db::bucket::ExBuildBucketAPI(Background(), *cb.bus, true, std::move(bucket_id),
                                        std::move(store_id), nullptr);
  }
};

TEST(BlockStoreBucket, OfferedUnderItsStoreIds) {
  struct Case {
    std::string bucket_store_id, offered_as;
  };
  for (const Case& tc : std::vector<Case>{{"", "st"}, {"alias", "alias"}}) {
    SCOPED_TRACE(tc.offered_as);
    Fixture f;
    f.AddStore("st", f.mem);
    auto ctrl = f.AddBucketController(MakeConfig("st", tc.bucket_store_id));
    EXPECT_EQ(ctrl->GetBucketStoreId(), tc.offered_as);

    auto built = f.Build("bkt", tc.offered_as);
    ASSERT_TRUE(built) << built.error().Message();
    ASSERT_TRUE(built->handle);
    EXPECT_EQ(built->handle->GetID(), "bkt");
    EXPECT_TRUE(built->handle->GetExists());
    auto bkt = built->handle->GetBucket();
    EXPECT_EQ(bkt->GetBucketConfig()->rev, 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<Bucket>(bkt)->GetID(), "st");

    // Writes and reads go to the block store unchanged.
    auto put = bkt->PutBlock(Background(), "data", nullptr);
    ASSERT_TRUE(put);
    EXPECT_EQ(*f.mem->GetBlock(Background(), put->ref), "data");
    EXPECT_TRUE(*bkt->GetBlockExists(Background(), put->ref));
    EXPECT_FALSE(bkt->RmBlock(Background(), put->ref));
    EXPECT_FALSE(*f.mem->GetBlockExists(Background(), put->ref));
    built->reference->Release();

    // Another bucket id, or the same bucket under another store id, gets no resolver.
    std::string other = tc.bucket_store_id.empty() ? "alias" : "st";
    for (auto [b, s] : {std::pair<std::string, std::string>{"bkt", other}, {"other", "st"}}) {
      auto none = f.Build(b, s);
      ASSERT_TRUE(none);
      EXPECT_FALSE(none->handle) << b << " " << s;
    }

    // The handle stays built while nothing refers to it.
    auto again = f.Build("bkt", tc.offered_as);
    ASSERT_TRUE(again && again->handle);
    EXPECT_EQ(again->handle, built->handle);
    again->reference->Release();
    EXPECT_EQ(f.builds->load(), 1);
  }
}

TEST(BlockStoreBucket, ReadOnlyStoreRefusesWrites) {
  Fixture f;
  BlockRef ref = f.mem->PutBlock(Background(), "kept", nullptr)->ref;
  f.AddStore("ro", NewStoreReadThrough([m = f.mem] { return m; }, nullptr, nullptr));
  f.AddBucketController(MakeConfig("ro"));
  auto built = f.Build("bkt", "ro");
  ASSERT_TRUE(built && built->handle);
  auto bkt = built->handle->GetBucket();
  EXPECT_EQ(*bkt->GetBlock(Background(), ref), "kept");
  auto put = bkt->PutBlock(Background(), "new", nullptr);
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::errors::Is(put.error(), ErrReadOnly));
  EXPECT_TRUE(base::errors::Is(bkt->RmBlock(Background(), ref), ErrReadOnly));
  built->reference->Release();
}

TEST(BlockStoreBucket, StoreWithdrawnDropsAndRebuildsTheHandle) {
  Fixture f;
  auto remove_store = f.AddStore("st", f.mem);
  auto ctrl = f.AddBucketController(MakeConfig("st"));

  base::wait::WaitCh released = base::wait::WaitCh::Make();
  auto built = ctrl->BuildBucketAPI(Background(), [released] { released.Close(); });
  ASSERT_TRUE(built) << built.error().Message();
  auto first = built->handle;
  ASSERT_TRUE(first);

  remove_store();
  released.Wait();
  built->release();

  // Without the store the next build waits; offering it again completes it.
  auto next = std::make_shared<base::chan::Chan<Result<Controller::Built>>>(
      base::chan::Chan<Result<Controller::Built>>::Make(1));
  base::task::Start([ctrl, next] { next->TrySend(ctrl->BuildBucketAPI(Background(), nullptr)); });
  f.AddStore("st", f.mem);
  auto second = **next->Recv(Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->handle, first);
  second->release();
}

TEST(BlockStoreBucket, MissingStoreWhenIdleFailsTheBuildAndExecute) {
  Fixture f;
  Config conf = MakeConfig("absent");
  conf.not_found_if_idle = true;
  auto ctrl = NewController(f.cb.bus, conf);
  auto exec = base::chan::Chan<Error>::Make(1);
  base::task::Start([ctrl, exec] { exec.TrySend(ctrl->Execute(Background())); });
  auto built = ctrl->BuildBucketAPI(Background(), nullptr);
  ASSERT_FALSE(built);
  EXPECT_TRUE(base::errors::Is(built.error(), ErrBlockStoreNotFound)) << built.error().Message();
  EXPECT_TRUE(base::errors::Is(**exec.Recv(Background()), ErrBlockStoreNotFound));
}

TEST(BlockStoreBucket, MissingStoreWhenIdleEndsTheControllerAndItRestarts) {
  Fixture f;
  Config conf = MakeConfig("absent");
  conf.not_found_if_idle = true;

  auto vals =
      base::chan::Chan<std::shared_ptr<bus::controller::loader::ExecControllerValue>>::Make();
  auto added = f.cb.bus->AddDirective(
      Background(),
      bus::controller::loader::NewExecController(NewFactory(f.cb.bus),
                                                 std::make_shared<BucketStoreConfig>(conf)),
      bus::directive::NewTypedCallbackHandler<bus::controller::loader::ExecControllerValue>(
          [vals](const auto& v) { vals.TrySend(v.GetValue()); }, nullptr, nullptr, nullptr));
  ASSERT_TRUE(added);
  auto next = [&] { return **vals.Recv(Background()); };

  auto running = next();
  ASSERT_TRUE(running->GetController());
  EXPECT_EQ(running->GetController()->GetControllerInfo().id, kControllerID);
  EXPECT_EQ(running->GetController()->GetControllerInfo().description, "block-store backed bucket");

  // The first build fails; a BuildBucketAPI directive would do the same, and would be handed to
  // the restarted controller too while it lingers.
  auto ctrl = std::dynamic_pointer_cast<Controller>(running->GetController());
  ASSERT_TRUE(ctrl);
  auto built = ctrl->BuildBucketAPI(Background(), nullptr);
  ASSERT_FALSE(built);
  EXPECT_TRUE(base::errors::Is(built.error(), ErrBlockStoreNotFound)) << built.error().Message();

  auto failed = next();
  EXPECT_FALSE(failed->GetController());
  EXPECT_TRUE(base::errors::Is(failed->GetError(), ErrBlockStoreNotFound));
  auto restarted = next();
  EXPECT_TRUE(restarted->GetController());
  EXPECT_NE(restarted->GetController(), running->GetController());
  added->reference->Release();
}

}  // namespace
}  // namespace db::block::store::bucket
