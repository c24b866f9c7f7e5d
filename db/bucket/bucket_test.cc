#include "db/bucket/bucket.h"

#include <gtest/gtest.h>

#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"
#include "db/block/memstore.h"
#include "db/block/publish.h"
#include "db/bucket/rw.h"
#include "db/bucket/testing/testing.h"
#include "proto/testing/forms.h"

namespace db::bucket {
namespace {

using base::context::Background;
using bus::directive::NewFuncResolver;
using bus::directive::ResolverHandlerPtr;
using proto::testing::Bytes;
using proto::testing::Hex;

TEST(BucketConfig, Forms) {
  auto conf = NewConfig("b1", 3, nullptr);
  ASSERT_TRUE(conf.has_value());
  conf->put_opts.emplace().hash_type = net::hash::HashType_SHA256;
  conf->lookup.emplace().disable = true;
  proto::testing::ExpectForms(
      *conf,
      {.hex = "0A 02 62 31 10 03 22 02 08 01 2A 02 08 01",
       .json =
           R"({"id":"b1","rev":3,"putOpts":{"hashType":"HashType_SHA256"},"lookup":{"disable":true}})"});

  // The second spelling is read too, and field 3 is kept and written back.
  Config read;
  ASSERT_FALSE(read.UnmarshalJSON(R"({"id":"x","put_opts":{}})"));
  EXPECT_TRUE(read.put_opts);
  Config with3;
  ASSERT_FALSE(with3.UnmarshalVT(Bytes("0A 01 61 1A 01 7A 10 01")));
  EXPECT_EQ(Hex(with3.MarshalVT()), "0A 01 61 10 01 1A 01 7A");
  EXPECT_EQ(Config().UnmarshalVT(Bytes("22 01")).Message(), "unexpected EOF");
  EXPECT_EQ(Config().UnmarshalVT(Bytes("20 01")).Message(),
            "proto: wrong wireType = 0 for field PutOpts");
}

TEST(BucketConfig, Validation) {
  EXPECT_EQ(NewConfig(" \t", 1, nullptr).error(), ErrBucketIDEmpty);
  EXPECT_EQ(NewConfig("b", 0, nullptr).error(), ErrBucketRevEmpty);
  EXPECT_EQ(NewConfig("", 0, nullptr).error(), ErrBucketIDEmpty);
  LookupConfig lookup;
  lookup.disable = true;
  EXPECT_TRUE(NewConfig("b", 1, &lookup)->lookup->disable);

  BucketOpArgs args;
  EXPECT_EQ(Validate(&args), ErrBucketIDEmpty);
  args.bucket_id = "  ";
  EXPECT_FALSE(Validate(&args));

  EXPECT_FALSE(NewBucketInfo(nullptr));
  Config b = *NewConfig("b", 1, nullptr);
  EXPECT_EQ(NewBucketInfo(&b)->config->id, "b");

  ApplyBucketConfigResult res;
  res.updated = false;
  EXPECT_FALSE(res.old_bucket_conf);
}

TEST(BucketHandle, WithAndWithoutBucket) {
  auto none = NewBucketHandle("b", nullptr);
  EXPECT_EQ(none->GetID(), "b");
  EXPECT_FALSE(none->GetExists());
  EXPECT_FALSE(none->GetBucket());
  EXPECT_FALSE(none->GetBucketConfig());
}

TEST(BucketRW, JoinsReadAndWriteSides) {
  auto read = std::make_shared<testing::MemBucket>(testing::TestConfig("r"));
  auto write = std::make_shared<testing::MemBucket>(testing::TestConfig("w"));
  BucketPtr alone = NewBucketRW(read, nullptr);
  auto put = alone->PutBlock(Background(), "x", nullptr);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(*read->mem.GetBlockExists(Background(), put->ref));

  BucketPtr rw = NewBucketRW(read, write);
  EXPECT_EQ(rw->GetBucketConfig()->id, "r");
  auto put2 = rw->PutBlock(Background(), "y", nullptr);
  EXPECT_TRUE(*write->mem.GetBlockExists(Background(), put2->ref));
  EXPECT_FALSE(*rw->GetBlockExists(Background(), put2->ref));  // reads go to the read side
  EXPECT_TRUE(**rw->GetBlock(Background(), put->ref) == "x");

  auto op = rw->BeginReadOperation(Background());
  ASSERT_TRUE(op.has_value());
  auto view = std::dynamic_pointer_cast<Bucket>(op->store);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetBucketConfig()->id, "r");
  op->release();
}

// A write side with every optional capability, switchable, counting what reaches it.
class CapStore final : public testing::MemBucket,
                       public block::RootRetainer,
                       public block::CompleteRootHolder,
                       public block::AtomicPublisher,
                       public block::PublicationReserver {
 public:
  CapStore() : MemBucket(testing::TestConfig("w")) {}

  bool KeepsHoldCounts() override { return true; }
  Error MarkRootsComplete(const Context&, std::span<const block::BlockRef>) override {
    ++calls;
    return nullptr;
  }
  Result<block::Stage> OpenStage(const Context&) override {
    ++calls;
    return block::Stage{stage, [this] { ++stage_released; }};
  }
  Result<block::ReleaseFunc> PinRoot(const Context&, const block::BlockRef&) override {
    ++calls;
    return block::ReleaseFunc([] {});
  }
  Error ReleaseRoots(const Context&, std::span<const block::BlockRef>) override {
    ++calls;
    return nullptr;
  }
  Result<std::vector<bool>> RootsComplete(const Context&,
                                          std::span<const block::BlockRef> refs) override {
    ++calls;
    return std::vector<bool>(refs.size(), true);
  }
  Error SetRetainedRoots(const Context&, std::span<const block::PutBatchEntry>,
                         std::span<const block::NamedRoot>) override {
    ++calls;
    return nullptr;
  }
  bool SupportsRootRetention() override { return retention; }
  Result<std::vector<bool>> HoldCompleteRoots(const Context&,
                                              std::span<const block::BlockRef> refs) override {
    return std::vector<bool>(refs.size(), true);
  }

  std::string AtomicPublicationVolumeID() override { return "vol-w"; }
  Error PublishAtomic(const Context&, block::AtomicPublication) override {
    ++published;
    return nullptr;
  }
  Result<block::ReceiptPtr> SubmitAtomic(const Context&, block::AtomicPublication) override {
    ++published;
    auto r = std::make_shared<block::PublicationReceipt>();
    r->Resolve(nullptr);
    return r;
  }
  bool SupportsAtomicPublication() override { return true; }

  Result<block::ReleaseFunc> AcquirePublicationPreparation(const Context&) override {
    ++reservations;
    return block::ReleaseFunc([] {});
  }
  Result<block::ReservationPtr> ReservePublication(const Context&, int64_t) override {
    ++reservations;
    return block::ReservationPtr();
  }
  bool SupportsPublicationReservations() override { return true; }
  Result<block::ReservationPtr> TryReservePublication(const Context&, int64_t) override {
    ++reservations;
    return block::ReservationPtr();
  }

  bool retention = true;
  block::StorePtr stage = std::make_shared<block::MemStore>();
  int calls = 0, stage_released = 0, published = 0, reservations = 0;
};

// Capabilities reach the write side; reads of a read operation never publish; what the joined
// store does not offer answers neutrally.
TEST(BucketRW, PassesCapabilitiesToTheWriteSide) {
  auto read = std::make_shared<testing::MemBucket>(testing::TestConfig("r"));
  auto write = std::make_shared<CapStore>();
  BucketPtr rw = NewBucketRW(read, write);
  auto* ret = dynamic_cast<block::RootRetainer*>(rw.get());
  auto* pub = dynamic_cast<block::AtomicPublisher*>(rw.get());
  auto* res = dynamic_cast<block::PublicationReserver*>(rw.get());
  ASSERT_TRUE(ret && pub && res && dynamic_cast<block::CompleteRootHolder*>(rw.get()));

  block::BlockRef ref = *block::BuildBlockRef("root", nullptr);
  std::vector<block::BlockRef> three{ref, ref, ref};
  EXPECT_TRUE(ret->SupportsRootRetention());
  EXPECT_TRUE(ret->KeepsHoldCounts());
  EXPECT_EQ(*ret->RootsComplete(Background(), three), std::vector<bool>(3, true));
  EXPECT_EQ(*block::HoldCompleteRoots(Background(), rw.get(), three), std::vector<bool>(3, true));
  EXPECT_EQ(write->calls, 1);
  // An empty list, an empty ref and entries without named roots never reach the store.
  EXPECT_TRUE(ret->RootsComplete(Background(), {})->empty());
  (*ret->PinRoot(Background(), block::BlockRef()))();
  std::vector<block::PutBatchEntry> entries(1);
  entries[0].Data = "x";
  EXPECT_FALSE(ret->SetRetainedRoots(Background(), entries, {}));
  EXPECT_EQ(write->calls, 1);

  // A stage is a read-write bucket of the same configuration; its release is the store's.
  auto stage = ret->OpenStage(Background());
  ASSERT_TRUE(stage.has_value());
  auto staged = std::dynamic_pointer_cast<Bucket>(stage->view);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->GetBucketConfig(), rw->GetBucketConfig());
  stage->release();
  EXPECT_EQ(write->stage_released, 1);

