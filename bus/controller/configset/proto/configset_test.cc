#include <gtest/gtest.h>

#include "bus/controller/configset/json/json.h"
#include "bus/controller/configset/proto/resolve.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"

namespace bus::controller::configset::proto {
namespace {

using base::context::Background;
using testing::Config;

ControllerConfig Rec(std::string id, uint64_t rev, std::string config) {
  ControllerConfig cc;
  cc.id = std::move(id);
  cc.rev = rev;
  cc.config = std::move(config);
  return cc;
}

TEST(ConfigSetRecords, BinaryForm) {
  ConfigSet set;
  set.configs["k"] = Rec("a", 2, "{}");
  EXPECT_EQ(set.MarshalVT(), std::string("\x0a\x0e\x0a\x01k\x12\x09\x0a\x01"
                                         "a\x10\x02\x1a\x02{}",
                                         16));
  ConfigSet empty_entry;
  empty_entry.configs[""] = nullptr;
  EXPECT_EQ(empty_entry.MarshalVT(), std::string("\x0a\x04\x0a\x00\x12\x00", 6));

  ConfigSet back;
  ASSERT_FALSE(back.UnmarshalVT(set.MarshalVT()));
  EXPECT_EQ(back, set);
  // Insertion order does not change the bytes.
  ConfigSet a, b;
  a.configs["x"] = Rec("i", 1, "");
  a.configs["y"] = Rec("j", 2, "");
  b.configs["y"] = Rec("j", 2, "");
  b.configs["x"] = Rec("i", 1, "");
  EXPECT_EQ(a.MarshalDeterministicVT(), b.MarshalDeterministicVT());

  ControllerConfig bad;
  EXPECT_EQ(bad.UnmarshalVT(std::string("\x08\x01", 2)).Message(),
            "proto: wrong wireType = 0 for field Id");
}

TEST(ConfigSetRecords, JSONForm) {
  ConfigSet set;
  set.configs["k"] = Rec("a", 2, "{ \"name\": \"x\" }");
  set.configs["b"] = Rec("a", 0, std::string("\x08\x01", 2));
  EXPECT_EQ(
      *set.MarshalJSON(),
      "{\"configs\":{\"b\":{\"id\":\"a\",\"config\":\"CAE\"},\"k\":{\"id\":\"a\",\"rev\":\"2\","
      "\"config\":{ \"name\": \"x\" }}}}");
  ControllerConfig half = Rec("a", 0, "{oops");
  EXPECT_EQ(*half.MarshalJSON(), "{\"id\":\"a\",\"config\":\"e29vcHM\"}");

  struct Case {
    const char* json;
    uint64_t rev;
    const char* config;
    const char* err;
  };
  const Case cases[] = {
      {"{\"rev\": 7, \"config\": {\n  \"a\": 1 }}", 7, "{\n  \"a\": 1 }", nullptr},
      {"{\"revision\": \"8\", \"config\": \"CAE\"}", 8, "\x08\x01", nullptr},
      {"{\"config\": null, \"other\": [1]}", 0, "", nullptr},
      {"{\"config\": \"CAE=\"}", 0, "", "illegal base64"},
      {"{\"config\": 5}", 0, "", "invalid json value for config: type 2"},
      {"{\"config\": true}", 0, "", "invalid json value for config: type 4"},
      {"{\"config\": [1]}", 0, "", "invalid json value for config: type 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ControllerConfig cc;
    Error err = cc.UnmarshalJSON(c.json);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cc.rev, c.rev);
    EXPECT_EQ(cc.config, c.config);
  }
}

TEST(ConfigSetRecords, Validate) {
  ConfigSet set;
  set.configs["k"] = Rec("", 1, "{malformed");
  EXPECT_EQ(Validate(&set).Message(), "configurations[k]: controller config id empty");
  set.configs["k"] = Rec("a", 1, "{malformed");
  EXPECT_FALSE(Validate(&set));
}

struct Fixture {
  Fixture() {
    cb = *core::NewCoreBus(Background(), std::nullopt);
    cb.resolver->AddFactory(std::make_shared<testing::Factory>());
  }
  ~Fixture() { EXPECT_FALSE(cb.bus->Close()); }
  core::CoreBus cb;
};

TEST(ConfigSetRecords, Resolve) {
  Fixture fx;
  ControllerConfig json = Rec(testing::kTestConfigID, 3, "{\"name\":\"j\"}");
  auto r = Resolve(&json, Background(), *fx.cb.bus);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->GetRev(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<Config>((*r)->GetConfig())->rec.name, "j");

  Config bin("b");
  ControllerConfig binary = Rec(testing::kTestConfigID, 1, bin.MarshalVT());
  auto rb = Resolve(&binary, Background(), *fx.cb.bus);
  ASSERT_TRUE(rb);
  EXPECT_EQ(std::dynamic_pointer_cast<Config>((*rb)->GetConfig())->rec.name, "b");

  // Back to a record, both ways.
  auto rec_json = NewControllerConfig(*r, true);
  EXPECT_EQ(rec_json->config, "{\"name\":\"j\"}");
  auto rec_bin = NewControllerConfig(*rb, false);
  EXPECT_EQ(rec_bin->config, bin.MarshalVT());

  ControllerConfig unknown = Rec("no/such", 1, "");
  EXPECT_EQ(Resolve(&unknown, Background(), *fx.cb.bus).error().Message(),
            "no/such: no factory registers the controller config id");
  ControllerConfig broken = Rec(testing::kTestConfigID, 1, "{nope");
  EXPECT_FALSE(Resolve(&broken, Background(), *fx.cb.bus));
  ConfigSet absent_entry;
  absent_entry.configs["k"] = nullptr;
  EXPECT_EQ(Resolve(&absent_entry, Background(), *fx.cb.bus).error().Message(),
            "controller config id empty");
  EXPECT_EQ(*Resolve(static_cast<const ConfigSet*>(nullptr), Background(), *fx.cb.bus), nullptr);
}

TEST(ConfigSetYAML, ReadsAndResolves) {
  Fixture fx;
  const char* yaml = R"(
a:
  id: test/controller
  rev: 2
  config:
    name: first
B:
  ID: test/controller
  Config: {name: second}
)";
  configset::ConfigSet target;
  target["B"] = configset::NewControllerConfig(9, nullptr);
  auto keys = json::UnmarshalYAML(Background(), *fx.cb.bus, yaml, target, false);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(*keys, std::vector<std::string>{"a"});
  EXPECT_EQ(target["a"]->GetRev(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<Config>(target["a"]->GetConfig())->rec.name, "first");
  EXPECT_EQ(target["B"]->GetRev(), 9u);

  auto again = json::UnmarshalYAML(Background(), *fx.cb.bus, yaml, target, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<Config>(target["B"]->GetConfig())->rec.name, "second");

  auto none = json::UnmarshalYAML(Background(), *fx.cb.bus, "", target, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = json::UnmarshalYAML(Background(), *fx.cb.bus, "x: {rev: 1}\n", target, true);
  EXPECT_EQ(bad.error().Message(), "unmarshal config \"x\": config id was not specified");
  auto not_obj = json::ParseConfigSet("{\"x\": {\"id\": \"a\", \"config\": [1]}}");
  EXPECT_FALSE(not_obj);
}

}  // namespace
}  // namespace bus::controller::configset::proto
