#include "db/block/transform/transform.h"

#include <gtest/gtest.h>

#include "db/block/decoded_cache.h"
#include "db/block/memstore.h"
#include "proto/testing/forms.h"

namespace db::block::transform {
namespace {

using proto::testing::Bytes;
using proto::testing::Hex;

// A step kind for the pipeline's own tests: it appends (and strips) one byte, its record's
// compression_level-like field, so the order of the steps shows in the output.
class TagConfig final : public bus::config::RecordConfig<TagConfig, StepConfig> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return "test/tag"; }
};

class TagStep final : public Step {
 public:
  explicit TagStep(char tag) : tag_(tag) {}
  Result<std::string> EncodeBlock(std::string_view data) const override {
    return std::string(data) + tag_;
  }
  Result<std::string> DecodeBlock(std::string_view data) const override {
    if (data.empty() || data.back() != tag_) {
      return base::errors::Fail(base::errors::Errorf("missing tag {}", tag_));
    }
    return std::string(data.substr(0, data.size() - 1));
  }

 private:
  char tag_;
};

class TagFactory final : public StepFactory {
 public:
  Result<StepPtr> Construct(const bus::config::ConfigPtr& conf,
                            const bus::controller::ConstructOpts&) const override {
    const auto& rec = static_cast<TagConfig&>(*conf).rec;
    if (rec.id == "fail") return base::errors::Fail(base::errors::New("bad tag"));
    return std::make_shared<TagStep>(rec.id.empty() ? '-' : rec.id[0]);
  }
  bus::config::ConfigPtr ConstructConfig() const override { return std::make_shared<TagConfig>(); }
  std::vector<bus::config::ConfigPtr> ConstructMockConfig() const override { return {}; }
  std::string GetConfigID() const override { return "test/tag"; }
};

StepConfig Tag(std::string tag) {
  StepConfig inner;
  inner.id = std::move(tag);
  StepConfig sc;
  sc.id = "test/tag";
  sc.config = inner.MarshalVT();
  return sc;
}

StepFactorySetPtr TagSet() {
  std::vector<StepFactoryPtr> f{std::make_shared<TagFactory>()};
  return NewStepFactorySet(f);
}

TEST(Transformer, NoStepsIsIdentityWithNoneKey) {
  Config empty;
  for (const Config* conf : std::initializer_list<const Config*>{nullptr, &empty}) {
    auto x = NewTransformer(std::nullopt, nullptr, conf);
    ASSERT_TRUE(x) << x.error().Message();
    EXPECT_EQ((*x)->DecodedBlockCacheTransformKey(), "transform:none");
    EXPECT_EQ(*(*x)->Encode("abc"), "abc");
    EXPECT_EQ(*(*x)->Decode(""), "");
  }
  EXPECT_EQ(NewTransformerWithSteps({})->DecodedBlockCacheTransformKey(), "transform:none");
}

TEST(Transformer, StepsEncodeInOrderAndDecodeInReverse) {
  Config conf;
  conf.steps.emplace_back(Tag("a"));
  conf.steps.emplace_back(Tag("b"));
  auto x = NewTransformer(std::nullopt, TagSet().get(), &conf);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(*(*x)->Encode("data"), "dataab");
  EXPECT_EQ(*(*x)->EncodeOwned("data"), "dataab");
  EXPECT_EQ(*(*x)->Decode("dataab"), "data");
  EXPECT_EQ(*(*x)->DecodeOwned("dataab"), "data");
  // The first failing step stops decoding with its own error.
  auto bad = (*x)->Decode("databa");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "missing tag b");

  const std::string key = (*x)->DecodedBlockCacheTransformKey();
  // The block graph reads the key through its cache interface, so decoded blocks are cached.
  EXPECT_EQ(db::block::DecodedBlockCacheTransformKey(x->get()), key);
  EXPECT_EQ(key.size(), 63u);
  EXPECT_EQ(key.rfind("transform:config:v1:", 0), 0u);
  EXPECT_EQ(key.find('='), std::string::npos);
}