  EXPECT_TRUE(pub->SupportsAtomicPublication());
  EXPECT_EQ(pub->AtomicPublicationVolumeID(), "vol-w");
  EXPECT_FALSE(pub->PublishAtomic(Background(), {}));
  EXPECT_TRUE(pub->SubmitAtomic(Background(), {}).has_value());
  EXPECT_EQ(write->published, 2);

  // The joined store offers no reservations, whatever the write side does.
  EXPECT_FALSE(res->SupportsPublicationReservations());
  auto reserved = res->ReservePublication(Background(), 100);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_FALSE(*reserved);
  EXPECT_TRUE(res->AcquirePublicationPreparation(Background()).has_value());
  EXPECT_EQ(write->reservations, 0);

  // A read operation keeps the configuration but cannot publish.
  auto op = rw->BeginReadOperation(Background());
  ASSERT_TRUE(op.has_value());
  auto view = std::dynamic_pointer_cast<Bucket>(op->store);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetBucketConfig(), rw->GetBucketConfig());
  auto* view_pub = dynamic_cast<block::AtomicPublisher*>(view.get());
  ASSERT_TRUE(view_pub);
  EXPECT_FALSE(view_pub->SupportsAtomicPublication());
  EXPECT_EQ(view_pub->AtomicPublicationVolumeID(), "");
  EXPECT_EQ(view_pub->PublishAtomic(Background(), {}), block::ErrAtomicPublicationUnsupported);
  EXPECT_EQ(view_pub->SubmitAtomic(Background(), {}).error(),
            block::ErrAtomicPublicationUnsupported);
  op->release();
}

