#include "db/bucket/bucket.h"

#include <gtest/gtest.h>

#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"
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