TEST(Transformer, BuildErrors) {
  Config one;
  one.steps.emplace_back(Tag("a"));
  auto no_set = NewTransformer(std::nullopt, nullptr, &one);
  ASSERT_FALSE(no_set);
  EXPECT_EQ(no_set.error(), ErrNoStepFactorySet);

  Config unknown;
  unknown.steps.emplace_back(Tag("a"));
  unknown.steps.emplace_back().emplace().id = "mirel/transform/nope";
  auto u = NewTransformer(std::nullopt, TagSet().get(), &unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "step[1]: transform unknown: mirel/transform/nope");

  Config failing;
  failing.steps.emplace_back(Tag("fail"));
  auto f = NewTransformer(std::nullopt, TagSet().get(), &failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "step[0]: construct: bad tag");

  Config garbage;
  auto& g = garbage.steps.emplace_back().emplace();
  g.id = "test/tag";
  g.config = Bytes("0A 05 61");  // a length that runs past the end
  auto gx = NewTransformer(std::nullopt, TagSet().get(), &garbage);
  ASSERT_FALSE(gx);
  EXPECT_EQ(gx.error().Message(), "step[0]: unexpected EOF");
}

TEST(Transformer, JsonAndBinaryStepConfigsDifferButBuildAlike) {
  Config bin, json, empty;
  bin.steps.emplace_back(Tag("x"));
  auto& j = json.steps.emplace_back().emplace();
  j.id = "test/tag";
  j.config = R"({"id":"x"})";
  auto& e = empty.steps.emplace_back().emplace();
  e.id = "test/tag";
  auto xb = NewTransformer(std::nullopt, TagSet().get(), &bin);
  auto xj = NewTransformer(std::nullopt, TagSet().get(), &json);
  ASSERT_TRUE(xb && xj);
  EXPECT_EQ(*(*xb)->Encode("1"), *(*xj)->Encode("1"));
  EXPECT_NE((*xb)->DecodedBlockCacheTransformKey(), (*xj)->DecodedBlockCacheTransformKey());

  // Empty bytes and the JSON text {} are the same default record, yet different configurations.
  Config braces = empty;
  braces.steps[0]->config = "{}";
  auto xe = NewTransformer(std::nullopt, TagSet().get(), &empty);
  auto xr = NewTransformer(std::nullopt, TagSet().get(), &braces);
  ASSERT_TRUE(xe && xr);
  EXPECT_EQ(*(*xe)->Encode("1"), "1-");
  EXPECT_EQ(*(*xr)->Encode("1"), "1-");
  EXPECT_FALSE(empty.EqualVT(braces));
  EXPECT_NE((*xe)->DecodedBlockCacheTransformKey(), (*xr)->DecodedBlockCacheTransformKey());
}

TEST(Config, Validate) {
  Config conf;
  conf.steps.emplace_back(Tag("a"));
  conf.steps.emplace_back().emplace();
  EXPECT_EQ(Validate(&conf).Message(), "step[1]: config invalid: step id cannot be nil");
  conf.steps[1] = nullptr;
  EXPECT_EQ(Validate(&conf).Message(), "step[1]: config invalid: step id cannot be nil");
  conf.steps.pop_back();
  EXPECT_FALSE(Validate(&conf));
  EXPECT_TRUE(GetEmpty(nullptr));
  EXPECT_FALSE(GetEmpty(&conf));
}

TEST(Config, NewConfigAndUnmarshalStepConfig) {
  StepConfig inner;
  inner.id = "q";
  std::vector<bus::config::ConfigPtr> steps{std::make_shared<TagConfig>(inner)};
  auto conf = NewConfig(steps);
  ASSERT_TRUE(conf);
  ASSERT_EQ(conf->steps.size(), 1u);
  EXPECT_EQ(conf->steps[0]->id, "test/tag");
  EXPECT_EQ(conf->steps[0]->config, inner.MarshalVT());

  TagConfig rec;
  rec.rec.id = "keep";
  EXPECT_FALSE(UnmarshalStepConfig("", rec));
  EXPECT_EQ(rec.rec.id, "keep");
  EXPECT_FALSE(UnmarshalStepConfig(R"({"id":"j"})", rec));
  EXPECT_EQ(rec.rec.id, "j");
}

TEST(StepFactorySet, LaterRegistrationReplaces) {
  StepFactorySet set;
  EXPECT_EQ(set.GetStepFactoryByConfigID("test/tag"), nullptr);
  auto a = std::make_shared<TagFactory>();
  auto b = std::make_shared<TagFactory>();
  set.AddStepFactory(a);
  set.AddStepFactory(b);
  EXPECT_EQ(set.GetStepFactoryByConfigID("test/tag"), b);
}