TEST(BucketRW, WithoutRetentionEverythingIsNeutral) {
  auto read = std::make_shared<testing::MemBucket>(testing::TestConfig("r"));
  auto write = std::make_shared<CapStore>();
  write->retention = false;
  BucketPtr rw = NewBucketRW(read, write);
  auto* ret = dynamic_cast<block::RootRetainer*>(rw.get());
  block::BlockRef ref = *block::BuildBlockRef("root", nullptr);
  std::vector<block::BlockRef> three{ref, ref, ref};
  EXPECT_FALSE(ret->SupportsRootRetention());
  EXPECT_FALSE(ret->KeepsHoldCounts());
  EXPECT_EQ(*ret->RootsComplete(Background(), three), std::vector<bool>(3, false));
  EXPECT_FALSE(ret->MarkRootsComplete(Background(), three));
  EXPECT_FALSE(ret->ReleaseRoots(Background(), three));
  (*ret->PinRoot(Background(), ref))();
  EXPECT_EQ(write->calls, 0);

  // The stage of a store without retention is the bucket's own store under a new wrapper.
  auto stage = ret->OpenStage(Background());
  ASSERT_TRUE(stage.has_value());
  auto staged = std::dynamic_pointer_cast<Bucket>(stage->view);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->GetBucketConfig(), rw->GetBucketConfig());
  auto put = staged->PutBlock(Background(), "through the stage", nullptr);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(*write->mem.GetBlockExists(Background(), put->ref));
  stage->release();
  EXPECT_EQ(write->stage_released, 0);

  // A write side without any capability: publication is refused with its own error.
  BucketPtr plain = NewBucketRW(read, nullptr);
  auto* pub = dynamic_cast<block::AtomicPublisher*>(plain.get());
  EXPECT_FALSE(pub->SupportsAtomicPublication());
  EXPECT_EQ(pub->PublishAtomic(Background(), {}), block::ErrAtomicPublicationUnsupported);
  EXPECT_EQ(*block::HoldCompleteRoots(Background(), plain.get(), three),
            std::vector<bool>(3, false));
}