TEST(StepConfig, Forms) {
  // Binary config bytes go out as unpadded base64; JSON text as a nested object.
  StepConfig bin;
  bin.id = "mirel/transform/gzip";
  bin.config = Bytes("08 09");
  proto::testing::ExpectForms(bin, {.hex = "0A 14 6D 69 72 65 6C 2F 74 72 61 6E 73 66 6F 72 6D 2F "
                                           "67 7A 69 70 12 02 08 09",
                                    .json = R"({"id":"mirel/transform/gzip","config":"CAk"})"});
  StepConfig json;
  json.id = "x";
  json.config = R"({"compressionLevel": 9})";
  proto::testing::ExpectForms(json, {.json = R"({"id":"x","config":{"compressionLevel": 9}})"});

  StepConfig broken;
  broken.config = "{not json}";
  auto out = broken.MarshalJSON();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("unable to parse config json: "), std::string::npos);

  EXPECT_NE(proto::testing::JsonError<StepConfig>(R"({"config":"@@"})")
                .find("unmarshal config value as base64 string: illegal base64 data"),
            std::string::npos);
  EXPECT_NE(proto::testing::JsonError<StepConfig>(R"({"config":7})")
                .find("invalid json value for config"),
            std::string::npos);
  EXPECT_EQ(proto::testing::FromJson<StepConfig>(R"({"config":null})").config, "");

  EXPECT_EQ(proto::testing::BinaryError<StepConfig>("08 01"),
            "proto: wrong wireType = 0 for field Id");
  EXPECT_EQ(proto::testing::BinaryError<Config>("0C"),
            "proto: Config: wiretype end group for non-group");
  EXPECT_EQ(proto::testing::BinaryError<Config>("08 01"),
            "proto: wrong wireType = 0 for field Steps");
}

TEST(Envelope, FormAndErrors) {
  Config empty;
  auto env = MarshalTransformConf(&empty);
  ASSERT_TRUE(env);
  EXPECT_EQ(Hex(*env), "43 4D 54 43 01");
  auto back = UnmarshalTransformConf(*env);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->steps.empty());

  Config conf;
  conf.steps.emplace_back(Tag("a"));
  auto full = MarshalTransformConf(&conf);
  ASSERT_TRUE(full);
  auto full_back = UnmarshalTransformConf(*full);
  ASSERT_TRUE(full_back);
  EXPECT_TRUE(full_back->EqualVT(conf));

  EXPECT_EQ(UnmarshalTransformConf("CMTC").error(), ErrNoEnvelope);
  EXPECT_EQ(UnmarshalTransformConf("XMTC\x01").error(), ErrNoEnvelope);
  EXPECT_EQ(UnmarshalTransformConf("CMTC\x02").error(), ErrEnvelopeVersion);
  EXPECT_EQ(UnmarshalTransformConf(std::string("CMTC\x01\x0A\x05", 7)).error().Message(),
            "unexpected EOF");
}

TEST(Envelope, Fetch) {
  auto ctx = base::context::Background();
  MemStore store;
  Config conf;
  conf.steps.emplace_back(Tag("a"));
  Config inner_conf;
  inner_conf.steps.emplace_back(Tag("z"));
  auto x = NewTransformer(std::nullopt, TagSet().get(), &inner_conf);
  ASSERT_TRUE(x);
  auto env = MarshalTransformConf(&conf);
  auto stored = (*x)->Encode(*env);
  auto put = store.PutBlock(ctx, *stored, nullptr);
  ASSERT_TRUE(put);

  auto got = FetchTransformConf(ctx, store, put->ref, x->get());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->EqualVT(conf));

  // Read without the referring transformer, the tag byte spoils the configuration.
  EXPECT_FALSE(FetchTransformConf(ctx, store, put->ref, nullptr));

  // A decoding failure of the referring transformer comes back unchanged.
  auto other = NewTransformer(std::nullopt, TagSet().get(), &conf);
  auto bad = FetchTransformConf(ctx, store, put->ref, other->get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "missing tag a");

  BlockRef missing = put->ref;
  missing.hash->hash[0] ^= 1;
  auto none = FetchTransformConf(ctx, store, missing, x->get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace db::block::transform