TEST(ApplyBucketConfig, Matching) {
  auto conf = std::make_shared<Config>(*NewConfig("b", 1, nullptr));
  auto re = [](const char* p) { return std::make_shared<re2::RE2>(p); };
  struct Case {
    ApplyBucketConfigPtr dir;
    const char* volume;
    std::vector<std::string> aliases;
    bool want;
  } cases[] = {
      {NewApplyBucketConfig(conf, nullptr, {}), "any", {}, true},
      {NewApplyBucketConfig(conf, re("ol"), {}), "volume-1", {}, true},
      {NewApplyBucketConfig(conf, re("^ol$"), {}), "volume-1", {}, false},
      {NewApplyBucketConfig(conf, re("^al"), {}), "volume-1", {"x", "alias"}, true},
      {NewApplyBucketConfigToVolume(conf, "v2"), "v1", {"v2"}, true},
      {NewApplyBucketConfigToVolume(conf, "v2"), "v1", {"V2"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckApplyBucketConfigMatchesVolume(*c.dir, c.volume, c.aliases), c.want) << c.volume;
  }

  EXPECT_EQ(NewApplyBucketConfig(nullptr, nullptr, {})->Validate(), ErrBucketConfigEmpty);
  EXPECT_EQ(NewApplyBucketConfig(conf, re("x"), {"v"})->Validate(), ErrVolumeIDRegexAndList);
  EXPECT_EQ(NewApplyBucketConfig(std::make_shared<Config>(), nullptr, {})->Validate(),
            ErrBucketIDEmpty);
  EXPECT_FALSE(NewApplyBucketConfig(conf, re("x"), {})->Validate());

  auto ab = NewApplyBucketConfig(conf, nullptr, {"a", "b"});
  EXPECT_TRUE(ab->IsEquivalent(
      *NewApplyBucketConfig(std::make_shared<Config>(*conf), nullptr, {"a", "b"})));
  EXPECT_FALSE(ab->IsEquivalent(*NewApplyBucketConfig(conf, nullptr, {"b", "a"})));
  EXPECT_FALSE(NewApplyBucketConfig(conf, re("x"), {})
                   ->IsEquivalent(*NewApplyBucketConfig(conf, re("y"), {})));
  auto vals = ab->GetDebugVals();
  EXPECT_EQ(vals["bucket-id"], std::vector<std::string>{"b"});
  EXPECT_EQ(vals["bucket-conf-rev"], std::vector<std::string>{"1"});
  EXPECT_EQ(vals["volume-id"], (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(vals.contains("volume-id-regex"));
}

TEST(ApplyBucketConfig, ExGivesTheFailedVolumesResult) {
  bus::directive::testing::Harness h;
  h.Set({NewFuncResolver([](const base::context::Context&, const ResolverHandlerPtr& handler) {
    ApplyBucketConfigResult r;
    r.volume_id = "vol-1";
    r.bucket_id = "b";
    r.error = "disk on fire";
    handler->AddValue(bus::directive::MakeValue(r));
    return Error();
  })});
  auto conf = std::make_shared<Config>(*NewConfig("b", 1, nullptr));
  auto got = ExApplyBucketConfig(Background(), *h.c, NewApplyBucketConfigToVolume(conf, "vol-1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->result->volume_id, "vol-1");
  EXPECT_EQ(got->err.Message(), "disk on fire");

  h.Set({NewFuncResolver([](const base::context::Context&, const ResolverHandlerPtr& handler) {
    handler->AddValue(bus::directive::MakeValue(std::string("not a result")));
    return Error();
  })});
  auto other = ExApplyBucketConfig(Background(), *h.c, NewApplyBucketConfig(conf, nullptr, {"z"}));
  EXPECT_EQ(other.error(), ErrUnexpectedApplyValue);
}

TEST(BuildBucketAPI, Directive) {
  EXPECT_EQ(NewBuildBucketAPI("", "s")->Validate(), ErrBucketIDEmpty);
  EXPECT_EQ(NewBuildBucketAPI("b", "")->Validate(), ErrBucketStoreIDEmpty);
  auto d = NewBuildBucketAPI("b", "s");
  EXPECT_EQ(d->GetName(), "BuildBucketAPI");
  EXPECT_EQ(d->GetValueOptions().UnrefDisposeDur, std::chrono::milliseconds(250));
  EXPECT_TRUE(d->IsEquivalent(*NewBuildBucketAPI("b", "s")));
  EXPECT_FALSE(d->IsEquivalent(*NewBuildBucketAPI("b", "t")));

  bus::directive::testing::Harness h;
  h.Set({NewFuncResolver([](const base::context::Context&, const ResolverHandlerPtr& handler) {
    handler->AddValue(bus::directive::MakeValue(NewBucketHandle("b", nullptr)));
    return Error();
  })});
  auto got = ExBuildBucketAPI(Background(), *h.c, false, "b", "s", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->handle);
  EXPECT_FALSE(got->handle->GetExists());
  got->reference->Release();

  h.Set({});
  auto idle = ExBuildBucketAPI(Background(), *h.c, true, "b", "other", nullptr);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->handle);
}

}  // namespace
}  // namespace db::bucket
